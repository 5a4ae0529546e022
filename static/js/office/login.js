// The agents' login. The token is kept by lib/api.js for the API calls and the
// WebSocket of the back office.
import * as api from '../lib/api.js';
import { createI18n } from '../lib/i18n.js';
import { $ } from '../lib/dom.js';
import { texts } from './texts.js';

const i18n = createI18n(texts);
const t = i18n.t;
const reason = new URLSearchParams(location.search).get('reason') || '';

function render() {
  i18n.apply();
  document.title = `${t('loginTitle')} · tarvo`;
  const banner = $('#reason');
  banner.hidden = !['expired', 'invalid'].includes(reason);
  if (!banner.hidden) banner.textContent = t(reason);
}
render();
i18n.onChange(render);
$('#lang-btn').addEventListener('click', () => i18n.set(i18n.lang === 'zh' ? 'en' : 'zh'));

// A new picture each time (the address must differ, or the browser reuses it).
$('#captcha-btn').addEventListener('click', () => {
  $('#captcha-img').src = `/captcha?t=${Date.now()}`;
});

$('#login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const error = $('#error');
  error.textContent = '';
  const username = $('#username').value.trim();
  const password = $('#password').value;
  if (!username || !password) {
    error.textContent = t('needBoth');
    return;
  }
  const button = $('#submit');
  button.disabled = true;
  button.textContent = t('signingIn');
  const r = await api.post('/check', { username, password });
  button.disabled = false;
  button.textContent = t('submit');
  if (r.ok && r.result?.token) {
    api.setToken(r.result.token);
    // The demo password (or one the administrator reset) is replaced before anything else.
    location.assign(r.result.password_change_required ? '/setting_modifypass' : '/main');
    return;
  }
  if (r.code === 401) error.textContent = t('wrong');
  else error.textContent = t(r.error === 'network' ? 'network' : 'failed');
  $('#password').select();
});

if (api.getToken() && !reason) location.replace('/main');
