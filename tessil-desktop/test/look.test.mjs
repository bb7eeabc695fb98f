// Themes, the stylesheet and fonts, the narrow layout, the content policy, and
// screenshots of every page in both themes (kept as test artefacts).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  TestHost,
  fixture,
  launchBrowser,
  openPage,
  screenshotPath,
  startServer,
  waitFor,
} from "./support/harness.mjs";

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

const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const rootColour = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

describe("screenshots", () => {
  const adapters = () => [
    { name: "Ethernet", address: "192.168.10.5", prefix_len: 24, supports_discovery: true },
    { name: "Loopback", address: "127.0.0.1", prefix_len: 8, supports_discovery: false },
  ];
  const shots = [
    { name: "tessil-running", hash: "#tessil", state: fixture("running") },
    { name: "tessil-in-use", hash: "#tessil", state: fixture("collector_in_use") },
    { name: "tessil-first-start", hash: "#tessil", state: fixture("first_start") },
    { name: "connection-saved", hash: "#connection", state: fixture("running") },
    { name: "connection-first-start", hash: "#connection", state: fixture("settings_error") },
    { name: "diagnostics-running", hash: "#diagnostics", state: fixture("running") },
    { name: "diagnostics-update", hash: "#diagnostics", state: fixture("update_available") },
  ];
  for (const themeName of ["dark", "light"]) {
    for (const shot of shots) {
      test(`${shot.name} (${themeName})`, async () => {
        const host = new TestHost(shot.state).on("tessil_network_adapters", adapters);
        const { page, close, problems } = await openPage(browser, server, host, {
          hash: shot.hash,
          theme: themeName,
          clock: true,
        });
        try {
          await page.locator("main h2").waitFor();
          await page.evaluate(() => document.fonts.ready);
          assert.equal(await theme(page), themeName);
          await page.screenshot({ path: screenshotPath(`${shot.name}-${themeName}`), fullPage: true });
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });
    }
  }

  test("narrow window", async () => {
    const host = new TestHost(fixture("running")).on("tessil_network_adapters", adapters);
    const { page, close } = await openPage(browser, server, host, {
      hash: "#connection",
      viewport: { width: 420, height: 660 },
      clock: true,
    });
    try {
      await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: screenshotPath("connection-narrow-dark"), fullPage: true });
      // Under 28rem the Discover button moves under the adapter select and aligns left.
      const select = await page.locator("#adapter").boundingBox();
      const discover = await page.getByRole("button", { name: "Discover Orbits" }).boundingBox();
      assert.ok(discover.y >= select.y + select.height, "Discover Orbits sits below the select");
      assert.ok(Math.abs(discover.x - select.x) < 1, "Discover Orbits aligns with the select's left edge");

      // The facts lists fold to one column when 12rem columns no longer fit side by side.
      await page.getByRole("link", { name: "Tessil", exact: true }).click();
      const columns = await page
        .locator(".tessil-facts")
        .first()
        .evaluate((dl) => getComputedStyle(dl).gridTemplateColumns.split(" ").length);
      assert.equal(columns, 1);
    } finally {
      await close();
    }
  });

  test("wide window: Discover Orbits beside the select, facts in several columns", async () => {
    const host = new TestHost(fixture("running")).on("tessil_network_adapters", adapters);
    const { page, close } = await openPage(browser, server, host, { hash: "#connection", clock: true });
    try {
      await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
      const select = await page.locator("#adapter").boundingBox();
      const discover = await page.getByRole("button", { name: "Discover Orbits" }).boundingBox();
      assert.ok(discover.x > select.x + select.width - 1);
      await page.getByRole("link", { name: "Tessil", exact: true }).click();
      const columns = await page
        .locator(".tessil-facts")
        .first()
        .evaluate((dl) => getComputedStyle(dl).gridTemplateColumns.split(" ").length);
      assert.ok(columns >= 3, `expected several columns, got ${columns}`);
    } finally {
      await close();
    }
  });
});

