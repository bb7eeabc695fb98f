// A small view layer: pages describe the DOM they want as a tree of plain
// objects, and `patch` brings the live DOM to it with the fewest changes: a
// render that describes what is already there changes nothing in the document,
// and one that follows a new snapshot keeps focus, caret and half-typed input.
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
  flatten(children, flat);
  const all = props ?? {};
  const key = typeof all.key === "string" ? all.key : undefined;
  return { tag, props: all, children: flat, key };
}

function flatten(children: Child[], out: VNode[]) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) flatten(child, out);
    else out.push(child);
  }
}

interface Live extends Element {
  tessilHandlers?: Map<string, Handler>;
  // The description the element was last brought to.
  tessilNode?: VElement;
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
    // The attribute follows too (the property may already have set it), and is
    // touched only when it differs: setting it again is still a change of the document.
    if (name !== "value" && el.hasAttribute(name) !== Boolean(value)) {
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
  for (const name in node.props) setProp(el, name, node.props[name], undefined);
  el.tessilNode = node;
  return el;
}

function matches(dom: Node, node: VNode): boolean {
  if (typeof node === "string") return dom.nodeType === Node.TEXT_NODE;
  return (
    dom.nodeType === Node.ELEMENT_NODE &&
    (dom as Element).tagName.toLowerCase() === node.tag &&
    (dom as Live).tessilNode?.key === node.key
  );
}

function update(dom: Node, node: VNode) {
  if (typeof node === "string") {
    // A new text takes a new node. WebKitGTK keeps drawing frames at the
    // display's rate for a good part of a second after the data of a text node
    // changed, but not after the node was replaced; a time shown to the second
    // would otherwise keep the window drawing most of the time.
    if (dom.textContent !== node) dom.parentNode!.replaceChild(document.createTextNode(node), dom);
    return;
  }
  const el = dom as Live;
  const last = el.tessilNode;
  // A description kept from the last render: the element is as it says.
  if (last === node) return;
  const old = last?.props ?? {};
  // Children first: a select's value can only be set once its options exist.
  patchChildren(el, node.children);
  for (const name in old) {
    if (!(name in node.props)) setProp(el, name, undefined, old[name]);
  }
  for (const name in node.props) setProp(el, name, node.props[name], old[name]);
  el.tessilNode = node;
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
      const next = skipKept(dom.nextSibling);
      update(dom, node);
      dom = next;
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
