// The agent's workplace: the inbox of visitors, the open conversation, the
// visitor's details, and the live pushes of /ws_kefu that keep them current.
import { $, $$, el, avatar, clear, toast as pageToast, safeImageSrc } from '../../lib/dom.js';
import { previewText } from '../../lib/content.js';
import { Socket } from '../../lib/socket.js';
import * as session from '../session.js';
import { pageI18n } from '../page.js';
import { VisitorStore, renderList, VISITOR_AVATAR } from './visitors.js';
import { Conversation, AGENT_AVATAR } from './conversation.js';
import { Composer } from './composer.js';
import { Alerts } from './alerts.js';
import { MessageSearch, highlightIn } from './search.js';
import { parseTime, fullTime, decodeExtra, deviceOf } from './format.js';

const RECENT_PAGE_SIZE = 20;
const TYPING_MS = 4000;

const state = {
  me: null,
  selected: '',
  tab: 'online',
  recentPage: 0,
  recentCount: 0,
  typing: new Map(), // visitor id → timer
  echoes: new Map(), // visitor id → messages sent, until both their echo and their answer came
  announced: new Map(), // visitor name → when it was announced
  replaced: false,
};

const store = new VisitorStore();
let i18n;
let t = (k) => k;
let conversation;
let alerts;
let socket;

// The workplace's notes appear under the header of the pane on screen, and
// that pane makes room for them (see keepRoomForToasts).
const toast = (text, opts = {}) => pageToast(text, { ...opts, root: $('#workplace') });

// While notes show, the conversation (and on a phone the inbox) moves its
// content below them, so that they cover neither the day line nor a message;
// a conversation read at its end stays at its end.
function keepRoomForToasts() {
  const box = $('#workplace > .toasts');
  new ResizeObserver(() => {
    const h = box.getBoundingClientRect().height;
    const atEnd = conversation.nearBottom();
    $('#workplace').style.setProperty('--toast-room', `${h ? Math.ceil(h) + 8 : 0}px`);
    $('#workplace').classList.toggle('has-toasts', h > 0);
    if (atEnd) conversation.scrollDown();
  }).observe(box);
}

// ---- the inbox ----

let drawPending = false;
function draw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    const visitors = store.list(state.tab, $('#search').value);
    renderList($('#visitor-list'), visitors, { selectedUid: state.selected, t, typingUids: new Set(state.typing.keys()) });
    const empty = $('#list-empty');
    empty.hidden = visitors.length > 0;
    if (!visitors.length) empty.textContent = t($('#search').value.trim() ? 'noMatch' : state.tab === 'online' ? 'noOnline' : 'noRecent');
    $('#count-online').textContent = String(store.list('online').length);
    $('#more-btn').hidden = !(state.tab === 'recent' && state.recentPage * RECENT_PAGE_SIZE < state.recentCount);
    const unread = store.totalUnread();
    if (window.parent !== window) window.parent.postMessage({ source: 'tarvo-office', type: 'unread', count: unread }, location.origin);
    if (state.selected) drawHead();
  });
}

function setTab(tab) {
  state.tab = tab;
  for (const b of $$('.tab')) b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  if (tab === 'recent' && state.recentPage === 0) loadRecent();
  draw();
}

async function loadOnline() {
  const r = await session.get('/visitors_kefu_online');
  if (!r.ok || !Array.isArray(r.result)) return;
  const online = new Set();
  for (const v of r.result) {
    online.add(v.uid);
    const old = store.get(v.uid);
    store.upsert(v.uid, { name: v.username, avatar: v.avator, last: old?.last || (v.last_message === 'new visitor' ? '' : v.last_message), online: true, lastAt: old?.lastAt || Date.now() });
  }
  for (const v of store.map.values()) if (v.online && !online.has(v.uid)) store.upsert(v.uid, { online: false });
}

// Messages from the agent's visitors that it has not opened yet, all counted
// in one request; the inbox shows those of the visitors it lists.
async function countAllUnread() {
  const r = await session.get('/2/unread_counts');
  if (!r.ok || !r.result || typeof r.result !== 'object') return;
  for (const [uid, count] of Object.entries(r.result)) {
    const v = store.get(uid);
    const unread = Number(count) || 0;
    if (v && uid !== state.selected && unread > v.unread) store.upsert(uid, { unread });
  }
}

async function loadRecent() {
  const r = await session.get('/visitors', { page: state.recentPage + 1, pagesize: RECENT_PAGE_SIZE });
  if (!r.ok || !r.result) return;
  state.recentPage += 1;
  state.recentCount = Number(r.result.count) || 0;
  for (const record of r.result.list || []) store.addRecord(record, { recent: true });
}

