// The visitor's chat window. It starts as the API expects: the agent (asked
// from the server when the page does not name one), the visitor login, the
// agent's texts, the history of earlier visits, then the live connection.
import { $, toast, safeImageSrc } from '../lib/dom.js';
import * as api from '../lib/api.js';
import { Socket } from '../lib/socket.js';
import { createI18n } from '../lib/i18n.js';
import { previewText } from '../lib/content.js';
import { texts } from './texts.js';
import { MessageList } from './view.js';
import { Composer } from './composer.js';
import { chime } from './sound.js';

// Beside this module, so under the same version as the page's own links.
const AGENT_PICTURE = new URL('../../images/4.jpg', import.meta.url).pathname;
const VISITOR_PICTURE = new URL('../../images/2.png', import.meta.url).pathname;
const VISITOR_KEY = 'tarvo.visitor_id';
// The credential the login gives with the id: without it the server takes the
// id for someone else's and gives a new one.
const CREDENTIAL_KEY = 'tarvo.visitor_token';
const IDENTITY_KEY = 'tarvo.identity';
const SOUND_KEY = 'tarvo.sound';
const HISTORY_PAGE = 20;      // the most the server gives per page
// The answers that refuse a blocked visitor (by id) or address, at login and on messages.
const BLOCKED = new Set(['访客已被拉黑', 'IP已被加入黑名单']);
const SEND_GAP_MS = 3100;     // the server takes one message per 2 seconds from an address, in whole seconds
const TYPING_EVERY_MS = 2000; // and forwards one typing signal per 2 seconds

const storage = {
  get(area, key) { try { return window[area].getItem(key) || ''; } catch { return ''; } },
  set(area, key, value) { try { window[area].setItem(key, value); } catch { /* unavailable */ } },
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- what the page was opened with ----
const params = new URLSearchParams(location.search);
const fragment = new URLSearchParams(location.hash.slice(1));
const embedded = params.get('embed') === '1' && window.parent !== window;
// Without "=" padding: the login's decoder stops at the first "=".
const extra = (fragment.get('extra') || params.get('extra') || '').replace(/=+$/, '');
// The identity token comes in the fragment, which never reaches a server or a
// log; it is kept for reloads of this tab only and taken out of the address.
const identity = fragment.get('token') || storage.get('sessionStorage', IDENTITY_KEY);
if (identity) storage.set('sessionStorage', IDENTITY_KEY, identity);
let credential = storage.get('localStorage', CREDENTIAL_KEY);
function sendHeaders() {
  const headers = {};
  if (identity) headers.Authorization = `Bearer ${identity}`;
  if (credential) headers['X-Visitor-Token'] = credential;
  api.setHeaders(headers);
}
sendHeaders();
if (location.hash) window.history.replaceState(null, '', location.pathname + location.search);

const brand = params.get('color') || '';
if (/^#[0-9a-f]{3}([0-9a-f]{3})?$/i.test(brand)) document.documentElement.style.setProperty('--brand', brand);

const i18n = createI18n(texts, { requested: params.get('lang') || '' });
const t = i18n.t;

const state = {
  kefu: document.body.dataset.kefuId || params.get('kefu_id') || '',
  refer: document.body.dataset.refer || '',
  visitor: null,
  agentName: '',
  open: !embedded, // whether the embedding page shows the window
  unread: 0,
  sound: storage.get('localStorage', SOUND_KEY) !== '0',
};

const list = new MessageList({
  scroller: $('#list'),
  list: $('#messages'),
  i18n,
  agentFallback: AGENT_PICTURE,
  visitorFallback: VISITOR_PICTURE,
});

// ---- header ----
function setStatus(key) {
  const node = $('#status');
  node.dataset.state = key;
  const text = $('#status-text');
  text.dataset.i18n = key;
  text.textContent = t(key);
}

function setAgent(name, picture) {
  if (name) {
    state.agentName = name;
    const h = $('#agent-name');
    delete h.dataset.i18n;
    h.textContent = name;
    document.title = name;
  }
  if (picture !== undefined) $('#agent-avatar').src = safeImageSrc(picture, AGENT_PICTURE);
}
$('#agent-avatar').addEventListener('error', (e) => { if (!e.target.src.endsWith(AGENT_PICTURE)) e.target.src = AGENT_PICTURE; });

function showNotice(text) {
  if (!text) return;
  $('#notice-text').textContent = text;
  $('#notice').hidden = false;
}
$('#notice-close').addEventListener('click', () => { $('#notice').hidden = true; });

const langLabel = () => { $('#lang-label').textContent = t('langLabel'); };
$('#lang-btn').addEventListener('click', () => i18n.set(i18n.lang === 'zh' ? 'en' : 'zh'));
i18n.onChange(() => {
  langLabel();
  if (state.agentName) document.title = state.agentName;
  list.relayout();
});

function paintSound() {
  $('#sound-btn').setAttribute('aria-pressed', String(state.sound));
}
$('#sound-btn').addEventListener('click', () => {
  state.sound = !state.sound;
  storage.set('localStorage', SOUND_KEY, state.sound ? '1' : '0');
  paintSound();
});

// ---- the embedding page ----
function toParent(type, extraData = {}) {
  // Only events and counts go out, never message text, so any parent may hear them.
  if (embedded) window.parent.postMessage({ source: 'tarvo-chat', type, ...extraData }, '*');
}
if (embedded) {
  document.body.classList.add('embedded');
  $('#minimize-btn').hidden = false;
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.defaultPrevented && $('#emoji-panel').hidden) toParent('close');
  });
  $('#minimize-btn').addEventListener('click', () => toParent('close'));
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent || e.data?.source !== 'tarvo-widget') return;
    if (e.data.type === 'visibility') {
      state.open = !!e.data.open;
      if (state.open) {
        state.unread = 0;
        list.scrollToBottom();
        focusInput();
      }
    }
  });
}

