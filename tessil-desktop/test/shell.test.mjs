// The page frame: first page chosen from the snapshot, hash navigation, the
// loading view, the poll loop and the host call's error texts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { TestHost, fixture, gate, launchBrowser, openPage, reject, startServer, variant, waitFor } from "./support/harness.mjs";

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

const hashOf = (page) => page.evaluate(() => window.location.hash);
const heading = (page) => page.locator("main h2").textContent();
const activeLinks = (page) => page.locator("nav a[aria-current=page]").allTextContents();

describe("first page", () => {
  const cases = [
    { name: "empty hash, nothing saved", hash: "", state: "first_start", page: "Connection", expectHash: "#connection" },
    { name: "empty hash, connection saved", hash: "", state: "saved_stopped", page: "Tessil", expectHash: "#tessil" },
    { name: "diagnostics kept", hash: "#diagnostics", state: "first_start", page: "Diagnostics", expectHash: "#diagnostics" },
    { name: "wrong letter case names no page", hash: "#Connection", state: "saved_stopped", page: "Tessil", expectHash: "#tessil" },
    { name: "suffix names no page", hash: "#connection/x", state: "first_start", page: "Connection", expectHash: "#connection" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const first = gate();
      const host = new TestHost(fixture(c.state));
      host.on("tessil_state", async () => {
        await first.promise;
        return JSON.parse(host.stateText);
      });
      const { page, close } = await openPage(browser, server, host, { hash: c.hash });
      try {
        const loading = page.getByRole("status").filter({ hasText: "Opening Tessil..." });
        await loading.waitFor();
        assert.equal(await page.locator(".ui-feedback-loading-text").textContent(), "Opening Tessil...");
        first.open();
        await page.locator("main h2").waitFor();
        assert.equal(await heading(page), c.page);
        assert.equal(await hashOf(page), c.expectHash);
        assert.deepEqual(await activeLinks(page), [c.page]);
        assert.equal(await loading.count(), 0);
      } finally {
        await close();
      }
    });
  }
});

