// Serves the built page with its real content policy and opens it in headless
// Chromium, with the host's command call answered by a test host in this process.
import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const PAGE_DIR = required("TESSIL_PAGE_DIR");
export const FIXTURES = required("TESSIL_FIXTURES");
export const ARTIFACTS = required("TESSIL_PAGE_ARTIFACTS");
export const SERVICE_ORIGIN = required("TESSIL_SERVICE_ORIGIN");
const CHROMIUM = process.env.TESSIL_CHROMIUM || "/usr/bin/chromium";

// The most any one wait of a test lasts before it fails.
const WAIT_LIMIT_MS = 30000;

// Stands in for the shell's own origin for calls from the page.
const IPC_ORIGIN = "http://ipc.localhost";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run these tests through ctest`);
  return value;
}

/** The text of a status snapshot fixture, exactly as the host writes it. */
export function fixture(name) {
  return readFileSync(join(FIXTURES, `${name}.json`), "utf8");
}

/** A fixture changed by `edit`, for states no fixture holds. */
export function variant(name, edit) {
  const value = JSON.parse(fixture(name));
  edit(value);
  return JSON.stringify(value);
}

const manifest = JSON.parse(readFileSync(join(PAGE_DIR, "assets.json"), "utf8"));
export const CSP = readFileSync(join(PAGE_DIR, "csp.txt"), "utf8").replaceAll("ipc:", `ipc: ${IPC_ORIGIN}`);

/**
 * The asset server: every key at its path with the content policy, and the page
 * itself for any other path, as the shell serves them. `overrides` replaces the
 * bytes of a path for tests of what the policy refuses.
 */
export async function startServer() {
  const files = new Map(
    manifest.assets.map((a) => [a.key, { type: a.content_type, bytes: readFileSync(join(PAGE_DIR, a.file)) }]),
  );
  const overrides = new Map();
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://page").pathname;
    const asset = overrides.get(path) ?? files.get(path) ?? files.get("/index.html");
    response.writeHead(200, {
      "content-type": asset.type,
      "content-security-policy": CSP,
      "cache-control": "no-store",
    });
    response.end(asset.bytes);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    files,
    overrides,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
}

/**
 * The host side of the command call. Each command is answered by its handler:
 * a value resolves, `reject(x)` rejects with x, `hang()` never answers.
 */
export class TestHost {
  constructor(stateText) {
    this.stateText = stateText;
    this.calls = [];
    this.inFlight = 0;
    this.maxInFlight = new Map();
    this.handlers = {
      tessil_state: () => JSON.parse(this.stateText),
      tessil_network_adapters: () => [],
    };
  }

  on(command, handler) {
    this.handlers[command] = handler;
    return this;
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  async answer(command, args) {
    const call = { command, args, at: Date.now() };
    this.calls.push(call);
    this.inFlight += 1;
    this.maxInFlight.set(command, Math.max(this.maxInFlight.get(command) ?? 0, this.inFlightOf(command) + 1));
    call.open = true;
    try {
      const handler = this.handlers[command] ?? (() => null);
      const value = await handler(args, call);
      if (value instanceof Rejection) return { rejected: true, value: value.value };
      return { value: value === undefined ? { undefined: true } : value };
    } finally {
      call.open = false;
      this.inFlight -= 1;
    }
  }

  inFlightOf(command) {
    return this.calls.filter((c) => c.command === command && c.open).length;
  }
}

class Rejection {
  constructor(value) {
    this.value = value;
  }
}

export const reject = (value) => new Rejection(value);
export const hang = () => new Promise(() => {});

/** A promise with its resolve function, to hold a host answer until a test lets it go. */
export function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

// Runs in the page before its own scripts: the command call the shell would
// inject, answered by the test host. `{undefined: true}` stands for a host that
// resolves with no value at all.
function installHost() {
  window.tessilHost = {
    invoke(command, args) {
      return window.__tessilTestHost(command, args).then((answer) => {
        if (answer.rejected) throw answer.value;
        const value = answer.value;
        return value && value.undefined === true && Object.keys(value).length === 1 ? undefined : value;
      });
    },
  };
}

// The virtual clock flows with real time from its install until its pause, and
// a pause in its past throws. A loaded machine can take seconds between the two
// calls, so the pause lies a day ahead: ctest ends a test file long before.
const CLOCK_INSTALLED = new Date("2025-03-07T13:00:00Z");
const CLOCK_PAUSED = new Date("2025-03-08T13:00:00Z");

/** Installs the virtual clock; it flows until `pauseClock`. */
export async function installClock(page) {
  await page.clock.install({ time: CLOCK_INSTALLED });
}

/** From here on, the page's timers fire only when a test moves the clock. */
export async function pauseClock(page) {
  await page.clock.pauseAt(CLOCK_PAUSED);
}

/**
 * Opens the page at `hash` in a fresh context. Options: `theme` ("light",
 * "dark" or a stored text), `colorScheme`, `viewport`, `clock` (install the
 * virtual clock before the page loads), `path`.
 */
export async function openPage(browser, server, host, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 760, height: 660 },
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: "reduce",
  });
  // Every wait for an element, a navigation or an action: wide enough for a
  // loaded two-core machine running the page tests side by side, well inside
  // ctest's limit for a file.
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.exposeFunction("__tessilTestHost", (command, args) => host.answer(command, args));
  if (host.withoutInterface !== true) await page.addInitScript(installHost);
  if (options.theme !== undefined) {
    await page.addInitScript((value) => window.localStorage.setItem("talvex.appearance", value), options.theme);
  }
  if (options.clock) {
    await installClock(page);
    await pauseClock(page);
  }
  await page.goto(`${server.origin}${options.path ?? "/index.html"}${options.hash ?? ""}`);
  return { page, context, problems, close: () => context.close() };
}

export function screenshotPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, `${name}.png`);
}

/**
 * Waits for a condition that the test host or the page reaches on its own. The
 * limit only ends a test that would otherwise wait forever; the monotonic
 * clock keeps a change of the system time out of it.
 */
export async function waitFor(condition, timeout = WAIT_LIMIT_MS) {
  const end = performance.now() + timeout;
  for (;;) {
    if (await condition()) return;
    if (performance.now() > end) throw new Error(`condition not met within ${timeout} ms: ${condition}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
