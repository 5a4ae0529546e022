// Three servers behind haproxy when a node dies or Redis goes away.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, freePort, runTarvo, startServerIn, waitFor, workdir, logsWritten } from './lib/server.mjs';
import { addAgent, openAgent, newVisitor, visitorSays, visitorSaysOk, agentSaysOk, get, sleep, startChatServer } from './lib/chat.mjs';
import { registered, startCluster, startRedis } from './lib/cluster.mjs';

const TTL_MS = 2000;  // TARVO_REDIS_TTL_SECONDS of the cluster

async function stored(conn, visitorId) {
  const [rows] = await conn.execute('SELECT mes_type, content FROM message WHERE visitor_id = ? ORDER BY id', [visitorId]);
  return rows.map((r) => `${r.mes_type}:${r.content}`);
}

describe('a node killed with kill -9', () => {
  let c;
  let conn;
  before(async () => {
    c = await startCluster();
    conn = await db(c.schema);
  });

  test('its agent counts as offline within the time-to-live, its visitors get status 0, nothing stored is lost',
    async () => {
      const [A, B, C] = c.via;
      const stay = await addAgent(c.front, 'stay');
      const gone = await addAgent(c.front, 'gone');
      const stayPeer = await openAgent(A, stay);
      await openAgent(B, gone);
      const onB = await newVisitor(B, 'stay');
      const onC = await newVisitor(C, 'stay');
      await registered(stayPeer, onB, onC);
      await visitorSaysOk(c.front, onB, 'stay', 'before the crash');
      await agentSaysOk(c.front, stay, onB.id, 'answer before the crash');
      await onB.peer.next('message');
      const before = await stored(conn, onB.id);

      let list = await get(A, '/other_kefulist', {}, { token: stay.token });
      assert.equal(list.body.result.find((k) => k.name === 'gone').status, 'online');

      const killedAt = Date.now();
      await c.nodes[1].stop();  // SIGKILL
      await waitFor(async () => {
        list = await get(A, '/other_kefulist', {}, { token: stay.token });
        return list.body.result.find((k) => k.name === 'gone').status === 'offline';
      }, { timeoutMs: TTL_MS + 3000, what: 'the dead node\'s agent offline' });
      assert.ok(Date.now() - killedAt <= TTL_MS + 1500, `offline after ${Date.now() - killedAt} ms`);

      await waitFor(async () => {
        const [[row]] = await conn.execute('SELECT status FROM visitor WHERE visitor_id = ?', [onB.id]);
        return row.status === 0;
      }, { timeoutMs: TTL_MS + 4000, what: 'status 0 for the dead node\'s visitor' });
      const [[alive]] = await conn.execute('SELECT status FROM visitor WHERE visitor_id = ?', [onC.id]);
      assert.equal(alive.status, 1, 'a visitor on a live node stays online');
      assert.deepEqual(await stored(conn, onB.id), before);
      assert.deepEqual(before, ['visitor:before the crash', 'kefu:answer before the crash']);

      // The survivors go on: a visitor on C still reaches the agent on A.
      await visitorSaysOk(c.front, onC, 'stay', 'after the crash');
      assert.equal((await stayPeer.next('message', { where: (p) => p.data.id === onC.id })).data.content, 'after the crash');
      // The history of the dead node's visitor is still there, through any node.
      const history = await get(c.front, '/2/messages', { visitor_id: onB.id }, { visitorToken: onB.token });
      assert.deepEqual(history.body.result.map((m) => m.content), ['before the crash', 'answer before the crash']);
    });
});

