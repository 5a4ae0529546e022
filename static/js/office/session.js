// The agent's session in the back office: the API token kept by lib/api.js,
// every call through one place that sends an expired or refused token back to
// the login page, and the signed-in agent's own account.
import * as api from '../lib/api.js';

// The back office may run inside the frame of /main: leaving goes to the top.
function topWindow() {
  try { return window.top.location.origin === location.origin ? window.top : window; } catch { return window; }
}

export function toLogin(reason = '') {
  api.setToken('');
  const q = reason ? `?reason=${encodeURIComponent(reason)}` : '';
  topWindow().location.assign(`/login${q}`);
}

// The token check answers 401 "token失效" for an old token and 400 "验证失败"
// for one it cannot read; both end the session.
export function isSessionEnd(r) {
  return (r.code === 401 && r.msg === 'token失效') || (r.code === 400 && r.msg === '验证失败');
}

// The page where a login with the demo password (or one the administrator
// reset) chooses its own; until then the API answers nothing else.
export const PASSWORD_PAGE = '/setting_modifypass';
export const PASSWORD_FIRST = '请先修改密码';

// Whether the kept token is such a login's (read from its claims; the server
// decides all the same).
export function passwordChangePending() {
  try {
    const part = api.getToken().split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part)).password_change === true;
  } catch {
    return false;
  }
}

function toPasswordPage() {
  if (location.pathname !== PASSWORD_PAGE || window.top !== window) topWindow().location.assign(PASSWORD_PAGE);
}

function guarded(promise) {
  return promise.then((r) => {
    if (isSessionEnd(r)) toLogin(r.code === 401 ? 'expired' : 'invalid');
    else if (r.code === 403 && r.msg === PASSWORD_FIRST) toPasswordPage();
    return r;
  });
}

export const get = (path, params, opts) => guarded(api.get(path, params, opts));
export const post = (path, form, opts) => guarded(api.post(path, form, opts));
export const del = (path, params, opts) => guarded(api.del(path, params, opts));
export const upload = (path, field, file, opts) => api.upload(path, field, file, opts);
export const token = () => api.getToken();

// Pages of the back office call this first: without a token there is nothing to show.
export function requireToken() {
  if (!api.getToken()) {
    toLogin();
    return false;
  }
  if (passwordChangePending() && (location.pathname !== PASSWORD_PAGE || window.top !== window)) {
    toPasswordPage();
    return false;
  }
  return true;
}

// A new token (the password change answers one).
export const setToken = (value) => api.setToken(value);

let mePromise = null;
// {username, nickname, avator, uid, role} of the signed-in agent.
export function me() {
  mePromise ??= get('/kefuinfo').then((r) => (r.ok && r.result ? r.result : null));
  return mePromise;
}

export const isAdmin = (account) => Number(account?.role) === 1;

export function logout() {
  toLogin();
}