// ---- the open conversation ----

function drawHead() {
  const v = store.get(state.selected);
  if (!v) return;
  $('#conv-name').textContent = v.name || v.uid;
  $('#conv-avatar').src = safeImageSrc(v.avatar, VISITOR_AVATAR);
  $('#conv-presence').classList.toggle('on', v.online);
  $('#conv-status').textContent = t(v.online ? 'visitorOnline' : 'visitorOffline');
  $('#conv-city').textContent = (v.city || '').replace(/\u200b/g, '').trim();
  $('#offline-note').hidden = v.online;
  const typing = state.typing.has(v.uid);
  $('#typing').hidden = !typing;
  $('#typing-text').textContent = typing ? `${v.name || ''} ${t('typing')}` : '';
}

function drawDetails() {
  const v = store.get(state.selected);
  const list = clear($('#details-list'));
  $('#details-empty').hidden = Boolean(v);
  $('#details-card').hidden = !v;
  if (!v) return;
  $('#details-name').textContent = v.name || v.uid;
  $('#details-avatar').src = safeImageSrc(v.avatar, VISITOR_AVATAR);
  const rec = v.record || {};
  const time = (s) => (s && !s.startsWith('0001-') ? fullTime(new Date(s)) : '');
  const rows = [
    ['fieldId', v.uid],
    ['fieldStatus', t(v.online ? 'visitorOnline' : 'visitorOffline')],
    ['fieldDevice', deviceOf(v.avatar) && t(deviceOf(v.avatar))],
    ['fieldCity', (v.city || rec.city || '').replace(/\u200b/g, '').trim()],
    ['fieldIp', rec.client_ip || v.ip],
    ['fieldRefer', rec.refer || v.refer],
    ['fieldFirst', time(rec.created_at)],
    ['fieldLast', time(rec.updated_at)],
    ['fieldAgent', rec.to_id],
    ['fieldExtra', decodeExtra(rec.extra)],
  ];
  for (const [key, value] of rows) {
    if (!value) continue;
    list.append(el('dt', { text: t(key) }), el('dd', { text: value, class: key === 'fieldRefer' || key === 'fieldExtra' ? 'wrap' : '' }));
  }
}

async function loadDetails(uid) {
  const r = await session.get('/visitor', { visitorId: uid });
  if (r.ok && r.result?.visitor_id === uid) {
    store.addRecord(r.result);
    if (state.selected === uid) drawDetails();
  }
}

// `at`: the place of a search hit's message in the conversation (from 0),
// shown with the `terms` marked instead of the conversation's end.
async function select(uid, { at = -1, terms = [] } = {}) {
  const v = store.get(uid);
  if (!v) return;
  state.selected = uid;
  $('#conv-empty').hidden = true;
  $('#conv').hidden = false;
  $('#workplace').dataset.pane = 'conv';
  store.upsert(uid, { unread: 0 });
  drawHead();
  drawDetails();
  conversation.reset();
  // The visitor's record comes first: its times tell how to read those of the messages.
  const [r] = await Promise.all([session.get('/messages', { visitorId: uid }), loadDetails(uid)]);
  if (state.selected !== uid) return;
  const lines = r.ok && Array.isArray(r.result) ? r.result : [];
  if (!lines.length) conversation.empty();
  const nodes = lines.map((m) => {
    const mine = m.mes_type === 'kefu';
    return conversation.add({ mine, content: m.content, time: m.time, name: mine ? m.kefu_name : m.visitor_name, avatar: mine ? m.kefu_avator : m.visitor_avator });
  });
  if (lines.length) {
    const last = lines[lines.length - 1];
    store.upsert(uid, { last: last.content, lastAt: Math.max(store.get(uid).lastAt, parseTime(last.time).getTime()) });
  }
  const hit = nodes[at];
  if (hit) {
    hit.classList.add('is-hit');
    const bubble = hit.querySelector('.bubble');
    if (bubble) highlightIn(bubble, terms);
    hit.scrollIntoView({ block: 'center' });
    return;
  }
  conversation.scrollDown();
  if (window.matchMedia('(min-width: 761px)').matches) $('#input').focus();
}

// A search hit of a visitor the inbox may not list yet (an old conversation).
function openHit(hit, terms) {
  if (!store.get(hit.visitor_id)) store.upsert(hit.visitor_id, { name: hit.visitor_name, avatar: hit.avator, recent: true });
  select(hit.visitor_id, { at: hit.kind === 'message' ? hit.position : -1, terms });
}

function closeConversation() {
  $('#workplace').dataset.pane = 'list';
}