const hiddenFromVisitor = () => document.hidden || !state.open;
const baseTitle = () => state.agentName || t('title');
document.addEventListener('visibilitychange', () => {
  if (!document.hidden && !embedded) {
    state.unread = 0;
    document.title = baseTitle();
  }
});

function announceIncoming(content) {
  if (!hiddenFromVisitor()) return;
  state.unread += 1;
  if (state.sound) chime();
  if (embedded) toParent('unread', { count: state.unread });
  else document.title = `(${state.unread}) ${previewText(content, { image: t('image'), file: t('file') }).slice(0, 40)}`;
}

// The window's frame may only take the focus once the host page gives it (a
// frame of another site cannot take it itself): then the input gets it.
function focusInput() {
  const input = $('#input');
  if (!input.disabled && $('#state').hidden) input.focus();
}
window.addEventListener('focus', () => {
  if (state.open && (document.activeElement === document.body || !document.activeElement)) focusInput();
});

// ---- the state panel that replaces the send box ----
const composer = new Composer({ i18n, onSend: (text) => send(text), onTyping: () => typing() });

function showState(textKey, buttonKey, action) {
  $('#state-text').textContent = t(textKey);
  const btn = $('#state-btn');
  btn.textContent = t(buttonKey);
  btn.onclick = action;
  btn.hidden = !action;
  $('#state').hidden = false;
  $('#composer').hidden = true;
  composer.setEnabled(false);
  if (action) btn.focus();
}

function hideState() {
  document.body.classList.remove('unavailable');
  $('#state').hidden = true;
  $('#composer').hidden = false;
  composer.setEnabled(true);
}

// ---- the API ----
async function resolveAgent() {
  if (state.kefu) return true;
  const r = await api.get('/kefu_idle', { visitor_id: storage.get('localStorage', VISITOR_KEY) });
  state.kefu = r.ok && typeof r.result === 'string' ? r.result : '';
  return !!state.kefu;
}

async function login() {
  const r = await api.post('/visitor_login', {
    to_id: state.kefu,
    visitor_id: state.visitor?.visitor_id || storage.get('localStorage', VISITOR_KEY),
    refer: state.refer,
    extra,
  });
  if (!r.ok || !r.result?.visitor_id) {
    if (BLOCKED.has(r.msg)) return 'blocked';
    return r.msg === '客服不存在' ? 'noAgent' : 'loginFailed';
  }
  const { visitor_token: token, ...visitor } = r.result;
  state.visitor = visitor;
  credential = typeof token === 'string' ? token : '';
  storage.set('localStorage', VISITOR_KEY, visitor.visitor_id);
  storage.set('localStorage', CREDENTIAL_KEY, credential);
  sendHeaders();
  return '';
}

async function loadNotice() {
  const r = await api.get('/notice', { kefu_id: state.kefu });
  if (!r.ok || !r.result) return null;
  setAgent(r.result.nickname, r.result.avatar);
  showNotice(r.result.allNotice);
  return r.result;
}

