// The inbox search over the agent's conversations (GET /search): under the
// search field, the messages and visitors that hold every word typed, each
// with the words marked; picking one opens its conversation at that message.
import { $, el, clear } from '../../lib/dom.js';
import { shortTime, parseTime } from './format.js';

const WAIT_MS = 300;

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// `text` as text nodes with each occurrence of a term (in any case) in a
// <mark>; never markup.
export function highlight(text, terms) {
  const words = [...new Set(terms.filter(Boolean))].sort((a, b) => b.length - a.length);
  if (!words.length) return [document.createTextNode(String(text))];
  // With one group, split() puts the matches at the odd places.
  const parts = String(text).split(new RegExp(`(${words.map(escapeRegExp).join('|')})`, 'iu'));
  return parts.map((p, i) => (i % 2 ? el('mark', { text: p }) : document.createTextNode(p))).filter((n) => n.textContent !== '');
}

// Marks the terms inside a node that holds only text (a message bubble).
export function highlightIn(node, terms) {
  if (node.children.length) return;
  node.replaceChildren(...highlight(node.textContent, terms));
}

export class MessageSearch {
  // get(path, query) → the API's answer; onOpen(hit, terms) opens a hit.
  constructor({ input, t, get, onOpen }) {
    this.input = input;
    this.t = t;
    this.get = get;
    this.onOpen = onOpen;
    this.box = $('#search-results');
    this.list = $('#search-hits');
    this.note = $('#search-note');
    this.more = $('#search-more');
    this.timer = null;
    this.asked = 0; // the newest request; older answers are dropped
    this.query = '';
    this.page = 0;
    input.addEventListener('input', () => {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.run(), WAIT_MS);
    });
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      clearTimeout(this.timer);
      this.run();
    });
    this.more.addEventListener('click', () => this.load(this.page + 1));
    this.list.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-index]');
      if (b) this.onOpen(this.hits[Number(b.dataset.index)], this.terms);
    });
  }

  run() {
    const q = this.input.value.trim();
    if (q === this.query && this.page) return;
    this.query = q;
    this.page = 0;
    this.hits = [];
    clear(this.list);
    this.box.hidden = !q;
    if (q) this.load(1);
  }

  async load(page) {
    const asked = ++this.asked;
    this.more.hidden = true;
    this.note.hidden = false;
    this.note.textContent = this.t('loadingText');
    const r = await this.get('/search', { q: this.query, page });
    if (asked !== this.asked) return;
    if (!r.ok || !r.result) {
      this.note.textContent = this.t('searchFailed');
      return;
    }
    this.page = page;
    this.terms = Array.isArray(r.result.terms) ? r.result.terms : [];
    for (const hit of r.result.list || []) {
      this.list.append(el('li', {}, [this.row(hit, this.hits.length)]));
      this.hits.push(hit);
    }
    this.note.hidden = this.hits.length > 0;
    this.note.textContent = this.hits.length ? '' : this.t('searchNone');
    this.more.hidden = !r.result.more;
  }

  row(hit, index) {
    const at = hit.time ? parseTime(hit.time) : null;
    const visitor = hit.kind === 'visitor';
    return el('button', { class: `search-hit${visitor ? ' is-visitor' : ''}`, attrs: { type: 'button' }, dataset: { index, kind: hit.kind, uid: hit.visitor_id, messageId: hit.message_id } }, [
      el('span', { class: 'search-hit-top' }, [
        el('span', { class: 'search-hit-name' }, visitor ? highlight(hit.visitor_name || hit.visitor_id, this.terms) : [hit.visitor_name || hit.visitor_id]),
        at && !visitor ? el('time', { class: 'search-hit-time', text: shortTime(at, this.t) }) : null,
      ]),
      el('span', { class: 'search-hit-text' }, visitor ? [`${this.t('fieldId')}: `, ...highlight(hit.visitor_id, this.terms)] : highlight(hit.snippet, this.terms)),
    ]);
  }
}
