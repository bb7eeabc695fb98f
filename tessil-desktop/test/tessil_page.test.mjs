// The Tessil page and the Diagnostics page: values derived from the snapshot and
// the start, stop and update actions.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { TestHost, fixture, gate, launchBrowser, openPage, reject, startServer, variant, waitFor } from "./support/harness.mjs";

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

/** The facts of the page as {label: text}, lists in page order merged. */
async function facts(page, scope = "main") {
  return page.locator(`${scope} dl.tessil-facts > div`).evaluateAll((rows) =>
    Object.fromEntries(rows.map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent])),
  );
}

async function withPage(stateText, hash, body, configure = () => {}) {
  const host = new TestHost(stateText);
  configure(host);
  const opened = await openPage(browser, server, host, { hash, clock: true });
  try {
    await opened.page.locator("main h2").waitFor();
    await body(opened.page, host);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.close();
  }
}

/**
 * Shows the cases' snapshots one after another on one open page: each is served
 * by the next poll, marked by its own organization name, and checked once shown.
 */
async function eachSnapshot(page, host, cases, edit, check) {
  for (const [index, c] of cases.entries()) {
    const mark = `case ${index}`;
    host.stateText = variant("running", (s) => {
      edit(s, c);
      if (s.target) s.target.organization = mark;
      s.version = mark;
    });
    await page.clock.runFor(1000);
    await page.locator("dl.tessil-facts").getByText(mark, { exact: true }).waitFor();
    await check(c);
  }
}

