// The agents' login: the API token is kept by lib/api.js for the back office.
import * as api from './lib/api.js';
import { createI18n } from './lib/i18n.js';
import { $ } from './lib/dom.js';

const i18n = createI18n({
  zh: { title: '客服登录', username: '用户名', password: '密码', submit: '登录', wrong: '用户名或密码不正确', failed: '暂时无法登录，请稍后再试' },
  en: { title: 'Agent login', username: 'User name', password: 'Password', submit: 'Log in', wrong: 'Wrong user name or password', failed: 'Logging in is not possible right now' },
});
i18n.apply();

$('#login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('#error').textContent = '';
  const r = await api.post('/check', { username: $('#username').value, password: $('#password').value });
  if (r.ok && r.result?.token) {
    api.setToken(r.result.token);
    location.assign('/main');
    return;
  }
  $('#error').textContent = i18n.t(r.code === 401 ? 'wrong' : 'failed');
});
