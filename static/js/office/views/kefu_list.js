// The team's accounts. The administrator creates, edits and removes them and
// resets their passwords; everybody else sees the list only.
import { settingsPage, saveState, refusalText, busy, session, cell, el, $ } from '../settings.js';
import { avatar, safeImageSrc } from '../../lib/dom.js';
import { uploadUrl } from '../../lib/content.js';

const MIN_LENGTH = 8;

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
      el('td', { class: 'actions' }, [
        admin ? el('button', { class: 'btn btn-small', text: t('edit'), attrs: { type: 'button', 'aria-label': `${t('edit')} ${a.name}` }, on: { click: () => openEdit(a) } }) : null,
        admin && !self ? ' ' : null,
        admin && !self ? el('button', {
          class: 'btn btn-small btn-danger-soft', text: t('delete'), attrs: { type: 'button', 'aria-label': `${t('delete')} ${a.name}` },
          on: { click: () => remove(a) },
        }) : null,
      ]),
    ]));
  }
}

async function remove(account) {
  if (!window.confirm(`${page.t('confirmDelete')} ${account.name}`)) return;
  const r = await session.del('/kefuinfo', { id: account.id });
  saveState($('#state'), page.t, r);
  if (r.ok) load();
}

// ---- the administrator's edit of one account ----
let editing = null;

function openEdit(account) {
  editing = account;
  const form = $('#edit-form');
  const self = account.name === state.me?.username;
  $('#edit-title').textContent = page.t('kefuEditOf', { name: account.name });
  form.elements.nickname.value = account.nickname || '';
  form.elements.avator.value = account.avator || '';
  form.elements.role.value = Number(account.role) === 1 ? '1' : '0';
  form.elements.role.disabled = self;
  form.elements.password.value = '';
  // One's own password is changed on the password page, with the current one.
  form.elements.password.disabled = self;
  $('#edit-avatar').src = safeImageSrc(account.avator, DEFAULT_AVATAR);
  $('#edit-state').textContent = '';
  $('#edit-dialog').showModal();
}

function failed(msg) {
  saveState($('#edit-state'), page.t, { ok: false, msg });
}

async function saveEdit() {
  const form = $('#edit-form');
  const password = form.elements.password.value;
  if (password && password.length < MIN_LENGTH) return failed(page.t('passTooShort'));
  const fields = { id: String(editing.id), nickname: form.elements.nickname.value.trim(), avator: form.elements.avator.value.trim() };
  if (!form.elements.role.disabled) fields.role = form.elements.role.value;
  const r = await session.post('/kefu_edit', fields);
  if (!r.ok) return failed(refusalText(page.t, r.msg));
  if (password) {
    const p = await session.post('/kefu_reset_pass', { id: String(editing.id), password });
    if (!p.ok) return failed(refusalText(page.t, p.msg));
  }
  $('#edit-dialog').close();
  saveState($('#state'), page.t, r);
  return load();
}

function wireEdit() {
  $('#edit-form').addEventListener('submit', busy($('#edit-save'), (e) => {
    e.preventDefault();
    return saveEdit();
  }));
  $('#edit-cancel').addEventListener('click', () => $('#edit-dialog').close());
  $('#edit-avator').addEventListener('input', (e) => { $('#edit-avatar').src = safeImageSrc(e.target.value, DEFAULT_AVATAR); });
  $('#edit-avatar-file').addEventListener('change', async (e) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    const up = await session.upload('/uploadimg', 'imgfile', file);
    if (!up.ok || !up.result?.path) return saveState($('#edit-state'), page.t, up);
    const path = uploadUrl(up.result.path);
    $('#edit-avator').value = path;
    $('#edit-avatar').src = path;
    return undefined;
  });
}

async function start() {
  state.me = await page.me;
  const admin = session.isAdmin(state.me);
  $('#readonly').hidden = admin;
  $('#register-form').hidden = !admin;
  const form = $('#register-form');
  if (admin) wireEdit();
  form.addEventListener('submit', busy($('#register-btn'), async (e) => {
    e.preventDefault();
    if (form.elements.password.value.length < MIN_LENGTH) {
      saveState($('#register-state'), page.t, { ok: false, msg: page.t('passTooShort') });
      return;
    }
    const r = await session.post('/register', { username: form.elements.username.value.trim(), password: form.elements.password.value, nickname: form.elements.nickname.value.trim() });
    saveState($('#register-state'), page.t, r);
    if (r.ok) {
      form.reset();
      load();
    }
  }));
  await load();
}