describe("Tessil page", () => {
  test("a running collection", async () => {
    await withPage(fixture("running"), "#tessil", async (page) => {
      assert.deepEqual(await facts(page), {
        "Current Orbits Event": "Spring Cup R2",
        "Current Quenda Event": "Spring Championship Round 2Mar 7, 2025 to Mar 9, 2025",
        "Event Routing": "Matched",
        Quenda: "Connected",
        Orbits: "Connected",
        "Timing Mode": "Automatic Timing",
        Tessil: "Running",
        Organization: "Northern Karting Club",
        "Last Successful Orbits Read": "2025-03-07 14:05:02",
        "Last Successful Upload": "2025-03-07 14:05:09",
      });
      assert.equal(await page.locator("small.tessil-muted").textContent(), "Mar 7, 2025 to Mar 9, 2025");
      const upload = page.locator("time.tessil-data").nth(1);
      assert.equal(await upload.getAttribute("datetime"), "2025-03-07T14:05:09+01:00");
      const message = page.getByText("Timing for Spring Cup R2 goes to Spring Championship Round 2.");
      assert.equal(await message.getAttribute("aria-live"), "polite");
      assert.equal(await page.locator(".ui-status-success").count(), 2);
      assert.equal(await page.locator(".ui-notice").count(), 0);
    });
  });

  const dates = [
    ["2025-03-07", "2025-03-07", "Mar 7, 2025"],
    ["2025-03-07", null, "Mar 7, 2025"],
    ["2025-02-31", "", "Feb 31, 2025"],
    ["2025-13-01", "2025-03-00", "2025-13-01 to 2025-03-00"],
    ["25-03-07", "2025-12-01T10:00:00", "25-03-07 to 2025-12-01T10:00:00"],
    ["2025-1-07", "x", "2025-1-07 to x"],
    [null, "2025-03-09", null],
    ["", "2025-03-09", null],
  ];
  test("event dates", async () => {
    await withPage(fixture("running"), "#tessil", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        dates,
        (s, [start, end]) => {
          s.target.event_start_date = start;
          s.target.event_end_date = end;
        },
        async ([start, end, shown]) => {
          const small = page.locator("small.tessil-muted");
          const text = shown === null ? null : await small.textContent();
          assert.equal(text, shown, `${start} / ${end}`);
          if (shown === null) assert.equal(await small.count(), 0);
        },
      );
    });
  });

  const times = [
    ["2025-03-07T14:05:09+01:00", "2025-03-07 14:05:09"],
    ["2025-03-07T14:05:09.123Z", "2025-03-07 14:05:09"],
    ["2025-03-07T14:05", "2025-03-07 14:05"],
    // The 19th byte would fall inside a character: the text stays whole.
    ["2025-03-07T14:05:0é+01:00", "2025-03-07 14:05:0é+01:00"],
  ];
  test("last read times", async () => {
    await withPage(fixture("running"), "#tessil", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        times,
        (s, [value]) => (s.last_read = value),
        async ([value, shown]) => {
          const time = page.locator("time.tessil-data").first();
          assert.equal(await time.textContent(), shown);
          assert.equal(await time.getAttribute("datetime"), value);
        },
      );
    });
  });

  test("no target, no saved connection", async () => {
    await withPage(fixture("first_start"), "#tessil", async (page) => {
      const f = await facts(page);
      assert.equal(f["Current Orbits Event"], "Waiting for Event");
      assert.equal(f["Current Quenda Event"], "Waiting for Event");
      assert.equal(f["Event Routing"], "Waiting for Quenda");
      assert.equal(f["Timing Mode"], "Waiting for Quenda");
      assert.equal(f.Organization, "Unavailable");
      assert.equal(f["Last Successful Upload"], "No data yet");
      assert.equal(f.Quenda, "Idle");
      assert.equal(await page.locator(".ui-notice-info").textContent(), "Save a Tessil Token and Orbits address to start.");
      const setUp = page.getByRole("link", { name: "Set Up Connection" });
      assert.equal(await page.getByRole("button", { name: "Start Tessil" }).count(), 0);
      await setUp.click();
      await page.getByRole("heading", { name: "Connection" }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), "#connection");
    });
  });

  test("empty Orbits event and organization, observe only, waiting routing", async () => {
    const text = variant("running", (s) => {
      s.target.source_event = "";
      s.target.organization = "";
      s.target.event = "";
      s.target.observe_only = true;
      s.target.routing_status = "waiting";
      s.target.routing_message = "";
    });
    await withPage(text, "#tessil", async (page) => {
      const f = await facts(page);
      assert.equal(f["Current Orbits Event"], "Waiting for Event");
      assert.equal(f["Current Quenda Event"], "Waiting for EventMar 7, 2025 to Mar 9, 2025");
      assert.equal(f.Organization, "");
      assert.equal(f["Event Routing"], "Waiting for Event");
      assert.equal(f["Timing Mode"], "Observe Only");
      assert.equal(await page.locator(".ui-status-info", { hasText: "Observe Only" }).count(), 1);
      assert.equal(await page.locator("p[aria-live]").count(), 0);
    });
  });

  const statuses = [
    ["idle", "Idle", "ui-status-pill"],
    ["connecting", "Connecting", "ui-status-info"],
    ["unavailable", "Unavailable", "ui-status-warn"],
    ["unsupported_version", "Unsupported Version", "ui-status-error"],
    ["token_rejected", "Token Rejected", "ui-status-error"],
    ["collector_in_use", "Tessil In Use", "ui-status-warn"],
    ["waiting_for_tessil", "Waiting for Tessil", "ui-status-info"],
  ];
  test("Orbits status labels and tones", async () => {
    await withPage(fixture("running"), "#tessil", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        statuses,
        (s, [status]) => (s.orbits = status),
        async ([status, label, tone]) => {
          const pill = page.locator('dl.tessil-facts > div:has(> dt:text-is("Orbits")) .ui-status-pill');
          assert.equal(await pill.textContent(), label, status);
          assert.equal(await pill.getAttribute("class"), tone === "ui-status-pill" ? tone : `ui-status-pill ${tone}`);
        },
      );
    });
  });

  const notices = [
    ["token_rejected", "ui-notice-error", "Quenda rejected this token. Enter a current Tessil Token in Connection."],
    ["waiting_for_tessil", "ui-notice-info", "Waiting for the existing Tessil connection to finish. Retrying automatically."],
    ["unavailable", null, null],
  ];
  test("service notices", async () => {
    await withPage(fixture("running"), "#tessil", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        notices,
        (s, [status]) => (s.quenda = status),
        async ([status, tone, text]) => {
          if (tone === null) assert.equal(await page.locator(".ui-notice").count(), 0, status);
          else assert.equal(await page.locator(`.${tone}`).textContent(), text);
        },
      );
    });
  });

  test("a resume that failed at start-up says why until a start", async () => {
    const failed = "Tessil could not resume collection: The desktop keyring is locked.";
    const log = (...messages) => messages.map((message, i) => ({ timestamp: `2025-03-07T14:0${i}:00Z`, message }));
    const cases = [
      ["failed, still stopped", "stopped", log("Tessil stopped.", failed), failed],
      ["started since", "stopped", log(failed, "Tessil started.", "Tessil stopped."), null],
      ["running", "running", log(failed), null],
      ["nothing failed", "stopped", log("Tessil stopped."), null],
    ];
    await withPage(fixture("saved_stopped"), "#tessil", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        cases,
        (s, [, collector, diagnostics]) => {
          s.collector = collector;
          s.diagnostics = diagnostics;
        },
        async ([name, , , text]) => {
          if (text === null) assert.equal(await page.locator(".ui-notice-error").count(), 0, name);
          else assert.equal(await page.locator(".ui-notice-error").textContent(), text, name);
        },
      );
    });
  });

  test("another Tessil holds the lease", async () => {
    await withPage(fixture("collector_in_use"), "#tessil", async (page) => {
      const warn = page.locator(".ui-notice-warn");
      assert.equal(
        await warn.locator("p").textContent(),
        "Another Tessil is connected with this token. Retrying automatically. Stop that Tessil if this one should connect.",
      );
      assert.deepEqual(await facts(page, ".ui-notice-warn"), {
        "Tessil Connection ID": "6f1c2a9e-0b7d-4c1e-9a55-3e2f1d0c8b7a",
        "Tessil Version": "1.35.1",
        "Last Contact": "2025-03-07T13:05:01Z",
      });
      assert.equal(await warn.locator("span.tessil-data").count(), 1);
    });
    await withPage(fixture("collector_in_use_bare_lease"), "#tessil", async (page) => {
      const f = await facts(page, ".ui-notice-warn");
      assert.equal(f["Tessil Version"], "Not Available");
      assert.equal(f["Last Contact"], "Not Available");
    });
    await withPage(variant("collector_in_use", (s) => (s.connection_lease = null)), "#tessil", async (page) => {
      assert.equal(await page.locator(".ui-notice-warn dl").count(), 0);
      assert.equal(await page.locator(".ui-notice-warn p").count(), 1);
    });
  });

  test("lease texts: unprintable characters removed, cut by characters, markup shown as text", async () => {
    const text = variant("collector_in_use", (s) => {
      s.connection_lease.owner_id = `\u0007<b>id</b>\u0085${"é".repeat(200)}`;
      s.connection_lease.version = ` \u0001\u009f `;
      s.connection_lease.last_contact_at = "😀".repeat(70);
    });
    await withPage(text, "#tessil", async (page) => {
      const f = await facts(page, ".ui-notice-warn");
      assert.equal(f["Tessil Connection ID"], `<b>id</b>${"é".repeat(119)}`);
      assert.equal(f["Tessil Version"], "Not Available");
      assert.equal(f["Last Contact"], "😀".repeat(64));
      assert.equal(await page.locator(".ui-notice-warn b").count(), 0);
    });
  });

  test("start: one call for a double click, pending while the host starts, then the snapshot at once", async () => {
    const answer = gate();
    await withPage(
      fixture("saved_stopped"),
      "#tessil",
      async (page, host) => {
        const start = page.locator("button", { hasText: "Start Tessil" });
        assert.equal(await start.isEnabled(), true);
        assert.match(await start.getAttribute("class"), /ui-btn-primary/);
        await start.dblclick();
        await waitFor(() => host.callsOf("tessil_start").length === 1);
        // The host may be waiting for the person to unlock the desktop keyring.
        assert.equal(await start.isDisabled(), true);
        assert.equal(await start.getAttribute("aria-busy"), "true");
        assert.equal(await start.locator(".ui-btn-pending-label").textContent(), "Starting Tessil...");
        assert.equal(await start.locator(".ui-spinner").count(), 1);
        host.stateText = fixture("starting");
        answer.open();
        await page.getByRole("button", { name: "Stop Tessil" }).waitFor();
        assert.equal(host.callsOf("tessil_start").length, 1);
        assert.equal(host.callsOf("tessil_state").length, 2);
      },
      (host) => host.on("tessil_start", () => answer.promise.then(() => null)),
    );
  });

  test("start is disabled while the configuration is locked", async () => {
    await withPage(variant("saved_stopped", (s) => (s.configuration_locked = true)), "#tessil", async (page) => {
      assert.equal(await page.getByRole("button", { name: "Start Tessil" }).isDisabled(), true);
    });
  });

  test("stop: pending while the host stops, one call for two clicks, an error shown as it came", async () => {
    const answer = gate();
    await withPage(
      fixture("running"),
      "#tessil",
      async (page, host) => {
        const stop = page.locator("button", { hasText: "Stop Tessil" });
        assert.equal(await stop.isEnabled(), true);
        assert.doesNotMatch(await stop.getAttribute("class"), /primary/);
        await stop.click();
        await stop.click({ force: true });
        await waitFor(() => host.callsOf("tessil_stop").length === 1);
        assert.equal(await stop.locator(".ui-btn-pending-label").textContent(), "Stopping Tessil...");
        assert.equal(await stop.locator(".ui-spinner").count(), 1);
        assert.equal(await stop.isDisabled(), true);
        answer.open();
        await page.locator(".ui-notice-error").waitFor();
        assert.equal(await page.locator(".ui-notice-error").textContent(), "Wait for the current Tessil action to finish.");
        assert.equal(await stop.isEnabled(), true);
        assert.equal(host.callsOf("tessil_stop").length, 1);
        assert.equal(host.callsOf("tessil_state").length, 1);
      },
      (host) => host.on("tessil_stop", () => answer.promise.then(() => reject("Wait for the current Tessil action to finish."))),
    );
  });

  test("stop stays pending while the collector is stopping", async () => {
    await withPage(fixture("stopping"), "#tessil", async (page, host) => {
      const stop = page.locator("button", { hasText: "Stop Tessil" });
      assert.equal(await stop.isDisabled(), true);
      assert.equal(await stop.getAttribute("aria-busy"), "true");
      assert.equal(await stop.locator(".ui-btn-pending-label").textContent(), "Stopping Tessil...");
      host.stateText = fixture("saved_stopped");
      await page.clock.runFor(1000);
      await page.getByRole("button", { name: "Start Tessil" }).waitFor();
    });
  });
});

