// Both browsers of a live chat, played by the tests: agents and visitors over
// HTTP and WebSocket, with the pushes they receive collected by type.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { BIN, db, startServer } from './server.mjs';
import { call, login } from './api.mjs';

export { call, login };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');

// The location database of the chat tests: loopback is the local machine as
// the shipped database writes it, 198.51.100.0/24 a known place, 192.0.2.0/24 a
// listed network without names; every other address is unknown.
export const PLACES = {
  local: '127.0.0.1',
  beijing: '198.51.100.7',
  nameless: '192.0.2.1',
  unknown: '203.0.113.9',
};
let ipdbBytes;
function testIpdb() {
  if (!ipdbBytes) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-ipdb-'));
    const input = [
      '127.0.0.0/8\t本机地址\t本机地址\t',
      '198.51.100.0/24\t中国\t北京\t北京',
      '192.0.2.0/24\t\t\t',
    ].join('\n');
    fs.writeFileSync(path.join(dir, 'in.txt'), input);
    execFileSync(path.join(path.dirname(BIN), 'ipdb_build'), [path.join(dir, 'in.txt'), path.join(dir, 'out.ipdb')]);
    ipdbBytes = fs.readFileSync(path.join(dir, 'out.ipdb'));
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return ipdbBytes;
}

// A server for chat tests: loopback is a trusted proxy, so that each simulated
// client brings its own address in X-Forwarded-For (the message limiter
// counts per address), and the test location database is installed.
export function startChatServer({ env = {}, files = {} } = {}) {
  return startServer({
    env: { TARVO_TRUSTED_PROXIES: '127.0.0.1', ...env },
    files: { 'config/city.free.ipdb': testIpdb(), ...files },
  });
}

// An RS256 token of the sign-in platform, signed with `privateKey`.
export function identityToken(privateKey, claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'RS256', typ: 'JWT' })}.${part(claims)}`;
  return `${body}.${crypto.sign('sha256', Buffer.from(body), privateKey).toString('base64url')}`;
}

// A visitor's credential as the server makes it, under the agent-token key the
// test gave it or the one it keeps in its working directory: for the visitors
// that tests put straight into the schema, which never logged in.
export function visitorCredential(server, visitorId, { platform = false } = {}) {
  const agentKey = server.tokenKey ?? fs.readFileSync(path.join(server.dir, 'config/secrets/token_key'), 'utf8').trim();
  const key = crypto.createHmac('sha256', agentKey)
    .update('tarvo visitor credential').digest();
  const now = Math.floor(Date.now() / 1000);
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ typ: 'visitor', vid: visitorId, idp: platform, iat: now, exp: now + 3600 })}`;
  return `${body}.${crypto.createHmac('sha256', key).update(body).digest('base64url')}`;
}

// A fresh client address for each call (TEST-NET-2 and the benchmark range:
// only ever written into headers).
let ipCounter = 0;
export function nextIp() {
  ipCounter++;
  return `198.18.${Math.floor(ipCounter / 250) % 250}.${(ipCounter % 250) + 1}`;
}

// One connection per server for the accounts the tests add.
const accountConnections = new Map();

// Adds an agent account straight into the schema and logs it in.
export async function addAgent(server, name, { id, nickname = `nick-${name}`, avator = `/static/images/${name}.png`,
  password = `pw-${name}` } = {}) {
  if (!accountConnections.has(server.schema)) accountConnections.set(server.schema, db(server.schema));
  const conn = await accountConnections.get(server.schema);
  const [r] = await conn.execute(
    'INSERT INTO `user` (`id`, `name`, `password`, `nickname`, `avator`, `role`, `created_at`, `updated_at`) ' +
    'VALUES (?, ?, ?, ?, ?, 0, NOW(), NOW())',
    [id ?? null, name, md5(password), nickname, avator]);
  return { id: r.insertId, name, nickname, avator, token: await login(server, name, password) };
}