// A sent message shows once: when its echo comes over the WebSocket or when
// the send is answered, whichever is first (the echo is pushed before the answer).
function showMine(uid, entry, time = new Date()) {
  if (entry.shown) return;
  entry.shown = true;
  if (uid === state.selected) conversation.add({ mine: true, content: entry.content, time, name: state.me?.nickname, avatar: state.me?.avator });
}

function settle(uid, entry) {
  if (!entry.answered || !entry.echoed) return;
  const list = state.echoes.get(uid) || [];
  list.splice(list.indexOf(entry), 1);
}

async function send(content) {
  const uid = state.selected;
  if (!uid) return false;
  const entry = { content, shown: false, echoed: false, answered: false };
  if (!state.echoes.has(uid)) state.echoes.set(uid, []);
  state.echoes.get(uid).push(entry);
  // The server takes one message per address every two seconds: a quick
  // second message waits for its turn instead of being refused.
  let r;
  for (let attempt = 0; attempt < 3; attempt++) {
    r = await session.post('/kefu/message', { to_id: uid, content, type: 'kefu' });
    if (r.ok || !r.msg.endsWith('发送频率过快')) break;
    await new Promise((resolve) => setTimeout(resolve, 1100));
  }
  entry.answered = true;
  if (!r.ok) {
    entry.echoed = true;
    settle(uid, entry);
    const msg = r.msg.endsWith('发送频率过快') ? t('tooFast') : r.msg || r.error;
    toast(t('sendFailed', { msg }), { kind: 'error' });
    return false;
  }
  showMine(uid, entry);
  settle(uid, entry);
  store.upsert(uid, { last: content, lastAt: Date.now() });
  return true;
}

// ---- pushes ----

// A login brings both a "notice" and a "userOnline" for the same visitor, in
// either order: the visitor is announced once.
function announce(name, avatarSrc, uid) {
  const now = Date.now();
  for (const [key, at] of state.announced) if (now - at > 10000) state.announced.delete(key);
  if (state.announced.has(name)) return;
  state.announced.set(name, now);
  toast(t('arrived', { name }));
  alerts.notify({ title: t('arrived', { name }), body: '', icon: safeImageSrc(avatarSrc, VISITOR_AVATAR), tag: `visitor-${uid || name}`, onClick: () => uid && select(uid) });
}

function onUserOnline(d) {
  const uid = d?.uid;
  if (!uid) return;
  const old = store.get(uid);
  const last = d.last_message === 'new visitor' ? '' : d.last_message;
  store.upsert(uid, { name: d.username || old?.name || '', avatar: d.avator || old?.avatar || '', last: old?.last || last || '', online: true, lastAt: Date.now() });
  if (!old?.online) announce(d.username || uid, d.avator, uid);
  if (uid === state.selected) loadDetails(uid);
}

function onUserOffline(d) {
  if (!d?.uid) return;
  stopTyping(d.uid);
  store.upsert(d.uid, { online: false });
}

function onMessage(d) {
  if (!d || typeof d.content !== 'string') return;
  // Our own message comes back with the visitor id as both id and to_id.
  if (d.id === d.to_id) {
    const uid = d.to_id;
    const entry = (state.echoes.get(uid) || []).find((e) => !e.echoed && e.content === d.content);
    if (entry) {
      entry.echoed = true;
      showMine(uid, entry, parseTime(d.time));
      settle(uid, entry);
      return;
    }
    // Sent from another place (an automatic reply): show it too.
    if (uid === state.selected) conversation.add({ mine: true, content: d.content, time: parseTime(d.time), name: d.name, avatar: d.avator });
    store.upsert(uid, { last: d.content, lastAt: Date.now() });
    return;
  }
  const uid = d.id;
  stopTyping(uid);
  const old = store.get(uid);
  const open = uid === state.selected;
  store.upsert(uid, { name: d.name || old?.name || '', avatar: d.avator || old?.avatar || '', last: d.content, lastAt: Date.now(), online: true, unread: open && alerts.visible() ? 0 : (old?.unread || 0) + 1 });
  if (open) {
    conversation.add({ mine: false, content: d.content, time: parseTime(d.time), name: d.name, avatar: d.avator });
    if (alerts.visible()) markRead(uid);
  }
  if (!open || !alerts.visible()) {
    const text = previewText(d.content, { image: t('image'), file: t('file') });
    alerts.notify({ title: d.name || uid, body: text, icon: safeImageSrc(d.avator, VISITOR_AVATAR), tag: `msg-${uid}`, onClick: () => select(uid) });
  }
}

