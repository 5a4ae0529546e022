// The IP blacklist: the agent's own entries, or everybody's page by page; and
// the visitors blocked by visitor id.
import { settingsPage, saveState, session, cell, el, $ } from '../settings.js';
import { fullTime } from '../workplace/format.js';

const addedAt = (text) => {
  const at = Date.parse(text || '');
  return Number.isNaN(at) ? '' : fullTime(new Date(at));
};

const PAGE_ROWS = 8; // rows the server puts on one page of the full list
const view = { all: false, page: 1, count: 0, rows: [], me: null };
let blockedVisitors = [];
const page = settingsPage('ipTitle', () => { draw(); drawVisitors(); });

if (page) start();

async function load() {
  if (view.all) {
    const r = await session.get('/ipblacks_all', { page: view.page });
    view.rows = r.ok ? r.result?.list || [] : [];
    view.count = r.ok ? Number(r.result?.count) || 0 : 0;
  } else {
    const r = await session.get('/ipblacks');
    view.rows = r.ok && Array.isArray(r.result) ? r.result : [];
    view.count = view.rows.length;
  }
  draw();
}

function draw() {
  if (!page) return;
  const t = page.t;
  const body = $('#ip-rows');
  body.replaceChildren();
  // Another agent's entry is the administrator's to remove.
  const mayRemove = (row) => session.isAdmin(view.me) || row.kefu_id === view.me?.username;
  for (const row of view.rows) {
    body.append(el('tr', {}, [
      cell(row.ip),
      cell(row.kefu_id),
      cell(addedAt(row.create_at), 'hide-phone'),
      el('td', { class: 'actions' }, mayRemove(row) ? [el('button', {
        class: 'btn btn-small btn-danger-soft', text: t('delete'), attrs: { type: 'button' },
        on: { click: () => remove(row.ip) },
      })] : []),
    ]));
  }
  $('#ip-empty').hidden = view.rows.length > 0;
  $('#ip-table').hidden = view.rows.length === 0;
  const pages = Math.max(1, Math.ceil(view.count / PAGE_ROWS));
  $('#pager').hidden = !view.all || pages <= 1;
  $('#page-text').textContent = t('pageOf', { page: view.page, pages, count: view.count });
  $('#prev').disabled = view.page <= 1;
  $('#next').disabled = view.page >= pages;
  $('#show-mine').setAttribute('aria-pressed', String(!view.all));
  $('#show-all').setAttribute('aria-pressed', String(view.all));
}

async function loadVisitors() {
  const r = await session.get('/visitor_blocks');
  blockedVisitors = r.ok && Array.isArray(r.result) ? r.result : [];
  drawVisitors();
}

function drawVisitors() {
  if (!page) return;
  const t = page.t;
  $('#vb-rows').replaceChildren(...blockedVisitors.map((row) => el('tr', {}, [
    cell(row.visitor_id),
    cell(row.kefu_id),
    cell(addedAt(row.create_at), 'hide-phone'),
    el('td', { class: 'actions' }, [el('button', {
      class: 'btn btn-small btn-danger-soft', text: t('unblock'), attrs: { type: 'button', 'aria-label': `${t('unblock')} ${row.visitor_id}` },
      on: { click: () => unblock(row.visitor_id) },
    })]),
  ])));
  $('#vb-empty').hidden = blockedVisitors.length > 0;
  $('#vb-table').hidden = blockedVisitors.length === 0;
}

async function unblock(visitorId) {
  const r = await session.del('/visitor_block', { visitor_id: visitorId });
  saveState($('#vb-state'), page.t, r);
  if (r.ok) loadVisitors();
}

async function remove(ip) {
  if (!window.confirm(page.t('confirmDelete'))) return;
  const r = await session.del('/ipblack', { ip });
  saveState($('#state'), page.t, r);
  if (r.ok) load();
}

async function start() {
  $('#ip-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ip = $('#ip').value.trim();
    if (!ip) return;
    const r = await session.post('/ipblack', { ip });
    saveState($('#state'), page.t, r);
    if (r.ok) {
      $('#ip').value = '';
      load();
    }
  });
  $('#show-mine').addEventListener('click', () => { view.all = false; view.page = 1; load(); });
  $('#show-all').addEventListener('click', () => { view.all = true; view.page = 1; load(); });
  $('#prev').addEventListener('click', () => { view.page -= 1; load(); });
  $('#next').addEventListener('click', () => { view.page += 1; load(); });
  view.me = await page.me;
  await Promise.all([load(), loadVisitors()]);
}