describe('Redis stopped and started mid-chat', () => {
  let c;
  before(async () => {
    c = await startCluster();
  });

  test('each node goes on with its own sockets, says so, and the nodes are one again when Redis is back',
    async () => {
      const [A, B] = c.via;
      const agent = await addAgent(c.front, 'steady');
      const kefu = await openAgent(A, agent);
      const here = await newVisitor(A, 'steady');   // same node as the agent
      const there = await newVisitor(B, 'steady');  // another node
      await registered(kefu, here, there);
      await visitorSaysOk(B, there, 'steady', 'through redis');
      assert.equal((await kefu.next('message')).data.content, 'through redis');

      await c.redis.stop();
      await waitFor(() => c.nodes.every((n) => /redis: lost/.test(n.stderr())), { what: 'every node saying Redis is lost' });

      // A node's own sockets still talk to each other.
      const r = await visitorSays(A, here, 'steady', 'without redis');
      assert.deepEqual(r.body, { code: 200, msg: 'ok' });
      assert.equal((await kefu.next('message')).data.content, 'without redis');
      await agentSaysOk(A, agent, here.id, 'still here');
      assert.equal((await here.peer.next('message')).data.content, 'still here');
      // The other node keeps the message, even if it cannot push it now.
      assert.equal((await visitorSays(B, there, 'steady', 'stored while cut off')).body.code, 200);
      await sleep(300);
      // Nobody was set offline because Redis could not tell who holds whom.
      const conn = await db(c.schema);
      const [[row]] = await conn.execute('SELECT status FROM visitor WHERE visitor_id = ?', [there.id]);
      assert.equal(row.status, 1);

      await c.redis.start();
      await waitFor(() => c.nodes.every((n) => /redis: .* is back/.test(n.stderr())), { what: 'every node back' });
      // Presence written again: pushes cross nodes once more.
      await waitFor(async () => {
        await visitorSays(B, there, 'steady', 'ping after redis');
        return kefu.all('message').some((p) => p.data.content === 'ping after redis');
      }, { timeoutMs: 10000, intervalMs: 300, what: 'a push from B reaching the agent on A' });
      const history = await get(c.front, '/2/messages', { visitor_id: there.id }, { visitorToken: there.token });
      assert.ok(history.body.result.some((m) => m.content === 'stored while cut off'));
    });
});

describe('joining at start-up', () => {
  test('a TARVO_REDIS_URL that is no Redis address, or a sentinel that is no host:port, stops the start with status 2',
    async () => {
      const wd = await workdir({ install: true });
      const cases = [
        [{ TARVO_REDIS_URL: 'http://cache.internal:6379' }, /TARVO_REDIS_URL: the address must start with redis:\/\//],
        [{ TARVO_REDIS_SENTINELS: '127.0.0.1:26379, sentinel-b:port' },
          /TARVO_REDIS_SENTINELS: sentinel-b:port: the port is not a number from 1 to 65535/],
      ];
      for (const [env, said] of cases) {
        const r = await runTarvo(['server', '-p', String(await freePort())], {
          cwd: wd.dir,
          env: { ...env, TARVO_HEALTH_PORT: String(await freePort()) },
        });
        assert.equal(r.code, 2, JSON.stringify(env));
        assert.match(r.stderr, said);
      }
    });

  test('a node whose Redis is not up yet serves alone, then joins the others when it comes', async () => {
    const redis = await startRedis({ password: 'pw-of-redis', started: false });
    const env = { TARVO_REDIS_URL: redis.url, TARVO_REDIS_TTL_SECONDS: '2', TARVO_TOKEN_KEY: 'k1', TARVO_COOKIE_KEY: 'k2' };
    const a = await startChatServer({ env });
    await logsWritten(a);
    assert.match(a.stderr(), new RegExp(`redis: cannot reach 127.0.0.1:${redis.port}; serving this node's connections only`));
    const agent = await addAgent(a, 'early');
    const kefu = await openAgent(a, agent);
    const v = await newVisitor(a, 'early');
    await registered(kefu, v);
    await visitorSaysOk(a, v, 'early', 'alone');
    assert.equal((await kefu.next('message')).data.content, 'alone');

    await redis.start();
    await waitFor(() => /redis: 127.0.0.1:\d+ is back/.test(a.stderr()), { what: 'the node reaching Redis' });
    const b = await startServerIn({ dir: a.dir, schema: a.schema }, { env: { TARVO_TRUSTED_PROXIES: '127.0.0.1', ...env } });
    const there = await newVisitor(b, 'early');
    await registered(kefu, there);
    await visitorSaysOk(b, there, 'early', 'from the other node');
    assert.equal((await kefu.next('message', { where: (p) => p.data.id === there.id })).data.content,
      'from the other node');
    for (const node of [a, b]) {
      await logsWritten(node);
      assert.ok(!`${node.stdout()}${node.stderr()}`.includes('pw-of-redis'), 'the password is in no log line');
    }
    await Promise.all([kefu.close(), v.peer.close(), there.peer.close()]);
  });
});
