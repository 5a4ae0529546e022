// What the settings pages share: the token, the texts, the menu entry of this
// view marked (by `action`, else by `tab_index`), the signed-in account, and
// small helpers for forms that save.
import { $, $$, el } from '../lib/dom.js';
import * as session from './session.js';
import { pageI18n } from './page.js';

export function markMenu() {
  const { action, tabIndex } = document.body.dataset;
  const links = $$('#settings-menu a');
  const here = links.find((a) => a.dataset.action === action) || links.find((a) => a.dataset.tab === tabIndex);
  for (const a of links) {
    if (a === here) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  here?.scrollIntoView({ block: 'nearest', inline: 'center' });
  // Outside the frame of /main there is no rail: offer the way back.
  const back = $('#menu-back');
  if (back) back.hidden = window.parent !== window;
}

// Starts a settings view; `render(t)` runs after each change of language.
export function settingsPage(titleKey, render) {
  if (!session.requireToken()) return null;
  const ctx = { t: (k) => k, me: session.me(), started: false };
  // `render` is for language changes; the view draws itself the first time.
  const i18n = pageI18n((i) => {
    ctx.t = i.t;
    document.title = `${i.t(titleKey)} · tarvo`;
    if (render && ctx.started) render(i.t);
  });
  ctx.i18n = i18n;
  ctx.started = true;
  markMenu();
  return ctx;
}

// The server's refusals that a person can act on, in the page's language.
const REFUSALS = {
  '密码至少需要8个字符': 'passTooShort',
  '新密码不能与旧密码相同': 'passSame',
  '旧密码不正确': 'passWrongOld',
  '密码不一致': 'passMismatch',
  '不能修改自己的角色': 'roleSelf',
};
export const refusalText = (t, msg) => (REFUSALS[msg] ? t(REFUSALS[msg]) : msg);

// Shows the outcome of a save next to its button.
export function saveState(node, t, r) {
  node.classList.toggle('error', !r.ok);
  node.textContent = r.ok ? t('saved') : t('saveFailed', { msg: refusalText(t, r.msg) || r.error });
  if (r.ok) setTimeout(() => { if (node.textContent === t('saved')) node.textContent = ''; }, 2500);
}

// A button that is disabled while `action` runs.
export function busy(button, action) {
  return async (...args) => {
    button.disabled = true;
    try {
      return await action(...args);
    } finally {
      button.disabled = false;
    }
  };
}

export const cell = (text, cls) => el('td', { text, class: cls || '' });

export { $, $$, el, session };