async function loadQuickReplies() {
  const r = await api.get('/autoreply', { kefu_id: state.kefu });
  const titles = [];
  for (const group of Array.isArray(r.result) ? r.result : []) {
    for (const item of Array.isArray(group?.items) ? group.items : []) {
      if (typeof item?.item_name === 'string' && item.item_name.trim() && !titles.includes(item.item_name)) titles.push(item.item_name);
    }
  }
  composer.setQuickReplies(titles.slice(0, 12));
}

// ---- history, a page at a time, newest page first ----
const older = { page: 0, loading: false, done: false };

function paintHistoryEdge() {
  $('#history-more').hidden = older.done;
  $('#history-more').textContent = t(older.loading ? 'loading' : 'earlier');
  $('#history-end').hidden = !older.done || older.page <= 1;
}

const fromStored = (m) => ({
  id: m.id,
  side: m.mes_type === 'kefu' ? 'agent' : 'visitor',
  name: m.mes_type === 'kefu' ? m.kefu_name : m.visitor_name,
  avatar: m.mes_type === 'kefu' ? m.kefu_avator : m.visitor_avator,
  content: m.content,
  time: m.create_time,
});

async function loadHistory() {
  if (older.loading || older.done || !state.visitor) return;
  older.loading = true;
  paintHistoryEdge();
  const r = await api.get('/2/messagesPages', { visitor_id: state.visitor.visitor_id, page: older.page + 1, pagesize: HISTORY_PAGE });
  older.loading = false;
  if (r.ok && Array.isArray(r.result?.list)) {
    older.page += 1;
    const rows = r.result.list;
    list.prepend(rows.slice().reverse().map(fromStored));
    if (rows.length < HISTORY_PAGE || older.page * HISTORY_PAGE >= Number(r.result.count || 0)) older.done = true;
  }
  paintHistoryEdge();
}
$('#history-more').addEventListener('click', loadHistory);
$('#list').addEventListener('scroll', () => { if ($('#list').scrollTop < 40) loadHistory(); }, { passive: true });

// ---- the live connection ----
const socket = new Socket({
  // A browser's WebSocket sends no headers of the page's choosing: the credential goes in the address.
  url: () => `/ws_visitor?visitor_id=${encodeURIComponent(state.visitor.visitor_id)}&visitor_token=${encodeURIComponent(credential)}`,
  pingSeconds: 30,
  // The server refuses the connection of a visitor it does not know (and a
  // restarted server may have lost it), so every new try logs in first.
  beforeReconnect: async () => {
    if ((await login()) !== 'blocked') return true;
    showUnavailable('blocked');
    return false;
  },
});
socket.onState((s) => {
  setStatus({ open: 'online', connecting: 'connecting', waiting: 'reconnecting', stopped: 'offline' }[s]);
  if (s !== 'open' || !untilOpen.length) return;
  const items = untilOpen.splice(0);
  for (const item of items) item.handle.set('sending');
  outbox.push(...items);
  pump();
});

socket.on('message', (m) => {
  if (!m || typeof m !== 'object') return;
  hideTyping();
  // A transferred visitor hears from the new agent: write to that one from now on.
  if (typeof m.id === 'string' && m.id && m.id !== state.kefu) state.kefu = m.id;
  list.append({ side: 'agent', name: m.name, avatar: m.avator, content: m.content, time: m.time || new Date() });
  announceIncoming(m.content);
});

socket.on('notice', (text) => {
  if (typeof text !== 'string') return;
  showNotice(text);
  list.system(text);
  announceIncoming(text);
  // A notice may announce a transfer; the server knows the visitor's agent.
  followAgent();
});

async function followAgent() {
  const r = await api.get('/kefu_idle', { visitor_id: state.visitor?.visitor_id || '' });
  if (r.ok && typeof r.result === 'string' && r.result && r.result !== state.kefu) {
    state.kefu = r.result;
    loadNotice();
    loadQuickReplies();
  }
}

function ended(textKey, buttonKey, action) {
  socket.stop();
  hideTyping();
  list.system(t(textKey));
  showState(textKey, buttonKey, action);
}

socket.on('close', () => ended('replaced', 'continueHere', () => { hideState(); socket.start(); }));
socket.on('auto_close', () => ended('autoClosed', 'startAgain', restart));
socket.on('force_close', () => ended('forceClosed', 'startAgain', restart));

