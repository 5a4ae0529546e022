// Element helpers. Data from visitors, agents and the server only ever enters
// the page as text: nothing here sets innerHTML.

// el('div', {class: 'row', text: 'hi', attrs: {title: 'x'}, on: {click: fn}}, [children])
// Children may be nodes, texts (added as text nodes), or null/false (skipped).
export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  const { class: className, text, attrs, on, dataset, style } = props;
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : String(v));
  if (dataset) for (const [k, v] of Object.entries(dataset)) node.dataset[k] = String(v);
  if (style) for (const [k, v] of Object.entries(style)) node.style.setProperty(k, String(v));
  if (on) for (const [k, fn] of Object.entries(on)) node.addEventListener(k, fn);
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

export function clear(node) {
  node.replaceChildren();
  return node;
}

export function show(node, visible = true) {
  node.hidden = !visible;
  return node;
}

// An address that may be used as a picture: a path on this site ("/x", not
// "//host") or an https address. Anything else gives `fallback`.
export function safeImageSrc(src, fallback) {
  if (typeof src !== 'string') return fallback;
  const s = src.trim();
  if (/^\/(?!\/)[^\\\s]*$/.test(s)) return s;
  try {
    const u = new URL(s);
    if (u.protocol === 'https:' && !u.username && !u.password) return u.href;
  } catch {
    // not an absolute address
  }
  return fallback;
}

// An <img> that shows `fallback` when the address is unsafe or fails to load.
export function avatar(src, fallback, alt = '') {
  const img = el('img', { class: 'avatar', attrs: { src: safeImageSrc(src, fallback), alt, loading: 'lazy', referrerpolicy: 'no-referrer' } });
  img.addEventListener('error', () => {
    if (img.getAttribute('src') !== fallback) img.setAttribute('src', fallback);
  }, { once: true });
  return img;
}

// A short-lived message at the bottom of `root`.
export function toast(text, { root = document.body, ms = 3200, kind = 'info' } = {}) {
  let box = root.querySelector(':scope > .toasts');
  if (!box) {
    box = el('div', { class: 'toasts', attrs: { role: 'status', 'aria-live': 'polite' } });
    root.append(box);
  }
  const item = el('div', { class: `toast toast-${kind}`, text });
  box.append(item);
  setTimeout(() => item.remove(), ms);
  return item;
}

// A picture message: a link around the picture whose box says what is going
// on. data-state is "loading" (a neutral box of fixed shape, the picture
// drawn invisibly inside it so that lazy loading still starts), "loaded" (the
// picture at its own size) or "failed" (`failedText` instead of a broken image).
export function pictureBubble(src, { alt, failedText }) {
  const img = el('img', { class: 'msg-image', attrs: { src, alt, loading: 'lazy' } });
  const link = el('a', { class: 'bubble bubble-media', dataset: { state: 'loading' }, attrs: { href: src, target: '_blank', rel: 'noopener', 'aria-busy': 'true' } }, [img]);
  const settle = (state) => {
    link.dataset.state = state;
    link.removeAttribute('aria-busy');
  };
  img.addEventListener('load', () => settle('loaded'), { once: true });
  img.addEventListener('error', () => {
    img.remove();
    link.append(el('span', { class: 'media-failed', text: failedText }));
    settle('failed');
  }, { once: true });
  return link;
}