// A message read as it arrived is read on the server too, so that it does not
// count as unread after a reload. Reading the conversation marks it; a burst
// of messages costs one read.
let markTimer = null;
function markRead(uid) {
  clearTimeout(markTimer);
  markTimer = setTimeout(() => session.get('/message_status', { visitorId: uid }), 1500);
}

function stopTyping(uid) {
  const timer = state.typing.get(uid);
  if (timer === undefined) return;
  clearTimeout(timer);
  state.typing.delete(uid);
  draw();
}

function onTyping(d) {
  const uid = d?.from;
  if (!uid || !store.get(uid)) return;
  clearTimeout(state.typing.get(uid));
  state.typing.set(uid, setTimeout(() => stopTyping(uid), TYPING_MS));
  draw();
}

// The arrival notice of a visitor's login.
function onNotice(d) {
  if (d && typeof d === 'object' && typeof d.username === 'string') announce(d.username, d.avator, '');
}

function setConn(s) {
  const box = $('#conn');
  const shown = state.replaced ? 'replaced' : s;
  box.dataset.state = shown;
  $('#conn-text').textContent = t({ open: 'connOpen', connecting: 'connConnecting', waiting: 'connWaiting', stopped: 'connStopped', replaced: 'connStopped' }[shown]);
  $('#conn-banner').hidden = !state.replaced;
}

function connect() {
  socket = new Socket({
    url: () => `/ws_kefu?quorel-token=${encodeURIComponent(session.token())}`,
    pingSeconds: 25,
    // A handshake that never opened may be a token that ran out: ask, which leads to the login when so.
    beforeReconnect: async ({ opened }) => {
      if (!opened) {
        const r = await session.get('/kefuinfo');
        if (session.isSessionEnd(r)) return false;
      }
      return true;
    },
  });
  socket.onState((s) => {
    if (s === 'open') {
      state.replaced = false;
      loadOnline();
    }
    setConn(s);
  });
  socket.on('userOnline', onUserOnline);
  socket.on('userOffline', onUserOffline);
  socket.on('message', onMessage);
  socket.on('inputing', onTyping);
  socket.on('notice', onNotice);
  // Another tab of this agent connected: this one steps back instead of fighting for the connection.
  socket.on('close', () => {
    state.replaced = true;
    socket.stop();
    setConn('stopped');
  });
  socket.start();
}

// ---- transfer and block ----

async function openTransfer() {
  const uid = state.selected;
  if (!uid) return;
  const dialog = $('#transfer-dialog');
  const list = clear($('#agent-list'));
  list.append(el('li', { class: 'muted', text: t('loadingText') }));
  dialog.showModal();
  const r = await session.get('/other_kefulist');
  clear(list);
  const agents = r.ok && Array.isArray(r.result) ? r.result : [];
  const seen = new Set();
  for (const a of agents) {
    if (seen.has(a.name)) continue; // an account with two roles is listed twice
    seen.add(a.name);
    const online = a.status === 'online';
    list.append(el('li', {}, [el('button', {
      class: 'agent',
      attrs: { type: 'button' },
      dataset: { name: a.name },
      on: { click: () => transfer(uid, a) },
    }, [
      el('span', { class: 'visitor-pic' }, [avatar(a.avator, AGENT_AVATAR), el('span', { class: `presence-dot${online ? ' on' : ''}` })]),
      el('span', { class: 'agent-main' }, [el('strong', { text: a.nickname || a.name }), el('span', { class: 'muted', text: `${a.name} · ${t(online ? 'visitorOnline' : 'visitorOffline')}` })]),
    ])]));
  }
  if (!seen.size) list.append(el('li', { class: 'muted', text: t('transferNone') }));
}

async function transfer(uid, agent) {
  $('#transfer-dialog').close();
  const r = await session.get('/trans_kefu', { kefu_id: agent.name, visitor_id: uid });
  if (!r.ok) {
    toast(t('transferFailed', { msg: r.msg || r.error }), { kind: 'error' });
    return;
  }
  toast(t('transferDone', { name: agent.nickname || agent.name }));
  store.upsert(uid, { online: false, recent: true });
}

// The agent picks what to block: this visitor (by id: the others behind the
// same address, an office, go on) or the whole address.
function block() {
  const uid = state.selected;
  const v = store.get(uid);
  const ip = v?.record?.client_ip || v?.ip || '';
  const byIp = $('#block-ip');
  byIp.hidden = !ip;
  byIp.textContent = t('blockAddress', { ip });
  byIp.onclick = () => blockWith(uid, '/ipblack', { ip }, t('blockDone', { ip }));
  $('#block-visitor').onclick = () => blockWith(uid, '/visitor_block', { visitor_id: uid }, t('blockVisitorDone'));
  $('#block-dialog').showModal();
}

