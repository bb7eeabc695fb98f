// The operator's view of a running collection, rebuilt from every snapshot.
import { h, type Child, type VElement } from "../dom";
import type { App } from "../app";
import type { CollectorState, ConnectionLease, ConnectionStatus, DesktopState, RoutingStatus } from "../read";
import { button, facts, notice, pageHeader, pill, sectionHeader, timeValue, type Tone } from "../components";
import { dateRange, formatTime, printable } from "../format";

const CONNECTION_LABELS: Record<ConnectionStatus, [string, Tone]> = {
  idle: ["Idle", "neutral"],
  connecting: ["Connecting", "info"],
  connected: ["Connected", "success"],
  unavailable: ["Unavailable", "warn"],
  unsupported_version: ["Unsupported Version", "error"],
  token_rejected: ["Token Rejected", "error"],
  collector_in_use: ["Tessil In Use", "warn"],
  waiting_for_tessil: ["Waiting for Tessil", "info"],
};

const COLLECTOR_LABELS: Record<CollectorState, string> = {
  stopped: "Stopped",
  running: "Running",
  stopping: "Stopping",
};

const ROUTING_LABELS: Record<RoutingStatus, string> = {
  idle: "Waiting for Event",
  matched: "Matched",
  waiting: "Waiting for Event",
  mismatch: "Event Mismatch",
};

const WAITING_FOR_EVENT = "Waiting for Event";

function statusPill(status: ConnectionStatus): VElement {
  const [label, tone] = CONNECTION_LABELS[status];
  return pill(label, tone);
}

function leaseFacts(lease: ConnectionLease): VElement {
  const orMissing = (value: string | null) => {
    const shown = value === null ? "" : printable(value, 64);
    return shown.trim() === "" ? "Not Available" : shown;
  };
  return facts([
    ["Tessil Connection ID", h("span", { class: "tessil-data" }, printable(lease.owner_id, 128))],
    ["Tessil Version", orMissing(lease.version)],
    ["Last Contact", orMissing(lease.last_contact_at)],
  ]);
}

function serviceNotice(state: DesktopState): Child {
  switch (state.quenda) {
    case "token_rejected":
      return notice("error", "quenda", "Quenda rejected this token. Enter a current Tessil Token in Connection.");
    case "collector_in_use":
      return notice(
        "warn",
        "quenda-in-use",
        h(
          "p",
          null,
          "Another Tessil is connected with this token. Retrying automatically. Stop that Tessil if this one should connect.",
        ),
        state.connection_lease && leaseFacts(state.connection_lease),
      );
    case "waiting_for_tessil":
      return notice("info", "quenda-waiting", "Waiting for the existing Tessil connection to finish. Retrying automatically.");
    default:
      return null;
  }
}

// Written to the activity log by the start-up's resume when it could not start
// collection; the host's own text follows it.
const RESUME_FAILED = "Tessil could not resume collection: ";

// Why collection did not resume at start-up, while the Tessil is still stopped
// and has not started since: Start can then unlock what the resume could not.
function resumeNotice(state: DesktopState): Child {
  if (state.collector !== "stopped") return null;
  for (let i = state.diagnostics.length - 1; i >= 0; --i) {
    const message = state.diagnostics[i].message;
    if (message === "Tessil started.") return null;
    if (message.startsWith(RESUME_FAILED)) return notice("error", "resume", message);
  }
  return null;
}

function actions(app: App, state: DesktopState): VElement {
  let action: VElement;
  if (state.collector === "stopped" && state.connection !== null) {
    action = button({
      label: "Start Tessil",
      primary: true,
      disabled: app.busy || state.configuration_locked,
      // A start may wait for the person to unlock the desktop keyring.
      pending: app.action === "tessil_start",
      pendingLabel: "Starting Tessil...",
      onClick: () => void app.runAction("tessil_start"),
    });
  } else if (state.collector === "stopped") {
    action = h("a", { class: "ui-btn ui-btn-primary", href: "#connection" }, "Set Up Connection");
  } else {
    action = button({
      label: "Stop Tessil",
      pending: state.collector === "stopping" || app.busy,
      pendingLabel: "Stopping Tessil...",
      onClick: () => void app.runAction("tessil_stop"),
    });
  }
  return h("div", { class: "ui-page-actions" }, action);
}

export function tessilPage(app: App, state: DesktopState): Child[] {
  const target = state.target;
  const range = target ? dateRange(target.event_start_date, target.event_end_date) : null;
  const quendaEvent: Child[] = [target && target.event !== "" ? target.event : WAITING_FOR_EVENT];
  if (range !== null) {
    quendaEvent.push(h("br", null), h("small", { class: "tessil-muted" }, range));
  }
  let timingMode: Child = "Waiting for Quenda";
  if (target) timingMode = target.observe_only ? pill("Observe Only", "info") : "Automatic Timing";

  return [
    pageHeader("Tessil"),
    state.connection === null && notice("info", "no-connection", "Save a Tessil Token and Orbits address to start."),
    serviceNotice(state),
    resumeNotice(state),
    h(
      "div",
      { key: "status", class: "ui-panel ui-stack" },
      sectionHeader("Timing Status"),
      facts([
        ["Current Orbits Event", target && target.source_event !== "" ? target.source_event : WAITING_FOR_EVENT],
        ["Current Quenda Event", quendaEvent],
        ["Event Routing", target ? ROUTING_LABELS[target.routing_status] : "Waiting for Quenda"],
      ]),
      target && target.routing_message !== "" && h("p", { "aria-live": "polite" }, target.routing_message),
      facts([
        ["Quenda", statusPill(state.quenda)],
        ["Orbits", statusPill(state.orbits)],
        ["Timing Mode", timingMode],
        ["Tessil", COLLECTOR_LABELS[state.collector]],
        ["Organization", target ? target.organization : "Unavailable"],
        ["Last Successful Orbits Read", timeValue(state.last_read, formatTime)],
        ["Last Successful Upload", timeValue(state.last_upload, formatTime)],
      ]),
      actions(app, state),
    ),
  ];
}
