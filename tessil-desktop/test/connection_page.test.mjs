// The Connection page: fields from the snapshot, the adapter list, discovery,
// the form's validation and the exact object it saves.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  SERVICE_ORIGIN,
  TestHost,
  fixture,
  gate,
  launchBrowser,
  openPage,
  reject,
  startServer,
  variant,
  waitFor,
} from "./support/harness.mjs";

const NO_RESPONSE = "The Tessil application did not respond.";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const ETHERNET = { name: "Ethernet", address: "192.168.10.5", prefix_len: 24, supports_discovery: true };
const POINT_TO_POINT = { name: "Link", address: "10.9.0.1", prefix_len: 31, supports_discovery: false };
const LOOPBACK = { name: "lo", address: "127.0.0.1", prefix_len: 8, supports_discovery: false };

async function withPage(stateText, body, configure = () => {}) {
  const host = new TestHost(stateText);
  host.on("tessil_network_adapters", () => [ETHERNET, POINT_TO_POINT, LOOPBACK]);
  configure(host);
  const opened = await openPage(browser, server, host, { hash: "#connection", clock: true });
  try {
    await opened.page.getByRole("heading", { name: "Connection" }).waitFor();
    await body(opened.page, host);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.close();
  }
}

const options = (page) =>
  page.locator("#adapter option").evaluateAll((list) => list.map((o) => [o.value, o.textContent, o.selected]));
const saves = (host) => host.callsOf("tessil_save_connection").map((c) => c.args);

