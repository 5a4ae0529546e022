// Every home-page text; the page "index" is the one the editor changes.
import { settingsPage, session, cell, el, $ } from '../settings.js';

let pages = null;
const page = settingsPage('pagesTitle', (t) => draw(t));

function draw(t) {
  if (!pages) return;
  $('#rows').replaceChildren(...pages.map((p) => el('tr', {}, [
    cell(String(p.id)), cell(p.page), cell(p.title_cn),
    el('td', { class: 'actions' }, [p.page === 'index' ? el('a', { class: 'btn btn-small', text: t('editPage'), attrs: { href: '/setting_indexpage' } }) : null]),
  ])));
}

if (page) {
  session.get('/aboutpages').then((r) => {
    pages = r.ok && Array.isArray(r.result) ? r.result : [];
    draw(page.t);
  });
}