test("header, wordmark and navigation", async () => {
  const host = new TestHost(fixture("saved_stopped"));
  const { page, close, problems } = await openPage(browser, server, host, { hash: "#tessil" });
  try {
    await page.locator("main h2").waitFor();
    const wordmark = page.locator("h1.tessil-wordmark");
    assert.equal(await wordmark.getAttribute("aria-label"), "Talvex Quenda Tessil");
    assert.equal(await page.getByRole("heading", { level: 1 }).getAttribute("aria-label"), "Talvex Quenda Tessil");
    const nav = page.getByRole("navigation", { name: "Tessil tasks" });
    assert.deepEqual(await nav.locator("a").allTextContents(), ["Tessil", "Connection", "Diagnostics"]);
    assert.deepEqual(
      await nav.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href"))),
      ["#tessil", "#connection", "#diagnostics"],
    );
    // Body order: the noscript paragraph, then the header and main the interface mounted.
    assert.deepEqual(
      await page.evaluate(() => [...document.body.children].map((e) => e.tagName)),
      ["NOSCRIPT", "HEADER", "MAIN"],
    );

    await nav.getByRole("link", { name: "Diagnostics" }).click();
    await page.getByRole("heading", { name: "Diagnostics" }).waitFor();
    assert.deepEqual(await activeLinks(page), ["Diagnostics"]);
    assert.equal(await hashOf(page), "#diagnostics");
    assert.equal(await page.evaluate(() => window.location.pathname), "/index.html");

    // A hash that names no page shows the Tessil page with no link marked.
    await page.evaluate(() => (window.location.hash = "#elsewhere"));
    await page.getByRole("heading", { name: "Tessil", exact: true }).waitFor();
    assert.deepEqual(await activeLinks(page), []);
    assert.equal(await hashOf(page), "#elsewhere");
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test("a path that is no asset is answered with the page", async () => {
  const host = new TestHost(fixture("saved_stopped"));
  const { page, close } = await openPage(browser, server, host, { path: "/connection" });
  try {
    await page.locator("main h2").waitFor();
    assert.equal(await heading(page), "Tessil");
  } finally {
    await close();
  }
});

describe("poll loop", () => {
  test("a host that does not answer: the message over the loading view until a read succeeds", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    let failing = true;
    host.on("tessil_state", () => (failing ? reject({ code: 500 }) : JSON.parse(host.stateText)));
    const { page, close } = await openPage(browser, server, host, { clock: true });
    try {
      const message = page.locator(".ui-notice-error");
      await message.waitFor();
      assert.equal(await message.textContent(), NO_RESPONSE);
      assert.equal(await page.locator(".ui-feedback-loading-text").textContent(), "Opening Tessil...");
      assert.equal(host.callsOf("tessil_state").length, 1);

      await page.clock.runFor(1000);
      await waitFor(() => host.callsOf("tessil_state").length === 2);
      assert.equal(await message.textContent(), NO_RESPONSE);

      failing = false;
      await page.clock.runFor(1000);
      await page.getByRole("heading", { name: "Tessil", exact: true }).waitFor();
      assert.equal(await page.locator(".ui-notice-error").count(), 0);
      assert.equal(await page.locator(".ui-feedback-loading").count(), 0);
    } finally {
      await close();
    }
  });

  test("a host error text before the first snapshot is shown as it came", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    host.on("tessil_state", () => reject("Tessil controller state"));
    const { page, close } = await openPage(browser, server, host, { clock: true });
    try {
      await page.locator(".ui-notice-error").waitFor();
      assert.equal(await page.locator(".ui-notice-error").textContent(), "Tessil controller state");
    } finally {
      await close();
    }
  });

  test("reads once a second, the delay counted from the end of the read, never two at once", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    let slow = null;
    host.on("tessil_state", async () => {
      if (slow) await slow.promise;
      return JSON.parse(host.stateText);
    });
    const { page, close } = await openPage(browser, server, host, { clock: true });
    try {
      await page.getByRole("heading", { name: "Tessil", exact: true }).waitFor();
      assert.equal(host.callsOf("tessil_state").length, 1);
      await page.clock.runFor(999);
      assert.equal(host.callsOf("tessil_state").length, 1);
      await page.clock.runFor(1);
      await waitFor(() => host.callsOf("tessil_state").length === 2);

      // A read that takes five seconds: no read starts meanwhile.
      slow = gate();
      await page.clock.runFor(1000);
      await waitFor(() => host.callsOf("tessil_state").length === 3);
      await page.clock.runFor(5000);
      assert.equal(host.callsOf("tessil_state").length, 3);
      slow.open();
      slow = null;
      await waitFor(() => host.inFlightOf("tessil_state") === 0);
      await page.clock.runFor(999);
      assert.equal(host.callsOf("tessil_state").length, 3);
      await page.clock.runFor(1);
      await waitFor(() => host.callsOf("tessil_state").length === 4);
      assert.equal(host.maxInFlight.get("tessil_state"), 1);
    } finally {
      await close();
    }
  });

  test("a failed read after the first keeps the last snapshot on screen", async () => {
    const host = new TestHost(fixture("running"));
    let failing = false;
    host.on("tessil_state", () => (failing ? reject("Tessil controller state") : JSON.parse(host.stateText)));
    const { page, close } = await openPage(browser, server, host, { clock: true, hash: "#tessil" });
    try {
      await page.getByText("Spring Cup R2", { exact: true }).waitFor();
      failing = true;
      await page.clock.runFor(1000);
      await waitFor(() => host.callsOf("tessil_state").length === 2);
      await page.clock.runFor(1000);
      await waitFor(() => host.callsOf("tessil_state").length === 3);
      assert.equal(await page.getByText("Spring Cup R2", { exact: true }).count(), 1);
      assert.equal(await page.locator(".ui-notice-error").count(), 0);
    } finally {
      await close();
    }
  });
});

