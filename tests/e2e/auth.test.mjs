import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, db, dailyLog, logsWritten } from './lib/server.mjs';

const DEMO_PASSWORD = 'tarvo-demo';
const CROSS_SITE = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'POST, GET, OPTIONS, PUT, DELETE,UPDATE',
  'access-control-allow-headers': 'Authorization, Content-Length, X-CSRF-Token, Token,session',
  'access-control-expose-headers': 'Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers',
  'access-control-allow-credentials': 'true',
};

function login(server, username, password) {
  return fetch(`${server.url}/check`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ username, password }),
  });
}

describe('agent login and request guards', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('login answers with message, never msg', async () => {
    const cases = [
      ['admin', 'wrong', 401, 'Incorrect username or password'],
      ['nobody', DEMO_PASSWORD, 401, 'Incorrect username or password'],
      ['admin', DEMO_PASSWORD, 200, 'Login successful'],
    ];
    for (const [user, pass, code, message] of cases) {
      const res = await login(server, user, pass);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
      const body = await res.json();
      assert.equal(body.code, code, `${user}/${pass}`);
      assert.equal(body.message, message);
      assert.equal(body.msg, undefined);
      if (code === 200) {
        assert.match(body.result.token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
        const claims = JSON.parse(Buffer.from(body.result.token.split('.')[1], 'base64url'));
        assert.equal(claims.kefu_name, 'admin');
        assert.equal(claims.create_time, body.result.created_at);
      }
    }
  });

  test('a deleted account can no longer log in', async () => {
    const conn = await db(server.schema);
    try {
      await conn.query("INSERT INTO user (name, password, nickname, avator, role, created_at, updated_at, deleted_at) VALUES ('gone', MD5('pw'), 'Gone', '', 0, NOW(), NOW(), NOW())");
    } finally {
      await conn.end();
    }
    assert.equal((await (await login(server, 'gone', 'pw')).json()).code, 401);
  });

  test('cross-site headers on routes and 404s but not on static files', async () => {
    for (const [method, p] of [['POST', '/check'], ['GET', '/no/such/path'], ['OPTIONS', '/check']]) {
      const res = await fetch(server.url + p, { method });
      if (p !== '/check' || method !== 'POST') assert.equal(res.status, 404, `${method} ${p}`);
      for (const [name, value] of Object.entries(CROSS_SITE)) {
        assert.equal(res.headers.get(name), value, `${method} ${p} ${name}`);
      }
    }
    const asset = await fetch(`${server.url}/static/templates/index.html`);
    assert.equal(asset.status, 200);
    assert.equal(asset.headers.get('access-control-allow-origin'), null);
    assert.equal(asset.headers.get('set-cookie'), null);
  });

  test('captcha is a 107x36 PNG with a session cookie and no caching', async () => {
    const first = await fetch(`${server.url}/captcha`);
    assert.equal(first.status, 200);
    assert.equal(first.headers.get('content-type'), 'image/png');
    assert.equal(first.headers.get('cache-control'), 'no-cache, no-store, must-revalidate');
    assert.equal(first.headers.get('pragma'), 'no-cache');
    assert.equal(first.headers.get('expires'), '0');
    const png = Buffer.from(await first.arrayBuffer());
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 107);
    assert.equal(png.readUInt32BE(20), 36);

    const cookie = first.headers.get('set-cookie');
    assert.match(cookie, /^tarvo=[^;]+; Path=\/; Expires=[^;]+ GMT; Max-Age=3600; HttpOnly; SameSite=Lax$/);
    const second = await fetch(`${server.url}/captcha`, { headers: { Cookie: cookie.split(';')[0] } });
    const secondCookie = second.headers.get('set-cookie');
    assert.notEqual(secondCookie.split(';')[0], cookie.split(';')[0]);
  });

  test('the daily log has one line per request, masks tokens, and skips static files', async () => {
    await fetch(`${server.url}/nothing-here?quorel-token=SECRET-TOKEN&x=1&Authorization=Bearer%20ABC`);
    await fetch(`${server.url}/static/templates/index.html?static-marker=1`);
    await logsWritten(server);
    const log = dailyLog(server);
    assert.match(log, /time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=info msg="\| 404 \| +[\d.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET \| \/nothing-here\?quorel-token=\*\*\*&x=1&Authorization=\*\*\* \|"/);
    assert.doesNotMatch(log, /static-marker/);
  });

  test('no password, digest, token or key reaches any log', async () => {
    const res = await login(server, 'admin', DEMO_PASSWORD);
    const { token } = (await res.json()).result;
    await fetch(`${server.url}/nothing?quorel-token=${token}`, { headers: { 'quorel-token': token } });
    const conn = await db(server.schema);
    let digest;
    try {
      [[{ password: digest }]] = await conn.query("SELECT password FROM user WHERE name = 'admin'");
    } finally {
      await conn.end();
    }
    const secrets = fs.readdirSync(path.join(server.dir, 'config', 'secrets'))
      .map((f) => fs.readFileSync(path.join(server.dir, 'config', 'secrets', f), 'utf8').trim());
    assert.ok(secrets.length > 0, 'the generated keys are kept under config/secrets');
    await logsWritten(server);
    const everything = server.stdout() + server.stderr() + dailyLog(server);
    for (const secret of [DEMO_PASSWORD, digest, token, ...secrets]) {
      assert.ok(secret.length > 4);
      assert.equal(everything.includes(secret), false, `a secret of length ${secret.length} was logged`);
    }
  });

  test('generated keys are readable by their owner only', () => {
    const dir = path.join(server.dir, 'config', 'secrets');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    for (const f of fs.readdirSync(dir)) {
      assert.equal(fs.statSync(path.join(dir, f)).mode & 0o777, 0o600, f);
    }
  });
});
