// A small view layer: pages describe the DOM they want as a tree of plain
// objects, and `patch` brings the live DOM to it with the fewest changes, so the
// once-a-second re-render keeps focus, caret and half-typed input intact.
//
// Every text goes into the document as a text node and every attribute through
// setAttribute; nothing is ever parsed as markup.

export type Handler = (event: Event) => void;

export interface Props {
  [name: string]: string | number | boolean | null | undefined | Handler;
}

export interface VElement {
  tag: string;
  props: Props;
  children: VNode[];
  key?: string;
}

export type VNode = VElement | string;

export type Child = VNode | null | undefined | false | Child[];

// Properties that must be set on the element itself, not as attributes, to
// reflect what the user sees.
const LIVE_PROPERTIES = new Set(["value", "checked", "selected", "disabled"]);

export function h(tag: string, props: Props | null, ...children: Child[]): VElement {
  const flat: VNode[] = [];
  const add = (child: Child) => {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) child.forEach(add);
    else flat.push(child);
  };
  children.forEach(add);
  const all = props ?? {};
  const key = typeof all.key === "string" ? all.key : undefined;
  return { tag, props: all, children: flat, key };
}

interface Live extends Element {
  tessilHandlers?: Map<string, Handler>;
  tessilProps?: Props;
  tessilKey?: string;
}

function setProp(el: Live, name: string, value: Props[string], old: Props[string]) {
  if (name === "key") return;
  if (name.startsWith("on")) {
    const type = name.slice(2).toLowerCase();
    el.tessilHandlers ??= new Map();
    if (typeof value === "function") {
      if (!el.tessilHandlers.has(type)) {
        el.addEventListener(type, (event) => el.tessilHandlers?.get(type)?.(event));
      }
      el.tessilHandlers.set(type, value);
    } else {
      el.tessilHandlers.delete(type);
    }
    return;
  }
  if (LIVE_PROPERTIES.has(name)) {
    const target = el as unknown as Record<string, unknown>;
    if (name === "value") {
      const text = value === null || value === undefined ? "" : String(value);
      if (target.value !== text) target.value = text;
    } else if (target[name] !== Boolean(value)) {
      target[name] = Boolean(value);
    }
    if (name !== "value") {
      if (value) el.setAttribute(name, "");
      else el.removeAttribute(name);
    }
    return;
  }
  if (value === old) return;
  if (value === null || value === undefined || value === false) el.removeAttribute(name);
  else if (value === true) el.setAttribute(name, "");
  else el.setAttribute(name, String(value));
}

function create(node: VNode): Node {
  if (typeof node === "string") return document.createTextNode(node);
  const el = document.createElement(node.tag) as Live;
  patchChildren(el, node.children);
  for (const [name, value] of Object.entries(node.props)) setProp(el, name, value, undefined);
  el.tessilProps = node.props;
  el.tessilKey = node.key;
  return el;
}

function matches(dom: Node, node: VNode): boolean {
  if (typeof node === "string") return dom.nodeType === Node.TEXT_NODE;
  return (
    dom.nodeType === Node.ELEMENT_NODE &&
    (dom as Element).tagName.toLowerCase() === node.tag &&
    (dom as Live).tessilKey === node.key
  );
}

function update(dom: Node, node: VNode) {
  if (typeof node === "string") {
    if (dom.textContent !== node) dom.textContent = node;
    return;
  }
  const el = dom as Live;
  const old = el.tessilProps ?? {};
  // Children first: a select's value can only be set once its options exist.
  patchChildren(el, node.children);
  for (const name of Object.keys(old)) {
    if (!(name in node.props)) setProp(el, name, undefined, old[name]);
  }
  for (const [name, value] of Object.entries(node.props)) setProp(el, name, value, old[name]);
  el.tessilProps = node.props;
}

/** Makes the children of `parent` match `nodes`, reusing what still fits. */
export function patchChildren(parent: Node, nodes: VNode[]) {
  let dom = skipKept(parent.firstChild);
  nodes.forEach((node, index) => {
    if (dom && !matches(dom, node)) {
      // A block that vanished: drop it, so that what follows is reused.
      const later = laterMatch(dom, node);
      if (later) {
        while (dom !== later) {
          const next = skipKept(dom!.nextSibling);
          parent.removeChild(dom!);
          dom = next;
        }
      }
    }
    if (dom && matches(dom, node)) {
      update(dom, node);
      dom = skipKept(dom.nextSibling);
      return;
    }
    const fresh = create(node);
    parent.insertBefore(fresh, dom);
    // A block that appeared: keep the current node for the nodes after it.
    if (dom && !nodes.slice(index + 1).some((rest) => matches(dom!, rest))) {
      const next = skipKept(dom.nextSibling);
      parent.removeChild(dom);
      dom = next;
    }
  });
  while (dom) {
    const next = skipKept(dom.nextSibling);
    parent.removeChild(dom);
    dom = next;
  }
}

function laterMatch(dom: Node, node: VNode): Node | null {
  if (typeof node === "string" || node.key === undefined) return null;
  for (let later = skipKept(dom.nextSibling); later; later = skipKept(later.nextSibling)) {
    if (matches(later, node)) return later;
  }
  return null;
}

// Nodes the view layer did not make (the page's noscript paragraph) stay put.
function skipKept(dom: Node | null): Node | null {
  while (dom && dom.nodeType === Node.ELEMENT_NODE && (dom as Element).tagName === "NOSCRIPT") {
    dom = dom.nextSibling;
  }
  return dom;
}
