// Pairing with Quenda and the way to Orbits. The fields start from the snapshot
// when the page opens and are then the operator's alone: later polls never
// overwrite what is being typed.
import { h, type Child, type VElement } from "../dom";
import type { App } from "../app";
import { callHost } from "../host";
import {
  readAdapters,
  readCandidates,
  readNull,
  type DesktopState,
  type NetworkAdapter,
  type OrbitsCandidate,
} from "../read";
import { button, notice, pageHeader, sectionHeader } from "../components";

declare const __TESSIL_SERVICE_ORIGIN__: string;

/** The service origin this build pairs with; the host accepts no other. */
export const SERVICE_ORIGIN = __TESSIL_SERVICE_ORIGIN__;

export const DEFAULT_ORBITS_PORT = "51738";

const BAD_PORT = "Enter a port from 1 to 65535.";

/** The port as typed: an optional "+" and decimal digits, at most 65535. */
export function readPort(text: string): number | null {
  if (!/^\+?[0-9]+$/.test(text)) return null;
  const value = Number(text.replace(/^\+/, ""));
  return value <= 65535 ? value : null;
}

export function adapterLabel(adapter: NetworkAdapter): string {
  return `${adapter.name} \u00b7 ${adapter.address}/${adapter.prefix_len}`;
}

interface FieldOptions {
  id: string;
  label: string;
  hint?: string;
  control: VElement;
}

function field(o: FieldOptions): VElement {
  const hintId = `${o.id}-hint`;
  if (o.hint) o.control.props["aria-describedby"] = hintId;
  return h(
    "div",
    { class: "ui-field" },
    h("label", { class: "ui-field-label", for: o.id }, o.label),
    o.control,
    o.hint && h("p", { id: hintId, class: "ui-field-hint" }, o.hint),
  );
}

export class ConnectionPage {
  private token = "";
  /** The token field as last typed into; wiped after a save even once it has left the page. */
  private tokenField: HTMLInputElement | undefined;
  private host: string;
  private port: string;
  private adapter: string;
  private adapters: NetworkAdapter[] | undefined;
  private candidates: OrbitsCandidate[] | undefined;
  private discovering = false;
  // A save may wait for the person to unlock the desktop keyring.
  private saving = false;
  private pageMessage: string | undefined;

  constructor(
    private readonly app: App,
    state: DesktopState,
  ) {
    const saved = state.connection;
    this.host = saved?.host ?? "";
    this.port = saved ? String(saved.port) : DEFAULT_ORBITS_PORT;
    this.adapter = saved?.adapter ?? "";
    void this.loadAdapters();
  }

  private async loadAdapters() {
    const outcome = await callHost("tessil_network_adapters", {}, readAdapters);
    if (!this.app.isOpen(this)) return;
    if (outcome.ok) this.adapters = outcome.value;
    else this.pageMessage = outcome.error;
    this.app.render();
  }

  private discoverable(): boolean {
    return this.adapters?.some((a) => a.address === this.adapter && a.supports_discovery) ?? false;
  }

  private async discover() {
    if (this.adapter === "" || this.discovering) return;
    this.pageMessage = undefined;
    this.candidates = undefined;
    this.discovering = true;
    this.app.render();
    const outcome = await callHost("tessil_discover_orbits", { adapter: this.adapter }, readCandidates);
    this.discovering = false;
    if (this.app.isOpen(this)) {
      if (outcome.ok) this.candidates = outcome.value;
      else this.pageMessage = outcome.error;
    }
    this.app.render();
  }

  private use(candidate: OrbitsCandidate) {
    this.host = candidate.host;
    this.port = String(candidate.port);
    this.candidates = undefined;
    this.app.render();
  }

  private async save(event: Event) {
    event.preventDefault();
    const app = this.app;
    const port = readPort(this.port);
    if (port === null) {
      app.message = BAD_PORT;
      app.render();
      return;
    }
    if (app.busy) return;
    app.busy = true;
    this.saving = true;
    app.message = undefined;
    app.render();
    const request = {
      connection: {
        server: SERVICE_ORIGIN,
        host: this.host,
        port,
        adapter: this.adapter === "" ? null : this.adapter,
      },
      token: this.token.trim() === "" ? null : this.token,
    };
    const outcome = await callHost("tessil_save_connection", { request }, readNull);
    if (outcome.ok) {
      // Saved: the page lets go of the token at once, its field included.
      this.token = "";
      if (this.tokenField) this.tokenField.value = "";
      await app.refresh();
      app.navigate("#tessil");
    } else {
      app.message = outcome.error;
    }
    this.saving = false;
    app.busy = false;
    app.render();
  }