// POST /visitor_login as the chat page makes it, from `ip` when given, with
// the credential of an earlier login when given.
export function visitorLogin(server, form, { ip, visitorToken, userAgent = 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120', headers = {} } = {}) {
  return post(server, '/visitor_login', form, { ip, visitorToken, headers: { 'User-Agent': userAgent, ...headers } });
}

// A form POST with an optional client address, agent token and visitor credential.
export async function post(server, pathname, form, { ip, token, visitorToken, headers = {} } = {}) {
  const h = { 'Content-Type': 'application/x-www-form-urlencoded', ...headers };
  if (ip) h['X-Forwarded-For'] = ip;
  if (token) h['quorel-token'] = token;
  if (visitorToken) h['X-Visitor-Token'] = visitorToken;
  const res = await fetch(new URL(pathname, server.url), { method: 'POST', headers: h, body: new URLSearchParams(form) });
  const text = await res.text();
  let body;
  try { body = JSON.parse(text); } catch { body = undefined; }
  return { status: res.status, text, body };
}

// A GET with query parameters and an optional agent token or visitor
// credential; {status, text, body}.
export function get(server, pathname, query = {}, { token, visitorToken } = {}) {
  return call(server, 'GET', pathname, { query, token, visitorToken });
}

// One WebSocket end as a page holds it. Every text frame received is kept,
// parsed, in `pushes` and as received in `raw`.
export class Peer {
  constructor(socket) {
    this.ws = socket;
    this.pushes = [];
    this.raw = [];
    this.taken = new Set();
    this.listeners = new Set();
    this.closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));
    socket.on('message', (data) => {
      const text = data.toString('utf8');
      let push;
      try { push = JSON.parse(text); } catch { push = { type: undefined, data: text }; }
      this.raw.push(text);
      this.pushes.push(push);
      for (const wake of this.listeners) wake();
    });
  }

  // Waits for the next push of `type` that no earlier call took and that
  // `where` accepts; throws after `timeoutMs`.
  next(type, { timeoutMs = 5000, where = () => true } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        for (let i = 0; i < this.pushes.length; i++) {
          if (this.taken.has(i) || this.pushes[i].type !== type || !where(this.pushes[i])) continue;
          this.taken.add(i);
          done();
          resolve({ ...this.pushes[i], raw: this.raw[i] });
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no "${type}" push within ${timeoutMs} ms; got ${JSON.stringify(this.raw)}`));
      }, timeoutMs);
      const done = () => { clearTimeout(timer); this.listeners.delete(look); };
      if (!look()) this.listeners.add(look);
    });
  }

  // Pushes of `type` received so far (taken or not).
  all(type) { return this.pushes.filter((p) => p.type === type); }

  send(value) { this.ws.send(typeof value === 'string' ? value : JSON.stringify(value)); }

  // Stops taking bytes from the socket, as a page whose machine hangs.
  stall() { this.ws._socket.pause(); }

  isOpen() { return this.ws.readyState === WebSocket.OPEN; }

  async close() {
    if (this.ws.readyState === WebSocket.CLOSED) return;
    this.ws.close();
    await this.closed;
  }
}

// Opens a WebSocket; resolves to a Peer, or to {status, body} when the server
// answered the handshake with an HTTP answer instead.
export function openSocket(server, pathname, query = {}, { ip } = {}) {
  const url = new URL(pathname, server.url.replace(/^http/, 'ws'));
  for (const [k, v] of Object.entries(query)) url.searchParams.set(k, v);
  const headers = ip ? { 'X-Forwarded-For': ip } : {};
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers });
    const peer = new Peer(socket);
    socket.once('open', () => resolve(peer));
    socket.once('unexpected-response', (req, res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let body;
        try { body = JSON.parse(text); } catch { body = undefined; }
        resolve({ status: res.statusCode, text, body });
      });
    });
    socket.once('error', reject);
  });
}

// The page sees its socket open a moment before the server has registered
// it; the server reads a connection's frames only once it is registered, so
// the answer to a "ping" says it is. That "pong" is then forgotten, so tests
// see only what came besides it.
async function untilRegistered(peer) {
  peer.send({ type: 'ping', data: 'registered?' });
  await peer.next('pong', { timeoutMs: 30000 });
  const i = peer.pushes.findIndex((p) => p.type === 'pong');
  peer.pushes.splice(i, 1);
  peer.raw.splice(i, 1);
  peer.taken.clear();
  return peer;
}

export async function openAgent(server, agent) {
  const peer = await openSocket(server, '/ws_kefu', { 'quorel-token': agent.token });
  if (!(peer instanceof Peer)) throw new Error(`agent socket refused: ${peer.text}`);
  return untilRegistered(peer);
}

// `token` is the visitor's credential, which the page sends in the address.
export async function openVisitor(server, visitorId, { ip, token } = {}) {
  const peer = await openSocket(server, '/ws_visitor', { visitor_id: visitorId, visitor_token: token ?? '' }, { ip });
  if (!(peer instanceof Peer)) throw new Error(`visitor socket refused: ${peer.text}`);
  return untilRegistered(peer);
}

// A visitor of `agentName` logged in and connected: {id, token, record, peer,
// ip}. A visitor logs in again as itself with the `visitorId` and `token` of
// an earlier login.
export async function newVisitor(server, agentName, { ip = nextIp(), visitorId = '', token = '', refer = 'https://shop.example/' } = {}) {
  const r = await visitorLogin(server, { to_id: agentName, visitor_id: visitorId, refer }, { ip, visitorToken: token });
  if (r.body?.code !== 200) throw new Error(`visitor login failed: ${r.text}`);
  const { visitor_token: credential, ...record } = r.body.result;
  const id = record.visitor_id;
  const peer = await openVisitor(server, id, { ip, token: credential });
  return { id, token: credential, record, peer, ip };
}

// A visitor's chat message (POST /2/message, type "visitor") from a fresh address.
export function visitorSays(server, visitor, agentName, content, { ip = nextIp() } = {}) {
  return post(server, '/2/message', { from_id: visitor.id, to_id: agentName, content, type: 'visitor' }, { ip, visitorToken: visitor.token });
}

// An agent's answer through the back office (POST /kefu/message) from a fresh address.
export function agentSays(server, agent, visitorId, content, { ip = nextIp() } = {}) {
  return post(server, '/kefu/message', { to_id: visitorId, content, type: 'kefu' }, { ip, token: agent.token });
}

// The same two for steps that must be accepted: any other answer fails the test there.
export async function visitorSaysOk(...args) { return accepted(await visitorSays(...args)); }
export async function agentSaysOk(...args) { return accepted(await agentSays(...args)); }

function accepted(r) {
  if (r.status !== 200 || r.body?.code !== 200) {
    throw new assert.AssertionError({ message: `message refused: ${r.status} ${JSON.stringify(r.body)}` });
  }
  return r;
}
