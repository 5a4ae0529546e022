// Canned replies: groups with titled items. A visitor message equal to an
// item's title is answered with its text automatically.
import { settingsPage, saveState, session, el, $ } from '../settings.js';

const page = settingsPage('repliesTitle', () => { if (groups) draw(); });
let groups = null;

if (page) start();

async function load() {
  const r = await session.get('/replys');
  groups = r.ok && Array.isArray(r.result) ? r.result : [];
  draw();
}

async function act(promise) {
  const r = await promise;
  saveState($('#state'), page.t, r);
  if (r.ok) await load();
  return r;
}

function itemRow(item) {
  const t = page.t;
  const row = el('div', { class: 'reply-item', dataset: { id: item.item_id } });
  const show = () => {
    row.replaceChildren(
      el('span', { class: 'reply-title', text: item.item_name }),
      el('span', { class: 'reply-text', text: item.item_content }),
      el('span', { class: 'actions' }, [
        el('button', { class: 'btn btn-small', text: t('edit'), attrs: { type: 'button' }, on: { click: edit } }),
        ' ',
        el('button', {
          class: 'btn btn-small btn-danger-soft', text: t('delete'), attrs: { type: 'button' },
          on: { click: () => window.confirm(t('confirmDelete')) && act(session.del('/reply_content', { id: item.item_id })) },
        }),
      ]),
    );
  };
  const edit = () => {
    const title = el('input', { class: 'field', attrs: { value: item.item_name, 'aria-label': t('itemTitle') } });
    const text = el('textarea', { class: 'field', text: item.item_content, attrs: { rows: 3, 'aria-label': t('itemContent') } });
    row.replaceChildren(title, text, el('span', { class: 'actions' }, [
      el('button', {
        class: 'btn btn-small btn-primary', text: t('save'), attrs: { type: 'button' },
        on: { click: () => act(session.post('/reply_content_save', { reply_id: item.item_id, reply_title: title.value, reply_content: text.value })) },
      }),
      ' ',
      el('button', { class: 'btn btn-small', text: t('cancel'), attrs: { type: 'button' }, on: { click: show } }),
    ]));
    title.focus();
  };
  show();
  return row;
}

function draw() {
  const t = page.t;
  const box = $('#groups');
  box.replaceChildren();
  $('#groups-empty').hidden = groups.length > 0;
  for (const g of groups) {
    const title = el('input', { class: 'field', attrs: { placeholder: t('itemTitle'), 'aria-label': t('itemTitle'), required: true } });
    const text = el('textarea', { class: 'field', attrs: { rows: 2, placeholder: t('itemContent'), 'aria-label': t('itemContent'), required: true } });
    const add = el('form', {
      class: 'reply-add',
      on: {
        submit: (e) => {
          e.preventDefault();
          act(session.post('/reply_content', { group_id: g.group_id, item_name: title.value.trim(), content: text.value }));
        },
      },
    }, [title, text, el('button', { class: 'btn btn-primary btn-small', text: t('addItem'), attrs: { type: 'submit' } })]);
    box.append(el('section', { class: 'reply-group', dataset: { id: g.group_id } }, [
      el('header', {}, [
        el('h3', { text: g.group_name }),
        el('button', {
          class: 'btn btn-small btn-danger-soft', text: t('deleteGroup'), attrs: { type: 'button' },
          on: { click: () => window.confirm(t('confirmDelete')) && act(session.del('/reply', { id: g.group_id })) },
        }),
      ]),
      ...(g.items || []).map(itemRow),
      add,
    ]));
  }
}

async function start() {
  $('#group-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = $('#group-name').value.trim();
    if (!name) return;
    const r = await act(session.post('/reply', { group_name: name }));
    if (r.ok) $('#group-name').value = '';
  });
  await load();
}