describe("theme", () => {
  const cases = [
    { name: "stored light", stored: "light", scheme: "dark", expect: "light" },
    { name: "stored dark", stored: "dark", scheme: "light", expect: "dark" },
    { name: "system, light scheme", stored: "system", scheme: "light", expect: "light" },
    { name: "system, dark scheme", stored: undefined, scheme: "dark", expect: "dark" },
    { name: "an unknown value counts as system", stored: "blue", scheme: "light", expect: "light" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const host = new TestHost(fixture("saved_stopped"));
      const { page, close } = await openPage(browser, server, host, { theme: c.stored, colorScheme: c.scheme });
      try {
        await page.locator("main h2").waitFor();
        assert.equal(await theme(page), c.expect);
        assert.equal(await page.locator('meta[name="color-scheme"]').getAttribute("content"), c.expect);
        assert.equal(
          await page.locator('meta[name="theme-color"]').getAttribute("content"),
          c.expect === "light" ? "#f3f4f6" : "#0b0b0d",
        );
        const preference = await page.evaluate(() => window.talvexTheme.getPreference());
        assert.equal(preference, ["light", "dark", "system"].includes(c.stored) ? c.stored : "system");
      } finally {
        await close();
      }
    });
  }

  test("follows the system scheme while the preference is system, firing one event per change", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    const { page, close } = await openPage(browser, server, host, { colorScheme: "dark" });
    try {
      await page.locator("main h2").waitFor();
      await page.evaluate(() => {
        window.themeEvents = 0;
        window.addEventListener("talvex-theme-change", () => (window.themeEvents += 1));
      });
      await page.emulateMedia({ colorScheme: "light" });
      await waitFor(async () => (await theme(page)) === "light");
      await waitFor(async () => (await page.evaluate(() => window.themeEvents)) === 1);
      assert.equal(await page.evaluate(() => window.themeEvents), 1);
      assert.equal(await rootColour(page, "--tx-bg-panel"), "#e5e8ed");

      // A chosen preference ignores the system.
      await page.evaluate(() => window.talvexTheme.setPreference("dark"));
      assert.equal(await theme(page), "dark");
      assert.equal(await page.evaluate(() => window.themeEvents), 2);
      await page.emulateMedia({ colorScheme: "dark" });
      await page.emulateMedia({ colorScheme: "light" });
      assert.equal(await theme(page), "dark");
      assert.equal(await page.evaluate(() => window.themeEvents), 2);
      assert.equal(await page.evaluate(() => localStorage.getItem("talvex.appearance")), "dark");
      assert.equal(await page.evaluate(() => Object.isFrozen(window.talvexTheme)), true);
    } finally {
      await close();
    }
  });

  test("follows a preference stored by another document of the page's origin", async () => {
    const host = new TestHost(fixture("saved_stopped"));
    const { page, context, close } = await openPage(browser, server, host, { colorScheme: "dark" });
    try {
      await page.locator("main h2").waitFor();
      await page.evaluate(() => {
        window.themeEvents = 0;
        window.addEventListener("talvex-theme-change", () => (window.themeEvents += 1));
      });
      const other = await context.newPage();
      await other.goto(`${server.origin}/fonts/LICENSE`);
      await other.evaluate(() => localStorage.setItem("talvex.appearance", "light"));
      await waitFor(async () => (await theme(page)) === "light");
      assert.equal(await page.evaluate(() => window.talvexTheme.getPreference()), "light");
      // A cleared storage counts as "system", here dark.
      await other.evaluate(() => localStorage.clear());
      await waitFor(async () => (await theme(page)) === "dark");
      assert.equal(await page.evaluate(() => window.themeEvents), 2);
    } finally {
      await close();
    }
  });

  test("light theme: the light palette with the same spacing and radii", async () => {
    const host = new TestHost(fixture("running"));
    const values = {};
    for (const name of ["light", "dark"]) {
      const { page, close } = await openPage(browser, server, host, { theme: name, hash: "#tessil" });
      try {
        await page.locator(".ui-status-pill").first().waitFor();
        values[name] = await page.evaluate(() => {
          const panel = getComputedStyle(document.querySelector(".ui-panel"));
          const pill = getComputedStyle(document.querySelector(".ui-status-success"));
          return {
            panelBg: panel.backgroundColor,
            panelPadding: panel.padding,
            panelRadius: panel.borderRadius,
            pillBg: pill.backgroundColor,
            pillColour: pill.color,
            text: getComputedStyle(document.documentElement).getPropertyValue("--tx-text-primary").trim(),
          };
        });
      } finally {
        await close();
      }
    }
    assert.equal(values.light.panelBg, "rgb(229, 232, 237)");
    assert.equal(values.dark.panelBg, "rgb(21, 23, 26)");
    assert.equal(values.light.pillBg, "rgb(226, 242, 233)"); // --tx-feedback-success-bg
    assert.equal(values.light.panelPadding, values.dark.panelPadding);
    assert.equal(values.light.panelRadius, values.dark.panelRadius);
    assert.equal(values.light.text, "#141418");
    assert.equal(values.dark.text, "#fafbfc");
  });

  // WebKitGTK draws a select with the toolkit's own button, whatever colours
  // the page gives it, unless the select drops its native appearance; then the
  // page draws the arrow itself.
  for (const name of ["dark", "light"]) {
    test(`${name} theme: the adapter drop-down wears the colours of the fields beside it`, async () => {
      const host = new TestHost(fixture("saved_stopped")).on("tessil_network_adapters", () => [
        { name: "Ethernet", address: "192.168.10.5", prefix_len: 24, supports_discovery: true },
      ]);
      const { page, close } = await openPage(browser, server, host, { theme: name, hash: "#connection" });
      try {
        await page.locator("#adapter option").nth(1).waitFor({ state: "attached" });
        await page.evaluate(() => document.fonts.ready);
        const look = await page.evaluate(() => {
          const paint = (element) => {
            const style = getComputedStyle(element);
            return {
              background: style.backgroundColor,
              colour: style.color,
              border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
              radius: style.borderTopLeftRadius,
              font: `${style.fontFamily} ${style.fontSize}`,
              height: element.getBoundingClientRect().height,
            };
          };
          const select = document.querySelector("#adapter");
          const style = getComputedStyle(select);
          return {
            field: paint(document.querySelector("#host")),
            select: paint(select),
            appearance: style.appearance,
            webkitAppearance: style.webkitAppearance,
            arrow: style.backgroundImage,
            scheme: style.colorScheme,
            options: [...select.options].map((o) => {
              const option = getComputedStyle(o);
              return { background: option.backgroundColor, colour: option.color };
            }),
          };
        });
        assert.deepEqual(look.select, look.field);
        assert.equal(look.appearance, "none");
        assert.equal(look.webkitAppearance, "none");
        assert.notEqual(look.arrow, "none", "the select draws its own arrow");
        assert.equal(look.scheme, name);
        assert.equal(look.options.length, 2);
        for (const option of look.options) {
          assert.deepEqual(option, { background: look.field.background, colour: look.field.colour });
        }
        assert.equal(look.field.background, name === "dark" ? "rgb(19, 25, 36)" : "rgb(255, 255, 255)");
        await page.locator(".tessil-discovery-controls").screenshot({ path: screenshotPath(`adapter-select-${name}`) });
      } finally {
        await close();
      }
    });
  }
});

