// Calls of the JSON API. Every call resolves, never rejects: the answer is a
// value {ok, status, code, msg, result, error}, where `ok` means HTTP 2xx and
// `code` 200, and `error` is set when no JSON answer came at all.
//
// The back office keeps its agent token with setToken(); it goes out in the
// header "quorel-token" on every call.

const TOKEN_KEY = 'tarvo.token';
let token = readStored(TOKEN_KEY);
let extraHeaders = {};

function readStored(key) {
  try { return localStorage.getItem(key) || ''; } catch { return ''; }
}

export function setToken(value) {
  token = value || '';
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // storage may be unavailable (private mode, blocked third-party storage)
  }
}

export const getToken = () => token;

// Headers added to every later call (for example the visitor's identity token).
export function setHeaders(headers) {
  extraHeaders = { ...headers };
}

function headers() {
  const h = { Accept: 'application/json', ...extraHeaders };
  if (token) h['quorel-token'] = token;
  return h;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) if (v !== undefined && v !== null) q.append(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}

// The value of an answer whose body has been read as text.
export function answerOf(status, text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return { ok: false, status, code: status, msg: '', result: undefined, error: 'not json' };
  }
  const code = typeof body?.code === 'number' ? body.code : status;
  const msg = typeof body?.msg === 'string' ? body.msg : (typeof body?.message === 'string' ? body.message : '');
  return { ok: status >= 200 && status < 300 && code === 200, status, code, msg, result: body?.result, error: '' };
}

async function call(method, path, { params, form, signal } = {}) {
  const init = { method, headers: headers(), signal, credentials: 'same-origin' };
  if (form) init.body = form instanceof FormData ? form : new URLSearchParams(form);
  try {
    const res = await fetch(path + query(params), init);
    return answerOf(res.status, await res.text());
  } catch (e) {
    return { ok: false, status: 0, code: 0, msg: '', result: undefined, error: e?.name === 'AbortError' ? 'aborted' : 'network' };
  }
}

export const get = (path, params, opts) => call('GET', path, { ...opts, params });
export const post = (path, form, opts) => call('POST', path, { ...opts, form });
export const del = (path, params, opts) => call('DELETE', path, { ...opts, params });

// Uploads one file as the multipart field `field`, reporting progress as a
// fraction 0..1. Resolves to the same value as the other calls.
export function upload(path, field, file, { onProgress } = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    for (const [k, v] of Object.entries(headers())) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => { if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total); };
    xhr.onload = () => resolve(answerOf(xhr.status, xhr.responseText));
    xhr.onerror = () => resolve({ ok: false, status: 0, code: 0, msg: '', result: undefined, error: 'network' });
    const form = new FormData();
    form.append(field, file, file.name);
    xhr.send(form);
  });
}
