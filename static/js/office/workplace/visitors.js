// The agent's visitors: who is online, who came recently, what they wrote
// last and how many of their messages the agent has not seen. One store, and
// the list in the inbox column drawn from it.
import { el, avatar, clear } from '../../lib/dom.js';
import { previewText } from '../../lib/content.js';
import { shortTime, hostOf, learnServerOffset, deviceOf } from './format.js';

export const VISITOR_AVATAR = '/static/images/1.png';

export class VisitorStore {
  constructor() {
    this.map = new Map();
    this.listeners = new Set();
  }

  get(uid) {
    return this.map.get(uid);
  }

  // Adds or changes one visitor; fields left out keep their values.
  upsert(uid, patch) {
    if (!uid) return null;
    const old = this.map.get(uid) || { uid, name: '', avatar: '', last: '', lastAt: 0, online: false, unread: 0, city: '', refer: '', ip: '', recent: false };
    const next = { ...old, ...patch };
    this.map.set(uid, next);
    this.changed();
    return next;
  }

  // A stored visitor row of the API.
  addRecord(record, { recent = false } = {}) {
    learnServerOffset(record.updated_at);
    const at = Date.parse(record.updated_at || '') || 0;
    const old = this.map.get(record.visitor_id);
    return this.upsert(record.visitor_id, {
      name: record.name || old?.name || '',
      avatar: record.avator || old?.avatar || '',
      city: record.city || '',
      refer: record.refer || '',
      ip: record.client_ip || record.source_ip || '',
      record,
      recent: recent || old?.recent || false,
      lastAt: Math.max(old?.lastAt || 0, at),
    });
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed() {
    for (const fn of this.listeners) fn();
  }

  totalUnread() {
    let n = 0;
    for (const v of this.map.values()) n += v.unread;
    return n;
  }

  // The visitors of a tab, newest activity first, filtered by a search text.
  list(tab, search = '') {
    const q = search.trim().toLowerCase();
    return [...this.map.values()]
      .filter((v) => (tab === 'online' ? v.online : v.recent || v.online))
      .filter((v) => !q || [v.name, v.city, v.uid, v.ip, v.refer].some((s) => String(s || '').toLowerCase().includes(q)))
      .sort((a, b) => (b.unread > 0) - (a.unread > 0) || b.lastAt - a.lastAt);
  }
}

// One row of the inbox list.
function row(v, { selected, t, typing }) {
  const preview = typing ? t('typing') : previewText(v.last, { image: t('image'), file: t('file') }) || t('newVisitor');
  const device = deviceOf(v.avatar);
  const meta = [device && t(device), v.city && v.city.replace(/\u200b/g, '').trim(), hostOf(v.refer)].filter(Boolean).join(' · ');
  return el('li', {
    class: `visitor${v.unread ? ' has-unread' : ''}${typing ? ' is-typing' : ''}`,
    attrs: { role: 'option', 'aria-selected': String(selected), tabindex: selected ? '0' : '-1' },
    dataset: { uid: v.uid },
  }, [
    el('span', { class: 'visitor-pic' }, [
      avatar(v.avatar, VISITOR_AVATAR),
      el('span', { class: `presence-dot${v.online ? ' on' : ''}`, attrs: { 'aria-hidden': 'true' } }),
    ]),
    el('span', { class: 'visitor-main' }, [
      el('span', { class: 'visitor-top' }, [
        el('span', { class: 'visitor-name', text: v.name || v.uid }),
        v.lastAt ? el('time', { class: 'visitor-time', text: shortTime(new Date(v.lastAt), t) }) : null,
      ]),
      el('span', { class: 'visitor-last', text: preview }),
      meta ? el('span', { class: 'visitor-meta', text: meta }) : null,
    ]),
    v.unread ? el('span', { class: 'unread-badge', text: v.unread > 99 ? '99+' : String(v.unread), attrs: { 'aria-label': String(v.unread) } }) : null,
  ]);
}

export function renderList(ul, visitors, { selectedUid, t, typingUids }) {
  clear(ul);
  for (const v of visitors) ul.append(row(v, { selected: v.uid === selectedUid, t, typing: typingUids.has(v.uid) }));
}
