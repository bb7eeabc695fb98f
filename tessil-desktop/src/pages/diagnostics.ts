// Self-update state, the two update actions and the recent activity log.
import { h, type Child } from "../dom";
import type { App } from "../app";
import type { DesktopState, Update } from "../read";
import { button, facts, notice, pageHeader, sectionHeader } from "../components";
import { formatTime } from "../format";

function updateLabel(update: Update): string {
  switch (update.status) {
    case "disabled":
      return "Updates unavailable in this build";
    case "idle":
      return "Ready to check";
    case "checking":
      return "Checking for updates";
    case "current":
      return "Up to date";
    case "available":
      return `Version ${update.version ?? ""} available`;
    case "installing":
      return "Installing update";
    case "downloading":
      return "Downloading and verifying update";
    case "waiting_for_event_end":
      return "Waiting for event end";
    case "reconnecting":
      return "Reconnecting \u2014 waiting for readiness confirmation";
    case "recovered":
      return "Recovered the last good version";
    case "failed":
      return "Update failed";
  }
}

const CHECK_BLOCKING = new Set(["checking", "installing", "downloading", "reconnecting"]);

function updateActions(app: App, state: DesktopState): Child {
  const { update } = state;
  if (update.status === "disabled") return null;
  const installOffered = !state.event_protected && state.recovery_ready && update.status === "available";
  return h(
    "div",
    { key: "update-actions", class: "ui-page-actions" },
    button({
      label: "Check for Updates",
      disabled: app.busy || CHECK_BLOCKING.has(update.status),
      onClick: () => void app.runAction("tessil_check_update"),
    }),
    installOffered &&
      button({
        label: "Install Update",
        primary: true,
        disabled: app.busy,
        onClick: () => void app.runAction("tessil_install_update"),
      }),
  );
}

function activity(state: DesktopState): Child {
  if (state.diagnostics.length === 0) {
    return h("p", { class: "tessil-muted" }, "Tessil activity will appear here.");
  }
  // Each line keeps its item from one snapshot to the next, so that a new line
  // adds one item instead of moving every text down by one.
  const seen = new Map<string, number>();
  const keys = state.diagnostics.map((entry) => {
    const line = `${entry.timestamp} ${entry.message}`;
    const repeat = seen.get(line) ?? 0;
    seen.set(line, repeat + 1);
    return `${repeat} ${line}`;
  });
  return h(
    "ol",
    { class: "tessil-activity" },
    state.diagnostics
      .map((entry, index) =>
        h(
          "li",
          { key: keys[index] },
          h("time", { class: "tessil-data", datetime: entry.timestamp }, formatTime(entry.timestamp)),
          h("span", null, entry.message),
        ),
      )
      .reverse(),
  );
}

export function diagnosticsPage(app: App, state: DesktopState): Child[] {
  const { update } = state;
  return [
    pageHeader("Diagnostics"),
    h(
      "div",
      { key: "updates", class: "ui-panel ui-stack" },
      sectionHeader("Tessil Updates"),
      facts([
        ["Installed Version", h("span", { class: "tessil-data" }, state.version)],
        ["Update Version", update.version ?? "Not Available"],
        ["Retained Last Good Version", state.last_good_version ?? "Not Available"],
        ["Event Protection", state.event_protected ? "Protected or Awaiting Event Status" : "Outside Event Window"],
        ["Resume After Update", state.collection_requested ? "Running" : "Stopped"],
        ["Update Status", h("span", { "aria-live": "polite" }, updateLabel(update))],
      ]),
      update.error !== null && notice("error", "update-error", update.error),
      h(
        "p",
        { class: "tessil-muted" },
        "Updates download in the background. Installation waits until the event ends, including gaps between sessions. Stopping collection does not remove event protection. The Tessil restores its previous running or stopped state after an update or recovery.",
      ),
      state.event_protected &&
        notice(
          "info",
          "protected",
          "Automatic installation waits for a confirmed end to event protection. An organization Admin can use Update Now on the website to confirm an interruption for one update.",
        ),
      !state.recovery_ready &&
        notice("info", "recovery", "Unattended updates require a verified recovery package and recovery helper."),
      updateActions(app, state),
    ),
    h(
      "div",
      { key: "activity", class: "ui-panel ui-stack" },
      sectionHeader("Recent Activity"),
      activity(state),
    ),
  ];
}
