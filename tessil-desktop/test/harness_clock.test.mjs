// The virtual clock the page tests open their pages with.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { installClock, launchBrowser, pauseClock } from "./support/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the clock pauses however long the machine stalls between its install and its pause", async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await installClock(page);
    // What a loaded machine can spend between two calls to the browser.
    await sleep(1500);
    await pauseClock(page);

    await page.setContent("<p>clock</p>");
    await page.evaluate(() => {
      window.fired = false;
      setTimeout(() => (window.fired = true), 10);
    });
    await sleep(200);
    assert.equal(await page.evaluate(() => window.fired), false, "a timer fired with the clock paused");
    await page.clock.runFor(10);
    assert.equal(await page.evaluate(() => window.fired), true);
  } finally {
    await context.close();
  }
});