async function restart() {
  $('#state-btn').disabled = true;
  const failed = await login();
  $('#state-btn').disabled = false;
  if (failed === 'blocked') return showUnavailable(failed);
  if (failed) return toast(t(failed), { kind: 'error' });
  hideState();
  socket.start();
}

// ---- sending ----
const outbox = [];
// Messages refused for want of a connection, sent again when it opens.
const untilOpen = [];
let pumping = false;
let lastSendAt = 0;
let typingTimer = null;

function showTypingSoon() {
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => { $('#typing').hidden = false; if (list.nearBottom()) list.scrollToBottom(); }, 700);
}
function hideTyping() {
  clearTimeout(typingTimer);
  $('#typing').hidden = true;
}

function send(text) {
  const handle = list.append({ side: 'visitor', name: state.visitor?.name, avatar: state.visitor?.avator, content: text, time: new Date() });
  handle.set('sending');
  outbox.push({ text, handle });
  pump();
}

async function pump() {
  if (pumping) return;
  pumping = true;
  while (outbox.length) {
    const item = outbox.shift();
    const wait = lastSendAt + SEND_GAP_MS - Date.now();
    if (wait > 0) await sleep(wait);
    lastSendAt = Date.now();
    showTypingSoon();
    const r = await api.post('/2/message', { from_id: state.visitor.visitor_id, to_id: state.kefu, content: item.text, type: 'visitor' });
    hideTyping();
    settle(item, r);
  }
  pumping = false;
}

function settle(item, r) {
  const retry = () => {
    item.handle.set('sending');
    outbox.push(item);
    pump();
  };
  if (r.ok) return item.handle.set('sent');
  if (BLOCKED.has(r.msg)) {
    item.handle.set('failed', {});
    return showUnavailable('blocked');
  }
  if (r.msg.endsWith('发送频率过快')) return item.handle.set('failed', { text: t('tooFast'), onRetry: retry });
  if (r.msg === '内容不能为空') return item.handle.set('failed', { text: t('empty') });
  if (r.msg === 'guest not found') {
    // Not stored, since our connection is gone: sent again once we are back.
    // Refused while the socket is open (the server has not seen it yet), it
    // is tried again shortly, a few times.
    if (socket.isOpen) {
      item.tries = (item.tries || 0) + 1;
      if (item.tries > 3) return item.handle.set('failed', { onRetry: retry });
      item.handle.set('sending');
      setTimeout(() => { outbox.push(item); pump(); }, 1000);
      return undefined;
    }
    item.handle.set('notlive');
    untilOpen.push(item);
    if (socket.state !== 'stopped') socket.connectNow();
    return undefined;
  }
  return item.handle.set('failed', { onRetry: retry });
}

let lastTypingAt = 0;
function typing() {
  const now = Date.now();
  if (now - lastTypingAt < TYPING_EVERY_MS || !state.visitor) return;
  if (socket.send('inputing', { from: state.visitor.visitor_id, to: state.kefu })) lastTypingAt = now;
}

// ---- start ----
async function start() {
  hideState();
  // A try after a failed start pages through the history afresh.
  if (older.page === 0) older.done = false;
  composer.setEnabled(false);
  if (!(await resolveAgent())) return showUnavailable('noAgent', start);
  const failed = await login();
  if (failed) return showUnavailable(failed, failed === 'blocked' ? null : start);
  const [notice] = await Promise.all([loadNotice(), loadQuickReplies(), loadHistory()]);
  if (notice?.welcome) list.append({ side: 'agent', name: notice.nickname, avatar: notice.avatar, content: notice.welcome, time: new Date() });
  list.scrollToBottom();
  composer.setEnabled(true);
  socket.start();
  // A window opened before it was loaded was shown while the input was still off.
  if (state.open) focusInput();
}

// No chat to be had (blocked, no agent, no login): the header says so instead
// of "connecting", and neither the greeting nor a history to page through shows.
function showUnavailable(textKey, retry = null) {
  socket.stop();
  older.done = true;
  paintHistoryEdge();
  setStatus('unavailable');
  $('#status').dataset.state = 'offline';
  document.body.classList.add('unavailable');
  showState(textKey, 'tryAgain', retry);
}

i18n.apply();
langLabel();
paintSound();
paintHistoryEdge();
toParent('ready');
start();