describe("Diagnostics page", () => {
  test("update facts and the activity list, newest first", async () => {
    await withPage(fixture("running"), "#diagnostics", async (page) => {
      assert.deepEqual(await facts(page), {
        "Installed Version": "1.35.2",
        "Update Version": "Not Available",
        "Retained Last Good Version": "1.35.1",
        "Event Protection": "Protected or Awaiting Event Status",
        "Resume After Update": "Running",
        "Update Status": "Up to date",
      });
      assert.equal(await page.locator("[aria-live=polite]").textContent(), "Up to date");
      assert.equal(await page.locator("dd span.tessil-data").textContent(), "1.35.2");
      const items = page.locator("ol.tessil-activity li");
      assert.deepEqual(await items.allTextContents(), [
        "2025-03-07 14:05:09Uploaded timing data to Quenda.",
        "2025-03-07 14:05:02Read timing data from Orbits.",
        "2025-03-07 14:04:58Connected to Quenda.",
      ]);
      assert.equal(await items.first().locator("time").getAttribute("datetime"), "2025-03-07T14:05:09+01:00");
      // Protected, recovery ready: the protection note only.
      assert.deepEqual(await page.locator(".ui-notice-info").allTextContents(), [
        "Automatic installation waits for a confirmed end to event protection. An organization Admin can use Update Now on the website to confirm an interruption for one update.",
      ]);
      assert.deepEqual(await page.locator("main button").allTextContents(), ["Check for Updates"]);
    });
  });

  test("nothing logged yet, updates disabled", async () => {
    await withPage(fixture("first_start"), "#diagnostics", async (page) => {
      assert.equal(await page.locator("p.tessil-muted", { hasText: "activity" }).textContent(), "Tessil activity will appear here.");
      assert.equal(await page.locator("ol.tessil-activity").count(), 0);
    });
    await withPage(variant("first_start", (s) => (s.update.status = "disabled")), "#diagnostics", async (page) => {
      assert.equal((await facts(page))["Update Status"], "Updates unavailable in this build");
      assert.equal(await page.locator("main button").count(), 0);
      assert.equal(await page.locator(".ui-notice-info").count(), 2);
    });
  });

  const labels = [
    ["idle", null, "Ready to check", true],
    ["checking", null, "Checking for updates", false],
    ["current", null, "Up to date", true],
    ["available", "1.36.0", "Version 1.36.0 available", true],
    ["installing", "1.36.0", "Installing update", false],
    ["downloading", "1.36.0", "Downloading and verifying update", false],
    ["waiting_for_event_end", "1.36.0", "Waiting for event end", true],
    ["reconnecting", "1.36.0", "Reconnecting \u2014 waiting for readiness confirmation", false],
    ["recovered", null, "Recovered the last good version", true],
    ["failed", "1.36.0", "Update failed", true],
  ];
  test("update status labels and the check button", async () => {
    await withPage(fixture("update_available"), "#diagnostics", async (page, host) => {
      await eachSnapshot(
        page,
        host,
        labels,
        (s, [status, version]) => {
          s.update.status = status;
          s.update.version = version;
          s.event_protected = true;
          s.recovery_ready = true;
        },
        async ([status, , label, checkEnabled]) => {
          assert.equal((await facts(page))["Update Status"], label, status);
          assert.equal(await page.getByRole("button", { name: "Check for Updates" }).isEnabled(), checkEnabled, status);
          assert.equal(await page.getByRole("button", { name: "Install Update" }).count(), 0);
        },
      );
    });
  });

  test("install offered outside event protection with recovery ready", async () => {
    await withPage(fixture("update_available"), "#diagnostics", async (page) => {
      assert.deepEqual(await page.locator("main button").allTextContents(), ["Check for Updates", "Install Update"]);
      assert.equal((await facts(page))["Event Protection"], "Outside Event Window");
      assert.equal(await page.locator(".ui-notice").count(), 0);
    });
    await withPage(variant("update_available", (s) => (s.recovery_ready = false)), "#diagnostics", async (page) => {
      assert.deepEqual(await page.locator("main button").allTextContents(), ["Check for Updates"]);
      assert.equal(
        await page.locator(".ui-notice-info").textContent(),
        "Unattended updates require a verified recovery package and recovery helper.",
      );
    });
  });

  test("a failed update shows its error", async () => {
    await withPage(fixture("update_failed"), "#diagnostics", async (page) => {
      assert.equal(await page.locator(".ui-notice-error").textContent(), "Could not verify the Tessil installer signature.");
    });
  });

  test("check and install: the snapshot is read at once; a host error becomes the message", async () => {
    await withPage(
      fixture("update_available"),
      "#diagnostics",
      async (page, host) => {
        await page.getByRole("button", { name: "Check for Updates" }).click();
        await waitFor(() => host.callsOf("tessil_state").length === 2);
        assert.equal(host.callsOf("tessil_check_update").length, 1);
        assert.deepEqual(host.callsOf("tessil_check_update")[0].args, {});
        await page.getByRole("button", { name: "Install Update" }).click();
        await page.locator(".ui-notice-error").waitFor();
        assert.equal(await page.locator(".ui-notice-error").textContent(), "The update controller is unavailable.");
        assert.equal(host.callsOf("tessil_state").length, 2);
      },
      (host) => host.on("tessil_install_update", () => reject("The update controller is unavailable.")),
    );
  });
});
