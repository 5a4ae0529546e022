// Calls of the JSON API as the back office makes them: form bodies, the agent
// token in the "quorel-token" header.
import { startServer, db } from './server.mjs';

export const DEMO_PASSWORD = 'tarvo-demo';

// {status, headers, text, body}; body is the parsed JSON, or undefined.
// `visitorToken` is a visitor's credential, sent as the chat window sends it.
export async function call(server, method, path, { token, visitorToken, form, query, multipart } = {}) {
  const url = new URL(path, server.url);
  for (const [k, v] of Object.entries(query ?? {})) url.searchParams.set(k, v);
  const headers = {};
  if (token) headers['quorel-token'] = token;
  if (visitorToken) headers['X-Visitor-Token'] = visitorToken;
  let body;
  if (multipart) {
    body = multipart;
  } else if (form) {
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
    body = new URLSearchParams(form);
  }
  const res = await fetch(url, { method, headers, body });
  const text = await res.text();
  let parsed;
  try { parsed = JSON.parse(text); } catch { parsed = undefined; }
  return { status: res.status, headers: res.headers, text, body: parsed };
}

// The agent token of a name and password; throws when the login fails.
export async function login(server, username, password = DEMO_PASSWORD) {
  const { body } = await call(server, 'POST', '/check', { form: { username, password } });
  if (body?.code !== 200) throw new Error(`login of ${username} failed: ${JSON.stringify(body)}`);
  return body.result.token;
}

// Creates an agent account with role 0 through the API (as admin) and logs it in.
export async function newAgent(server, adminToken, username, password = `pw-${username}-secret`) {
  const r = await call(server, 'POST', '/register', { token: adminToken, form: { username, password, nickname: username } });
  if (r.body?.code !== 200) throw new Error(`register ${username}: ${r.text}`);
  return { id: r.body.result.user_id, token: await login(server, username, password), password };
}

// A fresh server with a database connection, the administrator's token and an
// agent "agent1" of role 0: what most administration tests start from.
export async function adminAndAgent() {
  const server = await startServer();
  const conn = await db(server.schema);
  const admin = await login(server, 'admin');
  const agent = await newAgent(server, admin, 'agent1');
  return { server, conn, admin, agent };
}