describe("opening the page", () => {
  test("nothing saved", async () => {
    await withPage(fixture("first_start"), async (page, host) => {
      await page.locator("#adapter option").nth(3).waitFor({ state: "attached" });
      assert.equal(await page.locator("#host").inputValue(), "");
      assert.equal(await page.locator("#port").inputValue(), "51738");
      assert.equal(await page.locator("#token").inputValue(), "");
      assert.equal(await page.locator("#token").getAttribute("type"), "password");
      assert.equal(await page.locator("#token").getAttribute("placeholder"), null);
      assert.equal(await page.locator("#token").evaluate((i) => i.required), true);
      assert.equal(await page.getByText("Paste the token created on the Quenda website.").count(), 1);
      assert.deepEqual(await options(page), [
        ["", "Automatic route", true],
        ["192.168.10.5", "Ethernet · 192.168.10.5/24", false],
        ["10.9.0.1", "Link · 10.9.0.1/31", false],
        ["127.0.0.1", "lo · 127.0.0.1/8", false],
      ]);
      // Labels name their controls.
      for (const label of ["Tessil Token", "Network Adapter", "Orbits Host", "Port"]) {
        assert.equal(await page.getByLabel(label, { exact: true }).count(), 1);
      }
      assert.equal(await page.getByRole("button", { name: "Discover Orbits" }).isDisabled(), true);
      assert.deepEqual(host.callsOf("tessil_network_adapters").map((c) => c.args), [{}]);

      // The token is required: an empty form sends nothing.
      await page.locator("#host").fill("10.0.0.2");
      await page.getByRole("button", { name: "Save Connection" }).click();
      assert.deepEqual(saves(host), []);
    });
  });

  test("a saved connection whose adapter is gone", async () => {
    await withPage(fixture("running"), async (page) => {
      await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
      assert.equal(await page.locator("#host").inputValue(), "orbits-pc.local");
      assert.equal(await page.locator("#port").inputValue(), "50000");
      assert.equal(await page.locator("#token").getAttribute("placeholder"), "Token saved");
      assert.equal(await page.locator("#token").evaluate((i) => i.required), false);
      assert.equal(await page.getByText("Leave blank to keep the saved token.").count(), 1);
      assert.deepEqual((await options(page)).slice(0, 3), [
        ["", "Automatic route", false],
        ["10.0.0.7", "10.0.0.7 (unavailable)", true],
        ["192.168.10.5", "Ethernet · 192.168.10.5/24", false],
      ]);
      assert.equal(await page.locator("#adapter").inputValue(), "10.0.0.7");
      // Locked while running.
      assert.equal(
        await page.locator(".ui-notice-info").textContent(),
        "Stop the Tessil or wait for the current action before changing the connection.",
      );
      assert.equal(await page.getByRole("button", { name: "Save Connection" }).isDisabled(), true);
    });
  });

  test("the adapter list cannot be read", async () => {
    const text = variant("running", (s) => (s.configuration_locked = false));
    await withPage(
      text,
      async (page, host) => {
        const message = page.locator(".ui-notice-warn");
        await message.waitFor();
        assert.equal(await message.textContent(), "Could not list the computer's IPv4 network adapters.");
        // No "(unavailable)" option without a list, but the saved adapter is still what is saved.
        assert.deepEqual(await options(page), [["", "Automatic route", true]]);
        assert.equal(await page.getByRole("button", { name: "Discover Orbits" }).isDisabled(), true);
        await page.getByRole("button", { name: "Save Connection" }).click();
        await waitFor(() => host.callsOf("tessil_save_connection").length === 1);
        assert.equal(host.callsOf("tessil_save_connection")[0].args.request.connection.adapter, "10.0.0.7");
      },
      (host) => host.on("tessil_network_adapters", () => reject("Could not list the computer's IPv4 network adapters.")),
    );
    await withPage(
      fixture("first_start"),
      async (page) => {
        await page.locator(".ui-notice-warn").waitFor();
        assert.equal(await page.locator(".ui-notice-warn").textContent(), NO_RESPONSE);
      },
      (host) => host.on("tessil_network_adapters", () => [{ name: "x", address: "1.2.3.4", prefix_len: 300, supports_discovery: true }]),
    );
  });

  test("a settings error is shown at the top", async () => {
    await withPage(fixture("settings_error"), async (page) => {
      assert.equal(await page.locator(".ui-notice-error").textContent(), "Enter a current Tessil Token from Quenda.");
    });
  });

  test("fields do not follow later snapshots while the page is open", async () => {
    await withPage(fixture("saved_stopped"), async (page, host) => {
      await page.locator("#host").fill("typed.host");
      host.stateText = variant("running", (s) => (s.configuration_locked = false));
      await page.clock.runFor(1000);
      await waitFor(() => host.callsOf("tessil_state").length === 2);
      assert.equal(await page.locator("#host").inputValue(), "typed.host");
      // Reopening starts from the snapshot again.
      await page.getByRole("link", { name: "Diagnostics" }).click();
      await page.getByRole("link", { name: "Connection" }).click();
      await page.getByRole("heading", { name: "Connection" }).waitFor();
      assert.equal(await page.locator("#host").inputValue(), "orbits-pc.local");
      assert.equal(host.callsOf("tessil_network_adapters").length, 2);
    });
  });
});

