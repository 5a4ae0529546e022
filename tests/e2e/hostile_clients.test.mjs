// The server against careless and hostile clients: wrong passwords in bulk,
// forms built to cost memory, paths built to forge log lines.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { rawRequest, startServer, waitFor } from './lib/server.mjs';
import { Peer, addAgent, openSocket, post, startChatServer, visitorLogin } from './lib/chat.mjs';

const DEMO_PASSWORD = 'tarvo-demo';

// One request from a chosen loopback address: {status, headers, text}.
function request(server, { path = '/check', method = 'POST', body = '', type, from = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Length': Buffer.byteLength(body) };
    if (type) headers['Content-Type'] = type;
    const req = http.request({ host: '127.0.0.1', port: server.port, path, method, headers, localAddress: from, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
    req.on('error', reject);
    req.end(body);
  });
}

async function login(server, username, password, from) {
  const res = await request(server, {
    body: new URLSearchParams({ username, password }).toString(),
    type: 'application/x-www-form-urlencoded',
    from,
  });
  assert.equal(res.status, 200);
  return { ...JSON.parse(res.text), retryAfter: res.headers['retry-after'] };
}

function rss(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

describe('failed logins are limited', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('per address: after ten wrong passwords the address waits, others do not', async () => {
    for (let i = 0; i < 10; i++) {
      const r = await login(server, `nobody${i}`, 'wrong', '127.0.0.2');
      assert.equal(r.code, 401, `attempt ${i}`);
    }
    const refused = await login(server, 'admin', DEMO_PASSWORD, '127.0.0.2');
    assert.equal(refused.code, 429);
    assert.equal(refused.message, 'Too many failed logins, try again later');
    assert.ok(Number(refused.retryAfter) > 0 && Number(refused.retryAfter) <= 600, refused.retryAfter);
    assert.equal((await login(server, 'admin', DEMO_PASSWORD, '127.0.0.3')).code, 200);
  });

  test('per account: wrong passwords from many addresses and spellings lock the name', async () => {
    const spellings = ['admin', 'Admin', 'ADMIN ', 'aDmIn  '];
    let n = 0;
    for (let a = 0; a < 5; a++) {
      for (let i = 0; i < 6; i++, n++) {
        const r = await login(server, spellings[n % spellings.length], 'wrong', `127.0.1.${a + 1}`);
        assert.equal(r.code, 401, `attempt ${n}`);
      }
    }
    const refused = await login(server, 'admin', DEMO_PASSWORD, '127.0.2.1');
    assert.equal(refused.code, 429);
    assert.ok(Number(refused.retryAfter) > 0);
  });
});

describe('forms and paths built to hurt', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('forms over a limit are refused with 413 and cost no lasting memory', async () => {
    const urlencoded = 'application/x-www-form-urlencoded';
    const cases = [
      ['an URL-encoded body over 1 MiB', 'a&'.repeat(600 * 1024), urlencoded],
      ['a million empty fields', 'a&'.repeat(512 * 1024 - 1) + 'a', urlencoded],
      ['2000 empty parts', '--B\r\n\r\n\r\n'.repeat(2000) + '--B--\r\n', 'multipart/form-data; boundary=B'],
    ];
    for (const [what, body, type] of cases) {
      const res = await request(server, { body, type });
      assert.equal(res.status, 413, what);
    }
    const before = rss(server.proc.pid);
    // Eight at once, as the measurement that found the fault did.
    const body = 'a&'.repeat(512 * 1024 - 1) + 'a';
    const answers = await Promise.all(Array.from({ length: 8 }, () => request(server, { body, type: urlencoded })));
    assert.deepEqual(answers.map((a) => a.status), Array(8).fill(413));
    const grown = rss(server.proc.pid) - before;
    assert.ok(grown < 100 * 1024 * 1024, `resident memory grew by ${grown} bytes`);
    // A login still works.
    assert.equal((await login(server, 'admin', DEMO_PASSWORD)).code, 200);
  });

  test('a path with a line break is 400 and forges no log line; other control bytes are escaped', async () => {
    const answer = await rawRequest(server.port,
      'GET /x%0A[tarvo]%20forged HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(answer, /^HTTP\/1\.1 400 /);
    assert.equal((await request(server, { method: 'GET', path: '/colour%1B[31m' })).status, 404);
    const line = await waitFor(() => server.stdout().split('\n').find((l) => l.includes('/colour')),
      { what: 'the request line' });
    assert.ok(line.includes('/colour\\x1b[31m'), line);
    assert.equal(server.stdout().includes('\x1b'), false);
    assert.equal(server.stdout().split('\n').some((l) => l.startsWith('[tarvo] forged')), false);
  });
});

describe('what one client address can hold', () => {
  let server;
  let agent;
  before(async () => {
    // Loopback is the trusted proxy: each address below comes in X-Forwarded-For.
    server = await startChatServer({ env: { TARVO_SOCKETS_PER_ADDRESS: '3', TARVO_LOGINS_PER_MINUTE: '4' } });
    agent = await addAgent(server, 'capped');
  });

  test('WebSockets: visitors and agents of one address share a cap, other addresses have their own', async () => {
    const r = await visitorLogin(server, { to_id: 'capped', refer: 'https://shop.example/' }, { ip: '198.18.7.1' });
    const query = { visitor_id: r.body.result.visitor_id, visitor_token: r.body.result.visitor_token };
    const visitor = () => openSocket(server, '/ws_visitor', query, { ip: '198.18.7.2' });
    const agentFrom = (ip) => openSocket(server, '/ws_kefu', { 'quorel-token': agent.token }, { ip });
    const held = [await visitor(), await visitor(), await agentFrom('198.18.7.2')];
    assert.ok(held.every((p) => p instanceof Peer), 'three sockets of one address');
    for (const over of [await visitor(), await agentFrom('198.18.7.2')]) {
      assert.ok(!(over instanceof Peer), 'a fourth socket');
      assert.equal(over.status, 429);
    }
    const other = await openSocket(server, '/ws_visitor', query, { ip: '198.18.7.3' });
    assert.ok(other instanceof Peer, 'another address');
    // A socket that ended gives its place back.
    await held[0].close();
    const again = await waitFor(async () => {
      const p = await visitor();
      return p instanceof Peer ? p : undefined;
    }, { what: 'a socket in the freed place' });
    await Promise.all([...held.slice(1), other, again].map((p) => p.close()));
  });

  test('logins: past the cap of a minute an address is refused, another is not', async () => {
    const visitorFrom = (ip) => visitorLogin(server, { to_id: 'capped', refer: 'https://shop.example/' }, { ip });
    const agentFrom = (ip) => post(server, '/check', { username: 'capped', password: 'pw-capped' }, { ip });
    for (const [what, login] of [['visitor', visitorFrom], ['agent', agentFrom]]) {
      // The first login of an address is not counted.
      for (let i = 0; i < 5; i++) assert.equal((await login('198.18.8.1')).body.code, 200, `${what} login ${i}`);
      const refused = await login('198.18.8.1');
      assert.equal(refused.status, 429, what);
      assert.equal(refused.body.code, 429, what);
      assert.equal((await login('198.18.8.2')).body.code, 200, `${what} login from another address`);
    }
  });
});
