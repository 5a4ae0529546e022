// The message list: rows with picture, name, time and content, date
// separators, consecutive messages of one sender grouped, history put in
// above without moving what the reader sees.
import { el, avatar, pictureBubble } from '../lib/dom.js';
import { parseContent } from '../lib/content.js';

const GROUP_MS = 5 * 60 * 1000;

// "YYYY-MM-DD hh:mm:ss" (the server's form) as a local Date; other values as Date understands them.
export function parseTime(value) {
  if (value instanceof Date) return value;
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)/.exec(String(value || ''));
  if (m) return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? new Date() : d;
}

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const clock = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

// Text with web addresses turned into links; everything else stays text.
function linkified(text) {
  const parts = [];
  const re = /\bhttps?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]}，。！？]/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index > last) parts.push(text.slice(last, m.index));
    parts.push(el('a', { text: m[0], attrs: { href: m[0], target: '_blank', rel: 'noopener noreferrer nofollow' } }));
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

function contentNode(content, t) {
  const c = parseContent(content);
  if (c.kind === 'image') return pictureBubble(c.src, { alt: t('image'), failedText: t('imageFailed') });
  if (c.kind === 'file') {
    return el('div', { class: 'bubble bubble-file' }, [
      el('span', { class: 'file-icon', attrs: { 'aria-hidden': 'true' } }),
      el('span', { class: 'file-name', text: c.name }),
      el('a', { class: 'file-link', text: t('download'), attrs: { href: c.href, download: c.name, target: '_blank', rel: 'noopener' } }),
    ]);
  }
  return el('div', { class: 'bubble' }, linkified(c.text));
}

export class MessageList {
  constructor({ scroller, list, i18n, agentFallback, visitorFallback }) {
    this.scroller = scroller;
    this.list = list;
    this.i18n = i18n;
    this.fallback = { agent: agentFallback, visitor: visitorFallback };
    this.ids = new Set();
  }

  nearBottom() {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight < 80;
  }

  scrollToBottom() {
    this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  // msg: {id?, side: 'agent' | 'visitor', name, avatar, content, time}
  row(msg) {
    const t = this.i18n.t;
    const time = parseTime(msg.time);
    const li = el('li', {
      class: `msg msg-${msg.side}`,
      dataset: { day: dayKey(time), at: String(time.getTime()), who: `${msg.side}:${msg.name || ''}` },
    }, [
      avatar(msg.avatar, this.fallback[msg.side], ''),
      el('div', { class: 'msg-body' }, [
        el('div', { class: 'msg-meta' }, [
          msg.side === 'agent' ? el('span', { class: 'msg-name', text: msg.name || t('title') }) : null,
          el('time', { class: 'msg-time', text: clock(time), attrs: { datetime: time.toISOString() } }),
        ]),
        contentNode(msg.content, t),
        el('div', { class: 'msg-status', attrs: { 'aria-live': 'polite' } }),
      ]),
    ]);
    if (msg.id) {
      li.dataset.id = String(msg.id);
      this.ids.add(String(msg.id));
    }
    return li;
  }

  // Adds one message at the end; returns a handle to mark its delivery.
  append(msg) {
    const stick = this.nearBottom() || msg.side === 'visitor';
    const li = this.row(msg);
    this.list.append(li);
    this.relayout();
    if (stick) this.scrollToBottom();
    return this.handle(li);
  }

  // A line of the server or of the page itself (notices, state changes).
  system(text) {
    const stick = this.nearBottom();
    const time = new Date();
    const li = el('li', { class: 'msg-system', dataset: { day: dayKey(time), at: String(time.getTime()) } }, [el('span', { text })]);
    this.list.append(li);
    this.relayout();
    if (stick) this.scrollToBottom();
  }

  // Older messages (oldest first) above the ones shown; those already shown are skipped.
  prepend(msgs) {
    const fresh = msgs.filter((m) => !m.id || !this.ids.has(String(m.id)));
    if (!fresh.length) return 0;
    const before = this.scroller.scrollHeight - this.scroller.scrollTop;
    const frag = document.createDocumentFragment();
    for (const m of fresh) frag.append(this.row(m));
    this.list.prepend(frag);
    this.relayout();
    this.scroller.scrollTop = this.scroller.scrollHeight - before;
    return fresh.length;
  }

  handle(li) {
    const status = li.querySelector('.msg-status');
    const t = this.i18n.t;
    return {
      node: li,
      set(state, { onRetry, text } = {}) {
        li.dataset.state = state;
        status.replaceChildren();
        if (state === 'failed') {
          status.append(el('span', { text: text || t('sendFailed') }));
          if (onRetry) status.append(el('button', { class: 'link-btn', text: t('retry'), attrs: { type: 'button' }, on: { click: onRetry } }));
        } else if (state === 'notlive') {
          status.append(el('span', { text: t('notLive') }));
        }
      },
      remove() { li.remove(); },
    };
  }

  // Date separators between days, and grouping of a sender's consecutive messages.
  relayout() {
    for (const sep of this.list.querySelectorAll(':scope > .day')) sep.remove();
    let prevDay = '';
    let prev = null;
    const today = dayKey(new Date());
    const yesterday = dayKey(new Date(Date.now() - 86400000));
    for (const li of [...this.list.children]) {
      const day = li.dataset.day;
      if (day !== prevDay) {
        const label = day === today ? this.i18n.t('today') : day === yesterday ? this.i18n.t('yesterday') : day;
        li.before(el('li', { class: 'day', attrs: { 'aria-hidden': 'true' } }, [el('span', { text: label })]));
        prevDay = day;
        prev = null;
      }
      const grouped = prev && li.dataset.who && prev.dataset.who === li.dataset.who && Number(li.dataset.at) - Number(prev.dataset.at) < GROUP_MS;
      li.classList.toggle('msg-cont', !!grouped);
      prev = li;
    }
  }
}
