// Roles: everybody sees them, the administrator edits their name, method and path.
import { settingsPage, saveState, session, cell, el, $ } from '../settings.js';

const page = settingsPage('rolesTitle', () => { if (state.roles) draw(); });
const state = { roles: null, admin: false };

if (page) start();

async function load() {
  const r = await session.get('/roles');
  state.roles = r.ok && Array.isArray(r.result) ? r.result : [];
  draw();
}

function draw() {
  const t = page.t;
  const rows = $('#rows');
  rows.replaceChildren();
  for (const role of state.roles) {
    const tr = el('tr', { dataset: { id: role.role_id } });
    const show = () => tr.replaceChildren(
      cell(String(role.role_id)), cell(role.role_name), cell(role.method), cell(role.path),
      el('td', { class: 'actions' }, [state.admin ? el('button', { class: 'btn btn-small', text: t('edit'), attrs: { type: 'button' }, on: { click: edit } }) : null]),
    );
    const edit = () => {
      const input = (value, label) => el('input', { class: 'field', attrs: { value, 'aria-label': label } });
      const name = input(role.role_name, t('roleName'));
      const method = input(role.method, t('roleMethod'));
      const path = input(role.path, t('rolePath'));
      tr.replaceChildren(cell(String(role.role_id)), el('td', {}, [name]), el('td', {}, [method]), el('td', {}, [path]), el('td', { class: 'actions' }, [
        el('button', {
          class: 'btn btn-small btn-primary', text: t('save'), attrs: { type: 'button' },
          on: {
            click: async () => {
              const r = await session.post('/role', { id: role.role_id, name: name.value, method: method.value, path: path.value });
              saveState($('#state'), t, r);
              if (r.ok) load();
            },
          },
        }),
        ' ',
        el('button', { class: 'btn btn-small', text: t('cancel'), attrs: { type: 'button' }, on: { click: show } }),
      ]));
    };
    show();
    rows.append(tr);
  }
}

async function start() {
  state.admin = session.isAdmin(await page.me);
  $('#readonly').hidden = state.admin;
  await load();
}
