// The shared design system's pieces as the pages use them.
import { h, type Child, type Handler, type VElement } from "./dom";

export type Tone = "neutral" | "info" | "success" | "warn" | "error";

export function notice(tone: Exclude<Tone, "neutral">, key: string, ...content: Child[]): VElement {
  return h(
    "div",
    { key, class: `ui-notice ui-notice-${tone}`, role: tone === "error" || tone === "warn" ? "alert" : "status" },
    ...content,
  );
}

export function pill(label: string, tone: Tone): VElement {
  return h("span", { class: tone === "neutral" ? "ui-status-pill" : `ui-status-pill ui-status-${tone}` }, label);
}

export function pageHeader(title: string): VElement {
  return h("header", { class: "ui-page-header" }, h("div", { class: "ui-page-header-copy" }, h("h2", null, title)));
}

export function sectionHeader(title: string): VElement {
  return h("h3", { class: "ui-section-header" }, title);
}

export function facts(rows: [string, Child][]): VElement {
  return h(
    "dl",
    { class: "tessil-facts" },
    rows.map(([term, value]) => h("div", null, h("dt", null, term), h("dd", null, value))),
  );
}

export function spinner(size: "tiny" | "small" | "medium" | "large" = "small"): VElement {
  return h("span", { class: `ui-spinner ui-spinner-${size}`, "aria-hidden": "true" });
}

export interface ButtonOptions {
  label: string;
  primary?: boolean;
  disabled?: boolean;
  pending?: boolean;
  pendingLabel?: string;
  type?: "button" | "submit";
  onClick?: Handler;
}

export function button(o: ButtonOptions): VElement {
  const pending = o.pending === true;
  return h(
    "button",
    {
      type: o.type ?? "button",
      class: o.primary ? "ui-btn ui-btn-primary" : "ui-btn",
      disabled: o.disabled === true || pending,
      "aria-busy": pending ? "true" : null,
      onclick: o.onClick,
    },
    pending && spinner("tiny"),
    h("span", { class: pending ? "ui-btn-label ui-btn-label-hidden" : "ui-btn-label" }, o.label),
    pending && h("span", { class: "ui-btn-pending-label" }, o.pendingLabel ?? o.label),
  );
}

export function timeValue(value: string | null, format: (text: string) => string): Child {
  return value === null ? "No data yet" : h("time", { class: "tessil-data", datetime: value }, format(value));
}