describe("fonts", () => {
  test("the Anek Latin faces load from the page's own assets", async () => {
    const host = new TestHost(fixture("running"));
    const { page, close } = await openPage(browser, server, host, { hash: "#tessil" });
    try {
      await page.locator("time.tessil-data").first().waitFor();
      const loaded = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts]
          .filter((f) => f.status === "loaded")
          .map((f) => `${f.family.replaceAll('"', "")} ${f.weight}`);
      });
      for (const face of ["Anek Latin 400", "Anek Latin 600", "Anek Latin Display 700", "Anek Latin Data 700"]) {
        assert.ok(loaded.includes(face), `${face} loaded (${loaded.join(", ")})`);
      }
      const license = await page.evaluate(() => fetch("/fonts/LICENSE").then((r) => r.text()));
      assert.match(license, /SIL OPEN FONT LICENSE Version 1\.1/);
    } finally {
      await close();
    }
  });
});

describe("content policy", () => {
  test("an inline script does not run", async () => {
    const original = server.files.get("/index.html").bytes.toString();
    const inline = original.replace("</head>", "<script>window.inlineRan = true;</script></head>");
    server.overrides.set("/inline.html", { type: "text/html", bytes: Buffer.from(inline) });
    const host = new TestHost(fixture("saved_stopped"));
    const { page, close } = await openPage(browser, server, host, { path: "/inline.html" });
    try {
      await page.locator("main h2").waitFor();
      assert.equal(await page.evaluate(() => window.inlineRan), undefined);
      // Nor does one the page would add itself.
      const added = await page.evaluate(
        () =>
          new Promise((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
            const s = document.createElement("script");
            s.textContent = "window.addedRan = true";
            document.head.appendChild(s);
          }),
      );
      assert.match(added, /^script-src/);
      assert.equal(await page.evaluate(() => window.addedRan), undefined);
    } finally {
      server.overrides.delete("/inline.html");
      await close();
    }
  });

  test("a script whose bytes differ from its integrity value does not run", async () => {
    const bootKey = [...server.files.keys()].find((k) => k.startsWith("/tessil-boot-"));
    const original = server.files.get(bootKey);
    server.overrides.set(bootKey, { type: original.type, bytes: Buffer.concat([original.bytes, Buffer.from(";\n")]) });
    const host = new TestHost(fixture("saved_stopped"));
    const { page, close } = await openPage(browser, server, host, {});
    try {
      await page.waitForLoadState("load");
      assert.equal(await page.locator("main").count(), 0);
      assert.equal(host.calls.length, 0);
    } finally {
      server.overrides.delete(bootKey);
      await close();
    }
  });

  test("the policy admits exactly the page's scripts by hash", async () => {
    const { createHash } = await import("node:crypto");
    const { CSP } = await import("./support/harness.mjs");
    const scripts = [...server.files.entries()].filter(([k]) => k.endsWith(".js"));
    assert.equal(scripts.length, 3);
    for (const [, { bytes }] of scripts) {
      const hash = createHash("sha256").update(bytes).digest("base64");
      assert.ok(CSP.includes(`'sha256-${hash}'`));
    }
  });
});
