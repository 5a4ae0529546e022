// The database page: a live sign that the database answers, and where its
// settings live. The settings themselves stay on the server.
import { settingsPage, session, $ } from '../settings.js';

let totals = null;
const page = settingsPage('mysqlTitle', (t) => draw(t));

function draw(t) {
  if (!totals) return;
  $('#db-status').textContent = t('mysqlStatus', { visitors: totals.visitors ?? 0, messages: totals.message ?? 0 });
}

if (page) {
  session.get('/statistics').then((r) => {
    if (!r.ok) return;
    totals = r.result || {};
    draw(page.t);
  });
}