describe("saving", () => {
  const cases = [
    {
      name: "first pairing: the token and adapter as typed",
      state: "first_start",
      fill: { token: " 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef ", host: " orbits.local ", port: "+50000", adapter: "192.168.10.5" },
      sent: { token: " 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef ", host: " orbits.local ", port: 50000, adapter: "192.168.10.5" },
    },
    {
      name: "saved token kept: a blank token is sent as null, the automatic route as null",
      state: "saved_stopped",
      fill: { token: "   ", host: "192.168.10.21", port: "51738", adapter: "" },
      sent: { token: null, host: "192.168.10.21", port: 51738, adapter: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPage(fixture(c.state), async (page, host) => {
        await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
        await page.locator("#token").fill(c.fill.token);
        await page.locator("#host").fill(c.fill.host);
        await page.locator("#port").fill(c.fill.port.replace("+", ""));
        if (c.fill.port.startsWith("+")) {
          // A number field cannot hold "+"; the reading accepts it all the same.
          await page.locator("#port").evaluate((i, v) => {
            i.type = "text";
            i.value = v;
            i.dispatchEvent(new Event("input", { bubbles: true }));
          }, c.fill.port);
        }
        await page.locator("#adapter").selectOption(c.fill.adapter);
        host.stateText = fixture("saved_stopped");
        await page.getByRole("button", { name: "Save Connection" }).click();
        await page.getByRole("heading", { name: "Tessil", exact: true }).waitFor();
        assert.deepEqual(saves(host), [
          {
            request: {
              connection: { server: SERVICE_ORIGIN, host: c.sent.host, port: c.sent.port, adapter: c.sent.adapter },
              token: c.sent.token,
            },
          },
        ]);
        // Key order as the host's record has it.
        assert.deepEqual(Object.keys(saves(host)[0].request), ["connection", "token"]);
        assert.deepEqual(Object.keys(saves(host)[0].request.connection), ["server", "host", "port", "adapter"]);
        assert.equal(await page.evaluate(() => location.hash), "#tessil");
        assert.equal(host.callsOf("tessil_state").length, 2);
      });
    });
  }

  test("ports the form refuses are never sent", async () => {
    await withPage(fixture("saved_stopped"), async (page, host) => {
      for (const port of ["0", "65536", "1.5", ""]) {
        await page.locator("#port").fill(port);
        await page.getByRole("button", { name: "Save Connection" }).click();
      }
      assert.deepEqual(saves(host), []);
      assert.equal(await page.locator(".ui-notice-error").count(), 0);
    });
  });

  test("an exponent passes the form but not the page's reading", async () => {
    await withPage(fixture("saved_stopped"), async (page, host) => {
      await page.locator("#port").fill("1e3");
      await page.getByRole("button", { name: "Save Connection" }).click();
      await page.locator(".ui-notice-error").waitFor();
      assert.equal(await page.locator(".ui-notice-error").textContent(), "Enter a port from 1 to 65535.");
      assert.deepEqual(saves(host), []);
    });
  });

  test("a refused save is pending, keeps the fields and shows the host's text; one call for a double click", async () => {
    const answer = gate();
    await withPage(
      fixture("saved_stopped"),
      async (page, host) => {
        await page.locator("#token").fill("not-a-token");
        await page.locator("#host").fill("other.host");
        await page.getByRole("button", { name: "Save Connection" }).dblclick();
        await waitFor(() => saves(host).length === 1);
        // Pending while the host saves: it may be waiting for the person to unlock the desktop keyring.
        const save = page.locator("button", { hasText: "Save Connection" });
        assert.equal(await save.isDisabled(), true);
        assert.equal(await save.getAttribute("aria-busy"), "true");
        assert.equal(await save.locator(".ui-btn-pending-label").textContent(), "Saving Connection...");
        answer.open();
        await page.locator(".ui-notice-error").waitFor();
        assert.equal(await save.getAttribute("aria-busy"), null);
        assert.equal(await page.locator(".ui-notice-error").textContent(), "Enter a current Tessil Token from Quenda.");
        assert.equal(await page.locator("#token").inputValue(), "not-a-token");
        assert.equal(await page.locator("#host").inputValue(), "other.host");
        assert.equal(await page.evaluate(() => location.hash), "#connection");
        assert.equal(saves(host).length, 1);
      },
      (host) =>
        host.on("tessil_save_connection", () => answer.promise.then(() => reject("Enter a current Tessil Token from Quenda."))),
    );
  });

  test("a saved token does not stay in the field, also when the page was left while saving", async () => {
    const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const answer = gate();
    await withPage(
      fixture("first_start"),
      async (page, host) => {
        await page.locator("#token").fill(TOKEN);
        await page.locator("#host").fill("10.0.0.2");
        // The field itself, kept hold of as a script could once it leaves the document.
        await page.locator("#token").evaluate((field) => (window.tokenField = field));
        await page.getByRole("button", { name: "Save Connection" }).click();
        await waitFor(() => saves(host).length === 1);
        await page.locator('nav a[href="#diagnostics"]').click();
        await page.getByRole("heading", { name: "Diagnostics" }).waitFor();
        host.stateText = fixture("saved_stopped");
        answer.open();
        await waitFor(() => host.callsOf("tessil_save_connection").every((c) => !c.open));
        await waitFor(async () => (await page.evaluate(() => window.tokenField.value)) === "");
        assert.equal(saves(host)[0].request.token, TOKEN);
      },
      (host) => host.on("tessil_save_connection", () => answer.promise.then(() => null)),
    );
  });
});

