// The open conversation: the agent's own messages on the right, the visitor's
// on the left, a day line where the date changes, and pictures and files of
// our own upload paths shown as such. Everything else is text.
import { el, avatar, clear, pictureBubble } from '../../lib/dom.js';
import { parseContent } from '../../lib/content.js';
import { parseTime, clock, dayLabel, sameDay, fullTime } from './format.js';
import { VISITOR_AVATAR } from './visitors.js';

export const AGENT_AVATAR = '/static/images/4.jpg';

function body(content, t) {
  const c = parseContent(content);
  if (c.kind === 'image') return pictureBubble(c.src, { alt: t('image'), failedText: t('imageFailed') });
  if (c.kind === 'file') {
    return el('div', { class: 'bubble bubble-file' }, [
      el('span', { class: 'file-name', text: c.name }),
      el('a', { class: 'file-link', text: t('download'), attrs: { href: c.href, download: c.name, rel: 'noopener' } }),
    ]);
  }
  return el('div', { class: 'bubble', text: c.text });
}

export class Conversation {
  constructor(root, t) {
    this.root = root;
    this.t = t;
    this.lastAt = null;
  }

  reset() {
    clear(this.root);
    this.lastAt = null;
  }

  nearBottom() {
    const r = this.root;
    return r.scrollHeight - r.scrollTop - r.clientHeight < 120;
  }

  scrollDown() {
    this.root.scrollTop = this.root.scrollHeight;
  }

  empty() {
    this.root.append(el('p', { class: 'messages-empty', text: this.t('historyEmpty') }));
  }

  // {mine, content, time (Date or server text), name, avatar, pending}
  add(m) {
    const stick = this.nearBottom();
    this.root.querySelector('.messages-empty')?.remove();
    const at = m.time instanceof Date ? m.time : parseTime(m.time);
    if (!this.lastAt || !sameDay(this.lastAt, at)) {
      this.root.append(el('p', { class: 'day-line' }, [el('span', { text: dayLabel(at, this.t) })]));
    }
    this.lastAt = at;
    const side = m.mine ? 'mine' : 'theirs';
    const node = el('div', { class: `msg msg-${side}${m.pending ? ' is-pending' : ''}` }, [
      avatar(m.avatar, m.mine ? AGENT_AVATAR : VISITOR_AVATAR, ''),
      el('div', { class: 'msg-body' }, [
        el('p', { class: 'msg-meta' }, [
          el('span', { class: 'msg-name', text: m.name || '' }),
          el('time', { class: 'msg-time', text: clock(at), attrs: { datetime: at.toISOString(), title: fullTime(at) } }),
        ]),
        body(m.content, this.t),
      ]),
    ]);
    this.root.append(node);
    if (stick || m.mine) this.scrollDown();
    // Pictures change the height when they load.
    for (const img of node.querySelectorAll('img.msg-image')) img.addEventListener('load', () => { if (stick || m.mine) this.scrollDown(); }, { once: true });
    return node;
  }
}
