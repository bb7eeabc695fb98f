// The root of the page: the header with its navigation, the notices above every
// page, the loading view, the once-a-second status poll and the action runner.
import { h, patchChildren, type VElement, type VNode } from "./dom";
import { callHost, callHostJson, readJson, type Outcome } from "./host";
import { readDesktopState, readNull, type DesktopState } from "./read";
import { notice, spinner } from "./components";
import { ConnectionPage } from "./pages/connection";
import { tessilPage } from "./pages/tessil";
import { diagnosticsPage } from "./pages/diagnostics";

export type PageId = "tessil" | "connection" | "diagnostics";

const PAGES: { id: PageId; hash: string; label: string }[] = [
  { id: "tessil", hash: "#tessil", label: "Tessil" },
  { id: "connection", hash: "#connection", label: "Connection" },
  { id: "diagnostics", hash: "#diagnostics", label: "Diagnostics" },
];

export const POLL_INTERVAL_MS = 1000;

export function pageFromHash(hash: string): PageId | null {
  return PAGES.find((page) => page.hash === hash)?.id ?? null;
}

export class App {
  state: DesktopState | undefined;
  message: string | undefined;
  busy = false;
  /** The start, stop or update command that holds `busy`, while it runs. */
  action: string | undefined;
  page: PageId | null;

  private connectionPage: ConnectionPage | undefined;
  private pageGeneration = 0;
  // The text `state` was read from: an answer with the same text is the same snapshot.
  private stateText: string | undefined;
  // The header changes only with the page; between page changes it is the same description.
  private headerFor: { page: PageId | null; view: VElement } | undefined;

  constructor(private readonly mount: Element) {
    this.page = pageFromHash(window.location.hash);
    window.addEventListener("hashchange", () => this.showPage(pageFromHash(window.location.hash)));
  }

  start() {
    this.render();
    void this.pollLoop();
  }

  render() {
    patchChildren(this.mount, [this.header(), this.main()]);
  }

  /**
   * Reads the snapshot once; a success replaces the one on screen. The outcome
   * tells whether the snapshot differs from the one the page already had.
   */
  async refresh(): Promise<Outcome<boolean>> {
    const outcome = await callHostJson("tessil_state", {});
    if (!outcome.ok) return outcome;
    if (outcome.value === this.stateText) return { ok: true, value: false };
    const read = readJson(outcome.value, readDesktopState);
    if (!read.ok) return read;
    this.state = read.value;
    this.stateText = outcome.value;
    return { ok: true, value: true };
  }

  /** Runs a start, stop or update command under the page-wide busy flag. */
  async runAction(command: string) {
    if (this.busy) return;
    this.busy = true;
    this.action = command;
    this.message = undefined;
    this.render();
    const outcome = await callHost(command, {}, readNull);
    if (outcome.ok) {
      await this.refresh();
    } else {
      this.message = outcome.error;
    }
    this.busy = false;
    this.action = undefined;
    this.render();
  }

  navigate(hash: string) {
    window.location.hash = hash;
  }

  private showPage(page: PageId | null) {
    if (page === this.page) return;
    this.page = page;
    this.pageGeneration += 1;
    this.connectionPage = undefined;
    this.render();
  }

  // Most reads find nothing new; those touch nothing on the page.
  private async pollLoop() {
    for (;;) {
      const first = this.state === undefined;
      const outcome = await this.refresh();
      let changed = outcome.ok && outcome.value;
      if (outcome.ok && first) {
        this.message = undefined;
        if (this.page === null) {
          const chosen = this.state?.connection === null ? "connection" : "tessil";
          this.showPage(chosen);
          this.navigate(`#${chosen}`);
        }
      } else if (!outcome.ok && first && this.message !== outcome.error) {
        this.message = outcome.error;
        changed = true;
      }
      if (changed) this.render();
      await new Promise((resolve) => window.setTimeout(resolve, POLL_INTERVAL_MS));
    }
  }

  private header(): VElement {
    if (this.headerFor?.page !== this.page) this.headerFor = { page: this.page, view: this.headerView() };
    return this.headerFor.view;
  }

  private headerView(): VElement {
    return h(
      "header",
      { class: "tessil-header" },
      h(
        "div",
        { class: "tessil-header-content" },
        h(
          "h1",
          { class: "tessil-wordmark", "aria-label": "Talvex Quenda Tessil" },
          h(
            "span",
            { "aria-hidden": "true" },
            "TAL",
            h("span", { class: "tessil-wordmark-accent" }, "VEX"),
            " QUEN",
            h("span", { class: "tessil-wordmark-light" }, "DA"),
          ),
          h("span", { class: "tessil-wordmark-role", "aria-hidden": "true" }, "Tessil"),
        ),
        h(
          "nav",
          { class: "ui-segmented ui-segmented-pills", "aria-label": "Tessil tasks" },
          PAGES.map((page) => {
            const current = page.id === this.page;
            return h(
              "a",
              {
                href: page.hash,
                class: current ? "ui-segmented-option active" : "ui-segmented-option",
                "aria-current": current ? "page" : null,
              },
              page.label,
            );
          }),
        ),
      ),
    );
  }

  private main(): VElement {
    const state = this.state;
    return h(
      "main",
      { class: "tessil-content ui-stack ui-stack-relaxed" },
      state?.close_error != null && notice("error", "close-error", state.close_error),
      this.message !== undefined && notice("error", "message", this.message),
      state === undefined ? loadingView() : this.currentPage(state),
    );
  }

  private currentPage(state: DesktopState): VNode {
    const key = `page-${this.pageGeneration}`;
    switch (this.page) {
      case "connection":
        this.connectionPage ??= new ConnectionPage(this, state);
        return h("section", { key, class: "ui-stack ui-stack-relaxed" }, this.connectionPage.view(state));
      case "diagnostics":
        return h("section", { key, class: "ui-stack ui-stack-relaxed" }, diagnosticsPage(this, state));
      default:
        return h("section", { key, class: "ui-stack ui-stack-relaxed" }, tessilPage(this, state));
    }
  }

  /** True while `page` is the connection page instance on screen. */
  isOpen(page: ConnectionPage): boolean {
    return this.connectionPage === page;
  }
}

function loadingView(): VElement {
  return h(
    "div",
    { key: "loading", class: "ui-feedback-block ui-feedback-loading", role: "status" },
    spinner("medium"),
    h("span", { class: "ui-feedback-loading-text" }, "Opening Tessil..."),
  );
}
