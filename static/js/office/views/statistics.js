// Totals of the whole service and the agent's new visitors per day.
import { settingsPage, session, $ } from '../settings.js';
import { drawChart } from '../chart.js';

const page = settingsPage('statsTitle');
if (page) start();

async function start() {
  const [totals, chart] = await Promise.all([session.get('/statistics'), session.get('/kefu/chartStatistics')]);
  if (totals.ok && totals.result) {
    $('#stat-visitors').textContent = String(totals.result.visitors ?? 0);
    $('#stat-messages').textContent = String(totals.result.message ?? 0);
    $('#stat-sessions').textContent = String(totals.result.session ?? 0);
  }
  const entries = chart.ok && Array.isArray(chart.result) ? chart.result : [];
  const days = drawChart($('#chart-box'), entries, { label: (d, n) => `20${d}: ${n}`, title: page.t('chartTitle') });
  $('#chart-empty').hidden = days.some((d) => d.num > 0);
}