describe("what a read changes on the page", () => {
  // Every change the page makes to its document from now on, as "type node attribute".
  const watchDocument = (page) =>
    page.evaluate(() => {
      window.__changes = [];
      const nameOf = (node) => (node.nodeType === Node.TEXT_NODE ? `${node.parentNode?.nodeName}#text` : node.nodeName);
      new MutationObserver((records) => {
        for (const r of records) window.__changes.push(`${r.type} ${nameOf(r.target)} ${r.attributeName ?? ""}`.trim());
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
  const changes = (page) => page.evaluate(() => window.__changes.splice(0).sort());
  // Lets one poll happen. Once the read it starts is there, the read before it
  // has been answered and its snapshot taken in.
  const poll = async (page, host) => {
    const reads = host.callsOf("tessil_state").length;
    await page.clock.runFor(1000);
    await waitFor(() => host.callsOf("tessil_state").length === reads + 1);
  };
  const entry = { timestamp: "2025-03-07T14:06:00+01:00", message: "Quenda could not complete the request." };

  const cases = [
    {
      name: "running collection, the Orbits read moves on",
      hash: "#tessil",
      state: fixture("running"),
      change: (s) => (s.last_read = "2025-03-07T14:05:03+01:00"),
      touched: ["attributes TIME datetime", "childList TIME"],
    },
    {
      name: "connection page, the configuration becomes locked",
      hash: "#connection",
      state: fixture("first_start"),
      change: (s) => (s.configuration_locked = true),
      touched: ["attributes BUTTON disabled", "childList SECTION"],
    },
    {
      name: "diagnostics during a check, one more activity line",
      hash: "#diagnostics",
      state: variant("running", (s) => (s.update.status = "checking")),
      change: (s) => s.diagnostics.push(entry),
      touched: ["childList OL"],
    },
  ];
  for (const c of cases) {
    test(`${c.name}: nothing while the snapshot stays, only that after`, async () => {
      const host = new TestHost(c.state);
      const { page, close, problems } = await openPage(browser, server, host, { clock: true, hash: c.hash });
      try {
        await page.locator("main h2").waitFor();
        await poll(page, host);
        // The navigation's own transition after the first snapshot has run its course.
        const animations = () => page.evaluate(() => document.getAnimations().length);
        await waitFor(async () => (await animations()) === 0);
        await watchDocument(page);
        for (let i = 0; i < 3; i++) await poll(page, host);
        assert.deepEqual(await changes(page), []);
        // With no action pending nothing spins or moves.
        assert.equal(await page.locator(".ui-spinner").count(), 0);
        assert.equal(await animations(), 0);

        const next = JSON.parse(c.state);
        c.change(next);
        host.stateText = JSON.stringify(next);
        await poll(page, host);
        await poll(page, host);
        assert.deepEqual(await changes(page), c.touched);
        await poll(page, host);
        assert.deepEqual(await changes(page), []);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});

describe("reading the snapshot", () => {
  const cases = [
    {
      name: "no event_protected reads as protected",
      text: variant("update_available", (s) => delete s.event_protected),
      expect: "Protected or Awaiting Event Status",
    },
    {
      name: "no recovery_ready or collection_requested read as false",
      text: variant("running", (s) => {
        delete s.recovery_ready;
        delete s.collection_requested;
      }),
      expect: "Unattended updates require a verified recovery package and recovery helper.",
    },
    {
      name: "absent optional values read as none",
      text: variant("running", (s) => {
        delete s.last_good_version;
        delete s.close_error;
        delete s.settings_error;
      }),
      expect: "Not Available",
    },
    { name: "unknown keys are ignored", text: variant("running", (s) => (s.future = { x: 1 })), expect: "Up to date" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const host = new TestHost(c.text);
      const { page, close } = await openPage(browser, server, host, { hash: "#diagnostics" });
      try {
        await page.getByText(c.expect, { exact: true }).first().waitFor();
      } finally {
        await close();
      }
    });
  }

  const broken = [
    ["no collector", variant("running", (s) => delete s.collector)],
    ["no diagnostics", variant("running", (s) => delete s.diagnostics)],
    ["an unknown status", variant("running", (s) => (s.quenda = "sleeping"))],
    ["an unknown update status", variant("running", (s) => (s.update.status = "later"))],
    ["a port out of range", variant("running", (s) => (s.connection.port = 70000))],
    ["a lease without owner", variant("collector_in_use", (s) => delete s.connection_lease.owner_id)],
    ["a number for a text", variant("running", (s) => (s.last_read = 5))],
    ["null for a required flag", variant("running", (s) => (s.maintenance = null))],
  ];
  for (const [name, text] of broken) {
    test(`a snapshot with ${name} does not read`, async () => {
      const host = new TestHost(text);
      const { page, close } = await openPage(browser, server, host, { clock: true });
      try {
        await page.locator(".ui-notice-error").waitFor();
        assert.equal(await page.locator(".ui-notice-error").textContent(), NO_RESPONSE);
        assert.equal(await page.locator(".ui-feedback-loading").count(), 1);
      } finally {
        await close();
      }
    });
  }
});

describe("host call errors", () => {
  const cases = [
    { name: "a text rejection is shown word for word", answer: () => reject("Wait for the current Tessil action to finish."), text: "Wait for the current Tessil action to finish." },
    { name: "a rejection that is no text", answer: () => reject({ message: "boom" }), text: NO_RESPONSE },
    { name: "an answer of the wrong shape", answer: () => ({ started: true }), text: NO_RESPONSE },
    { name: "an answer of nothing counts as null", answer: () => undefined, text: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const host = new TestHost(fixture("saved_stopped"));
      host.on("tessil_start", c.answer);
      const { page, close } = await openPage(browser, server, host, { hash: "#tessil", clock: true });
      try {
        await page.getByRole("button", { name: "Start Tessil" }).click();
        await waitFor(() => host.callsOf("tessil_start").length === 1 && host.inFlightOf("tessil_start") === 0);
        if (c.text === null) {
          // Success: the snapshot is read at once.
          await waitFor(() => host.callsOf("tessil_state").length === 2);
          assert.equal(await page.locator(".ui-notice-error").count(), 0);
        } else {
          await page.locator(".ui-notice-error").waitFor();
          assert.equal(await page.locator(".ui-notice-error").textContent(), c.text);
          // An error is not followed by a read of its own.
          assert.equal(host.callsOf("tessil_state").length, 1);
        }
        assert.deepEqual(host.callsOf("tessil_start")[0].args, {});
      } finally {
        await close();
      }
    });
  }

  test("without the host's script interface every call gives the fixed text", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    host.withoutInterface = true;
    const { page, close } = await openPage(browser, server, host, { clock: true });
    try {
      await page.locator(".ui-notice-error").waitFor();
      assert.equal(await page.locator(".ui-notice-error").textContent(), NO_RESPONSE);
    } finally {
      await close();
    }
  });

  test("a close error shows above every page while the snapshot carries it", async () => {
    const host = new TestHost(fixture("close_error"));
    const { page, close } = await openPage(browser, server, host, { hash: "#diagnostics", clock: true });
    try {
      const notice = page.locator(".ui-notice-error").first();
      await notice.waitFor();
      assert.equal(await notice.textContent(), "Could not write the diagnostics outbox before closing.");
      await page.getByRole("link", { name: "Connection" }).click();
      await page.getByRole("heading", { name: "Connection" }).waitFor();
      assert.equal(await notice.textContent(), "Could not write the diagnostics outbox before closing.");
      host.stateText = fixture("saved_stopped");
      await page.clock.runFor(1000);
      await waitFor(async () => (await page.locator(".ui-notice-error").count()) === 0);
    } finally {
      await close();
    }
  });
});