async function blockWith(uid, path, form, done) {
  $('#block-dialog').close();
  const r = await session.post(path, form);
  if (!r.ok) {
    toast(t('saveFailed', { msg: r.msg || r.error }), { kind: 'error' });
    return;
  }
  // The visitor's open chat ends too; a new one is refused.
  await session.get('/2/message_close', { visitor_id: uid });
  toast(done);
}

// ---- start ----

function toggleDetails(show) {
  const d = $('#details');
  d.hidden = !show;
  $('#details-btn').setAttribute('aria-pressed', String(show));
  $('#workplace').classList.toggle('with-details', show);
}

function drawButtons() {
  const on = alerts.sound;
  $('#sound-btn').setAttribute('aria-pressed', String(on));
  for (const attr of ['title', 'aria-label']) $('#sound-btn').setAttribute(attr, t(on ? 'soundOn' : 'soundOff'));
  const p = alerts.permission;
  const label = t(p === 'granted' ? 'notifyOff' : p === 'denied' ? 'notifyDenied' : 'notifyOn');
  for (const attr of ['title', 'aria-label']) $('#notify-btn').setAttribute(attr, label);
  $('#notify-btn').classList.toggle('is-on', p === 'granted');
}

async function start() {
  i18n = pageI18n(() => {
    t = i18n?.t || t;
    if (alerts) {
      alerts.setTitle(t('navChat') + ' · tarvo');
      drawButtons();
      setConn(socket?.state || 'connecting');
      draw();
    }
  });
  t = i18n.t;
  alerts = new Alerts({
    baseTitle: `${t('navChat')} · tarvo`,
    // What came into the open conversation while it was hidden is read now.
    onVisible: () => {
      const v = state.selected && store.get(state.selected);
      if (v?.unread) {
        store.upsert(v.uid, { unread: 0 });
        markRead(v.uid);
      }
    },
  });
  alerts.setTitle();
  conversation = new Conversation($('#messages'), (k, v) => t(k, v));
  keepRoomForToasts();
  new Composer({ t: (k, v) => t(k, v), send, toast: (text, kind) => toast(text, { kind }) });
  drawButtons();
  setConn('connecting');

  store.onChange(draw);
  $('#search').addEventListener('input', draw);
  new MessageSearch({ input: $('#search'), t: (k, v) => t(k, v), get: session.get, onOpen: openHit });
  for (const b of $$('.tab')) b.addEventListener('click', () => setTab(b.dataset.tab));
  $('#visitor-list').addEventListener('click', (e) => {
    const li = e.target.closest('li[data-uid]');
    if (li) select(li.dataset.uid);
  });
  $('#visitor-list').addEventListener('keydown', (e) => {
    const items = $$('#visitor-list li[data-uid]');
    const i = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = items[Math.max(0, Math.min(items.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)))];
      next?.focus();
    } else if (e.key === 'Enter' && i >= 0) {
      select(items[i].dataset.uid);
    }
  });
  $('#more-btn').addEventListener('click', loadRecent);
  $('#back-btn').addEventListener('click', closeConversation);
  $('#details-btn').addEventListener('click', () => toggleDetails($('#details').hidden));
  $('#details-close').addEventListener('click', () => toggleDetails(false));
  $('#transfer-btn').addEventListener('click', openTransfer);
  $('#block-btn').addEventListener('click', block);
  $('#sound-btn').addEventListener('click', () => { alerts.setSound(!alerts.sound); drawButtons(); });
  $('#notify-btn').addEventListener('click', async () => { await alerts.askPermission(); drawButtons(); });
  $('#take-back').addEventListener('click', () => { state.replaced = false; socket.start(); });
  // The frame of /main asks for a visitor's conversation (picked in the overview).
  window.addEventListener('message', (e) => {
    if (e.origin !== location.origin || e.source !== window.parent || e.data?.source !== 'tarvo-office') return;
    if (e.data.type === 'select' && typeof e.data.uid === 'string' && store.get(e.data.uid)) select(e.data.uid);
  });

  // Details stand beside the conversation on wide screens; on a phone they cover it, so they start closed.
  if (window.matchMedia('(min-width: 1200px)').matches) toggleDetails(true);
  window.matchMedia('(max-width: 760px)').addEventListener('change', (e) => { if (e.matches) toggleDetails(false); });
  state.me = await session.me();
  await Promise.all([loadOnline(), loadRecent()]);
  connect();
  draw();
  countAllUnread();
}

if (session.requireToken()) start();
