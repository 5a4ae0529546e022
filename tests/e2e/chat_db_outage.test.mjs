// A message sent while the database does not answer: refused as not stored
// (not "no such user"), and accepted again once the database is back.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { db, dbEnv, startServerIn, waitFor } from './lib/server.mjs';
import { startChatServer, addAgent, openAgent, newVisitor, visitorSays, visitorSaysOk, post, sleep } from './lib/chat.mjs';

// A TCP relay in front of MariaDB that can be cut (every connection dropped,
// new ones closed at once) and restored. It keeps its port all along: a port
// given back for a moment can be taken by a server of another test file.
async function databaseRelay(target) {
  const sockets = new Set();
  let cut = false;
  const server = net.createServer((client) => {
    client.on('error', () => {});
    if (cut) return client.destroy();
    const upstream = net.connect(target, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream).pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cut() {
      cut = true;
      for (const s of sockets) s.destroy();
    },
    restore() {
      cut = false;
    },
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

describe('messages while the database is away', () => {
  let relay;
  let server;
  before(async () => {
    relay = await databaseRelay(Number((await dbEnv()).TARVO_DB_PORT));
    const first = await startChatServer();
    await first.stop();
    const conf = path.join(first.dir, 'config', 'mysql.json');
    const settings = JSON.parse(await fsp.readFile(conf, 'utf8'));
    await fsp.writeFile(conf, JSON.stringify({ ...settings, Port: String(relay.port) }), { mode: 0o600 });
    server = await startServerIn({ dir: first.dir, schema: first.schema }, { env: { TARVO_TRUSTED_PROXIES: '127.0.0.1' } });
  });
  after(() => relay?.close());

  test('refused as not stored, then accepted once it is back', async () => {
    const agent = await addAgent(server, 'outage');
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'outage');
    await visitorSaysOk(server, v, 'outage', 'before');

    relay.cut();
    await sleep(1200);  // what the route keeps of the two parties is at most a second old
    const during = await visitorSays(server, v, 'outage', 'during');
    assert.equal(during.status, 503);
    assert.deepEqual(during.body, { code: 500, msg: '消息未保存，请重试' });

    relay.restore();
    await waitFor(async () => (await visitorSays(server, v, 'outage', 'after')).body?.code === 200,
      { timeoutMs: 15000, intervalMs: 300, what: 'a message accepted again' });
    const conn = await db(server.schema);
    const [rows] = await conn.execute('SELECT content FROM message WHERE visitor_id = ? ORDER BY id', [v.id]);
    const stored = rows.map((r) => r.content);
    assert.equal(stored[0], 'before');
    assert.ok(!stored.includes('during'), 'the refused message was not stored');
    assert.ok(stored.includes('after'));
    await conn.end();
    await kefu.close();
  });

  test('an agent login the database could not answer is no failed attempt', async () => {
    await addAgent(server, 'outage-login', { password: 'right' });
    const check = (password) => post(server, '/check', { username: 'outage-login', password }, { ip: '10.66.0.1' });
    relay.cut();
    await sleep(1200);
    // More than the wrong passwords an address may try.
    for (let i = 0; i < 12; i++) {
      const r = await check(i % 2 ? 'right' : 'wrong');
      assert.deepEqual([r.status, r.body], [503, { code: 500, message: 'Login temporarily unavailable' }]);
    }
    relay.restore();
    await waitFor(async () => (await check('right')).body?.code === 200,
      { timeoutMs: 15000, intervalMs: 300, what: 'the login accepted' });
    assert.equal((await check('wrong')).body.code, 401, 'wrong passwords are still counted, from zero');
  });
});