describe("discovery", () => {
  test("candidates: listed as text, taken with Use Address; Save disabled meanwhile", async () => {
    const answer = gate();
    const candidates = [
      { host: "192.168.10.20", port: 50000, name: "<i>Timing PC</i>", version: "5.4.1" },
      { host: "192.168.10.21", port: 50001, name: "Backup", version: "" },
    ];
    await withPage(
      fixture("first_start"),
      async (page, host) => {
        await page.locator("#adapter").selectOption("10.9.0.1");
        const discover = page.getByRole("button", { name: "Discover Orbits" });
        assert.equal(await discover.isDisabled(), true);
        await page.locator("#adapter").selectOption("192.168.10.5");
        assert.equal(await discover.isEnabled(), true);
        await discover.click();
        await waitFor(() => host.callsOf("tessil_discover_orbits").length === 1);
        assert.deepEqual(host.callsOf("tessil_discover_orbits")[0].args, { adapter: "192.168.10.5" });
        assert.equal(await page.getByRole("button", { name: "Save Connection" }).isDisabled(), true);
        assert.equal(await page.locator("button[aria-busy=true]").count(), 1);
        answer.open();
        const list = page.getByRole("list", { name: "Discovered Orbits addresses" });
        await list.waitFor();
        const items = list.locator("li");
        assert.equal(await items.count(), 2);
        assert.equal(await items.nth(0).locator("span.tessil-data").textContent(), "192.168.10.20:50000");
        assert.match(await items.nth(0).textContent(), /^<i>Timing PC<\/i> 192\.168\.10\.20:50000 5\.4\.1Use Address$/);
        assert.equal(await list.locator("i").count(), 0);
        assert.equal(await items.nth(1).locator("small").count(), 0);
        assert.equal(await page.getByRole("button", { name: "Save Connection" }).isEnabled(), true);

        await items.nth(1).getByRole("button", { name: "Use Address" }).click();
        assert.equal(await page.locator("#host").inputValue(), "192.168.10.21");
        assert.equal(await page.locator("#port").inputValue(), "50001");
        assert.equal(await list.count(), 0);
      },
      (host) => host.on("tessil_discover_orbits", () => answer.promise.then(() => candidates)),
    );
  });

  test("no reply, then an error, each clearing what came before", async () => {
    const answers = [[], reject("Orbits discovery could not complete on this network adapter."), { not: "a list" }];
    await withPage(
      fixture("first_start"),
      async (page) => {
        await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
        await page.locator("#adapter").selectOption("192.168.10.5");
        const discover = page.getByRole("button", { name: "Discover Orbits" });
        await discover.click();
        const none = page.getByText("No Orbits reply on this adapter. Enter the address and port below.");
        await none.waitFor();
        await discover.click();
        const warn = page.locator(".ui-notice-warn");
        await warn.waitFor();
        assert.equal(await warn.textContent(), "Orbits discovery could not complete on this network adapter.");
        assert.equal(await none.count(), 0);
        await discover.click();
        await waitFor(async () => (await warn.textContent()) === NO_RESPONSE);
      },
      (host) => host.on("tessil_discover_orbits", () => answers.shift()),
    );
  });
});