  private adapterOptions(): VElement[] {
    const options = [h("option", { value: "", selected: this.adapter === "" }, "Automatic route")];
    const listed = this.adapters;
    if (listed && this.adapter !== "" && !listed.some((a) => a.address === this.adapter)) {
      options.push(h("option", { value: this.adapter, selected: true }, `${this.adapter} (unavailable)`));
    }
    for (const adapter of listed ?? []) {
      options.push(
        h("option", { value: adapter.address, selected: adapter.address === this.adapter }, adapterLabel(adapter)),
      );
    }
    return options;
  }

  private discoveryResult(): Child {
    const candidates = this.candidates;
    if (candidates === undefined) return null;
    if (candidates.length === 0) {
      return notice("info", "no-reply", "No Orbits reply on this adapter. Enter the address and port below.");
    }
    return h(
      "ul",
      { key: "candidates", class: "tessil-candidates", "aria-label": "Discovered Orbits addresses" },
      candidates.map((candidate) =>
        h(
          "li",
          null,
          h(
            "span",
            null,
            h("strong", null, candidate.name),
            " ",
            h("span", { class: "tessil-data" }, `${candidate.host}:${candidate.port}`),
            candidate.version !== "" && [" ", h("small", null, candidate.version)],
          ),
          button({ label: "Use Address", onClick: () => this.use(candidate) }),
        ),
      ),
    );
  }

  view(state: DesktopState): Child[] {
    const app = this.app;
    const tokenSaved = state.connection !== null;
    const input = (
      id: string,
      value: string,
      set: (text: string, field: HTMLInputElement) => void,
      extra: Record<string, string | boolean>,
    ) =>
      h("input", {
        id,
        name: id,
        value,
        oninput: (event: Event) => {
          const field = event.target as HTMLInputElement;
          set(field.value, field);
        },
        ...extra,
      });

    return [
      pageHeader("Connection"),
      state.settings_error !== null && notice("error", "settings-error", state.settings_error),
      state.configuration_locked &&
        notice("info", "locked", "Stop the Tessil or wait for the current action before changing the connection."),
      h(
        "div",
        { key: "form-panel", class: "ui-panel" },
        h(
          "form",
          { class: "ui-stack ui-stack-relaxed", onsubmit: (event: Event) => void this.save(event) },
          h(
            "fieldset",
            { class: "tessil-fields ui-stack ui-stack-standard" },
            sectionHeader("Quenda"),
            field({
              id: "token",
              label: "Tessil Token",
              hint: tokenSaved ? "Leave blank to keep the saved token." : "Paste the token created on the Quenda website.",
              control: input(
                "token",
                this.token,
                (t, field) => {
                  this.token = t;
                  this.tokenField = field;
                },
                {
                  type: "password",
                  autocomplete: "off",
                  spellcheck: "false",
                  placeholder: tokenSaved ? "Token saved" : false,
                  required: !tokenSaved,
                },
              ),
            }),
          ),
          h(
            "fieldset",
            { class: "tessil-fields ui-stack ui-stack-standard" },
            sectionHeader("Orbits"),
            h(
              "div",
              { class: "tessil-fields-row tessil-discovery-controls" },
              field({
                id: "adapter",
                label: "Network Adapter",
                control: h(
                  "select",
                  {
                    id: "adapter",
                    name: "adapter",
                    onchange: (event: Event) => {
                      this.adapter = (event.target as HTMLSelectElement).value;
                      app.render();
                    },
                  },
                  this.adapterOptions(),
                ),
              }),
              button({
                label: "Discover Orbits",
                disabled: !this.discoverable(),
                pending: this.discovering,
                pendingLabel: "Discovering Orbits...",
                onClick: () => void this.discover(),
              }),
            ),
            this.pageMessage !== undefined && notice("warn", "page-message", this.pageMessage),
            this.discoveryResult(),
            h(
              "div",
              { class: "tessil-fields-row tessil-endpoint" },
              field({
                id: "host",
                label: "Orbits Host",
                control: input("host", this.host, (t) => (this.host = t), {
                  required: true,
                  autocomplete: "off",
                  spellcheck: "false",
                  maxlength: "253",
                }),
              }),
              field({
                id: "port",
                label: "Port",
                control: input("port", this.port, (t) => (this.port = t), {
                  type: "number",
                  required: true,
                  min: "1",
                  max: "65535",
                }),
              }),
            ),
          ),
          h(
            "div",
            { class: "ui-page-actions" },
            button({
              label: "Save Connection",
              primary: true,
              type: "submit",
              disabled: app.busy || state.configuration_locked || this.discovering,
              pending: this.saving,
              pendingLabel: "Saving Connection...",
            }),
          ),
        ),
      ),
    ];
  }
}
