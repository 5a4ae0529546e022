// The back office's frame: the navigation rail (html/nav.html) and two frames.
// The workplace stays loaded in its own frame while other views are open in
// the second, so its WebSocket, sound and notifications keep working.
import { $, $$, safeImageSrc } from '../lib/dom.js';
import { requireToken, me, logout } from './session.js';
import { pageI18n, sectionOf } from './page.js';

const DEFAULT_AVATAR = '/static/images/4.jpg';
let i18n;

function framedPath(href) {
  const u = new URL(href, location.href);
  return u.origin === location.origin ? u.pathname + u.search : null;
}

// Only the back office's own views go into the frames (never /main itself).
const isView = (path) => typeof path === 'string' && /^\/(chat_main|pannel|setting[a-z_]*|roles_list)(\?|$)/.test(path);

// Shows `path` in the chat frame or the view frame and marks its nav entry.
function open(path) {
  const chat = $('#frame-chat');
  const view = $('#frame-view');
  const isChat = path.startsWith('/chat_main');
  if (isChat) {
    if (chat.getAttribute('src') === 'about:blank') chat.src = path;
  } else if (framedPath(view.contentWindow?.location.href || '') !== path) {
    view.src = path;
  }
  chat.hidden = !isChat;
  view.hidden = isChat;
  const section = sectionOf(path);
  for (const a of $$('#nav a')) {
    const active = sectionOf(framedPath(a.href) || '') === section;
    a.classList.toggle('active', active);
    if (active) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  history.replaceState(null, '', `/main#${path}`);
}

function start() {
  i18n = pageI18n((i) => { $('#lang-label').textContent = i.t('langLabel'); });
  $('#lang-btn').addEventListener('click', () => i18n.set(i18n.lang === 'zh' ? 'en' : 'zh'));

  // Links marked with data-frame open inside the frames instead of leaving.
  document.addEventListener('click', (e) => {
    const a = e.target.closest('a[data-frame]');
    if (!a || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const path = framedPath(a.href);
    if (!isView(path)) return;
    e.preventDefault();
    closeMenu();
    open(path);
  });

  const menu = $('#me-menu');
  const meBtn = $('#me-btn');
  const closeMenu = () => { menu.hidden = true; meBtn.setAttribute('aria-expanded', 'false'); };
  meBtn.addEventListener('click', (e) => {
    e.stopPropagation();
    menu.hidden = !menu.hidden;
    meBtn.setAttribute('aria-expanded', String(!menu.hidden));
  });
  document.addEventListener('click', (e) => { if (!menu.contains(e.target)) closeMenu(); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeMenu(); });
  $('#logout-btn').addEventListener('click', logout);

  me().then((account) => {
    if (!account) return;
    $('#me-name').textContent = account.nickname || account.username;
    $('#me-login').textContent = account.username;
    $('#me-avatar').src = safeImageSrc(account.avator, DEFAULT_AVATAR);
    meBtn.title = account.nickname || account.username;
  });

  // The workplace reports its unread count; the rail shows it.
  window.addEventListener('message', (e) => {
    const fromChat = e.source === $('#frame-chat').contentWindow;
    if (e.origin !== location.origin || (!fromChat && e.source !== $('#frame-view').contentWindow)) return;
    const d = e.data;
    if (d?.source !== 'tarvo-office') return;
    if (d.type === 'unread' && fromChat) {
      const badge = $('[data-badge="chat"]');
      if (!badge) return;
      badge.hidden = !(d.count > 0);
      badge.textContent = d.count > 99 ? '99+' : String(d.count);
    }
    if (d.type === 'open' && isView(d.path)) {
      open(d.path);
      if (d.uid && typeof d.uid === 'string') $('#frame-chat').contentWindow.postMessage({ source: 'tarvo-office', type: 'select', uid: d.uid }, location.origin);
    }
  });

  // The address names the view: /main#/setting_ipblack.
  const wanted = () => (isView(location.hash.slice(1)) ? location.hash.slice(1) : '/chat_main');
  window.addEventListener('hashchange', () => open(wanted()));
  // The workplace always loads, so that visitors are announced whatever view is open.
  $('#frame-chat').src = '/chat_main';
  open(wanted());
}

if (requireToken()) start();
