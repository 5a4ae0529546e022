// The overview: who is online now, the totals and the last weeks' visitors.
import { settingsPage, session, el, $ } from '../settings.js';
import { avatar } from '../../lib/dom.js';
import { previewText } from '../../lib/content.js';
import { drawChart } from '../chart.js';

const VISITOR_AVATAR = '/static/images/1.png';
const page = settingsPage('panelTitle');

async function start() {
  const [online, totals, chart] = await Promise.all([session.get('/visitors_kefu_online'), session.get('/statistics'), session.get('/kefu/chartStatistics')]);
  const visitors = online.ok && Array.isArray(online.result) ? online.result : [];
  $('#stat-online').textContent = String(visitors.length);
  if (totals.ok && totals.result) {
    $('#stat-visitors').textContent = String(totals.result.visitors ?? 0);
    $('#stat-messages').textContent = String(totals.result.message ?? 0);
  }
  drawChart($('#chart-box'), chart.ok && Array.isArray(chart.result) ? chart.result : [], { label: (d, n) => `20${d}: ${n}`, title: page.t('chartTitle') });
  $('#online-list').replaceChildren(...visitors.map((v) => el('li', {}, [el('div', { class: 'visitor', attrs: { tabindex: '0', role: 'link' }, on: { click: () => openInbox(v.uid), keydown: (e) => { if (e.key === 'Enter') openInbox(v.uid); } } }, [
    el('span', { class: 'visitor-pic' }, [avatar(v.avator, VISITOR_AVATAR), el('span', { class: 'presence-dot on' })]),
    el('span', { class: 'visitor-main' }, [
      el('span', { class: 'visitor-name', text: v.username || v.uid }),
      el('span', { class: 'visitor-last', text: previewText(v.last_message === 'new visitor' ? page.t('newVisitor') : v.last_message, { image: page.t('image'), file: page.t('file') }) }),
    ]),
  ])])));
  $('#online-empty').hidden = visitors.length > 0;
  $('#open-inbox').addEventListener('click', (e) => {
    if (window.parent === window) return;
    e.preventDefault();
    openInbox('');
  });
}

// Inside the back office's frame the inbox opens beside, not instead of, this
// view, with the visitor's conversation when one was picked.
function openInbox(uid) {
  if (window.parent === window) {
    location.assign('/main');
    return;
  }
  window.parent.postMessage({ source: 'tarvo-office', type: 'open', path: '/chat_main', uid }, location.origin);
}

if (page) start();
