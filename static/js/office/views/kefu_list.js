// The team's accounts. The administrator creates and removes them; everybody
// else sees the list only.
import { settingsPage, saveState, busy, session, cell, el, $ } from '../settings.js';
import { avatar } from '../../lib/dom.js';

const DEFAULT_AVATAR = '/static/images/4.jpg';
const page = settingsPage('kefuTitle', () => { if (state.accounts) draw(); });
const state = { accounts: null, me: null };

if (page) start();

async function load() {
  const r = await session.get('/kefulist');
  const seen = new Set();
  // An account linked to two roles comes twice.
  state.accounts = (r.ok && Array.isArray(r.result) ? r.result : []).filter((a) => !seen.has(a.id) && seen.add(a.id));
  draw();
}

function draw() {
  const t = page.t;
  const admin = session.isAdmin(state.me);
  const rows = $('#rows');
  rows.replaceChildren();
  for (const a of state.accounts) {
    const self = a.name === state.me?.username;
    rows.append(el('tr', { dataset: { name: a.name } }, [
      el('td', {}, [el('span', { class: 'cell-user' }, [avatar(a.avator, DEFAULT_AVATAR), el('span', { text: a.name }), self ? el('span', { class: 'tag tag-brand', text: t('you') }) : null])]),
      cell(a.nickname, 'hide-phone'),
      el('td', {}, [el('span', { class: `tag${Number(a.role) === 1 ? ' tag-brand' : ''}`, text: a.role_name || t(Number(a.role) === 1 ? 'roleAdmin' : 'roleAgent') })]),
      el('td', { class: 'actions' }, [admin && !self ? el('button', {
        class: 'btn btn-small btn-danger-soft', text: t('delete'), attrs: { type: 'button' },
        on: { click: () => remove(a) },
      }) : null]),
    ]));
  }
}

async function remove(account) {
  if (!window.confirm(`${page.t('confirmDelete')} ${account.name}`)) return;
  const r = await session.del('/kefuinfo', { id: account.id });
  saveState($('#state'), page.t, r);
  if (r.ok) load();
}

async function start() {
  state.me = await page.me;
  const admin = session.isAdmin(state.me);
  $('#readonly').hidden = admin;
  $('#register-form').hidden = !admin;
  const form = $('#register-form');
  form.addEventListener('submit', busy($('#register-btn'), async (e) => {
    e.preventDefault();
    const r = await session.post('/register', { username: form.elements.username.value.trim(), password: form.elements.password.value, nickname: form.elements.nickname.value.trim() });
    saveState($('#register-state'), page.t, r);
    if (r.ok) {
      form.reset();
      load();
    }
  }));
  await load();
}
