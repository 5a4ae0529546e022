// Three servers behind haproxy, one schema, one Redis: a chat whose two ends
// are on different nodes works as on one server.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import { startFakeResponses } from './lib/fake_responses.mjs';
import { addAgent, openAgent, newVisitor, visitorSays, visitorSaysOk, agentSays, get, post, nextIp, sleep } from './lib/chat.mjs';
import { registered, startCluster } from './lib/cluster.mjs';

const KEY = 'sk-e2e-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';
const HAND_OFF = 'ai次数用完将进入人工坐席。。。';

describe('three nodes as one service', () => {
  let fake;
  let c;
  let conn;
  let A;
  let B;
  let C;
  before(async () => {
    fake = await startFakeResponses();
    c = await startCluster({ env: { TARVO_AI_BASE_URL: `${fake.url}/v1/`, TARVO_AI_API_KEYS: KEY } });
    [A, B, C] = c.via;
    conn = await db(c.schema);
  });
  after(async () => { await fake?.close(); });

  const contents = (peer) => peer.all('message').map((p) => p.data.content);

  test('a visitor on node A and its agent on node B chat both ways, with the AI step and the automatic reply',
    async () => {
      await fetch(`${fake.url}/__reset`, { method: 'POST' });
      const agent = await addAgent(c.front, 'bee', { nickname: 'Bee' });
      await conn.execute("INSERT INTO reply_item (content, group_id, item_name, user_id) VALUES (?, '1', ?, ?)",
        ['99 a month', 'price', 'bee']);
      const kefu = await openAgent(B, agent);
      const v = await newVisitor(A, 'bee');
      assert.equal((await kefu.next('userOnline')).data.uid, v.id, 'the login on A is announced on B');

      // Messages land on the nodes in turn; the AI count of the connection is one.
      for (let i = 1; i <= 4; i++) {
        const r = await visitorSays(c.front, v, 'bee', `question ${i}`);
        assert.deepEqual(r.body, { code: 200, msg: 'ok' }, `message ${i}`);
      }
      await waitFor(() => contents(v.peer).length === 4, { what: 'three AI answers and the hand-off' });
      const answers = contents(v.peer);
      assert.equal(answers[3], HAND_OFF);
      assert.ok(answers.slice(0, 3).every((a) => a && a !== HAND_OFF), JSON.stringify(answers));
      const toAgent = await kefu.next('message');
      assert.equal(toAgent.data.content, 'question 4', 'only the fourth message reaches the agent');
      assert.equal(kefu.all('message').length, 1);

      // The agent answers through node C: the visitor on A hears it, the agent on B gets the echo.
      const answer = await agentSays(C, agent, v.id, 'hello from bee');
      assert.deepEqual(answer.body, { code: 200, msg: 'ok' });
      const heard = await v.peer.next('message', { where: (p) => p.data.content === 'hello from bee' });
      assert.deepEqual([heard.data.id, heard.data.name, heard.data.to_id], ['bee', 'Bee', v.id]);
      const echo = await kefu.next('message', { where: (p) => p.data.content === 'hello from bee' });
      assert.equal(echo.data.id, v.id);

      // The canned reply, about a second later, wherever the message landed.
      await visitorSaysOk(c.front, v, 'bee', 'price');
      const reply = await v.peer.next('message', { where: (p) => p.data.content === '99 a month', timeoutMs: 5000 });
      assert.equal(reply.data.id, 'bee');
      await kefu.next('message', { where: (p) => p.data.content === '99 a month' });

      const [rows] = await conn.execute('SELECT mes_type, content FROM message WHERE visitor_id = ? ORDER BY id', [v.id]);
      // Four questions, three AI answers, the hand-off, the agent's answer, the title and its reply.
      assert.equal(rows.length, 11, JSON.stringify(rows));
      assert.deepEqual(rows.slice(-5).map((r) => [r.mes_type, r.content]),
        [['visitor', 'question 4'], ['kefu', HAND_OFF], ['kefu', 'hello from bee'], ['visitor', 'price'],
          ['kefu', '99 a month']]);
      await Promise.all([kefu.close(), v.peer.close()]);
    });

  test('five messages posted at once through the three nodes: three AI answers and one hand-off', async () => {
    await fetch(`${fake.url}/__reset`, { method: 'POST' });
    // Every model call is still out when the last message arrives.
    await fetch(`${fake.url}/__mode`, { method: 'POST', body: JSON.stringify({ delay_ms: 500 }) });
    try {
      const agent = await addAgent(c.front, 'burst');
      const kefu = await openAgent(B, agent);
      const v = await newVisitor(A, 'burst');
      const texts = ['b1', 'b2', 'b3', 'b4', 'b5'];
      const answers = await Promise.all(texts.map((t, i) => visitorSays(c.via[i % 3], v, 'burst', t)));
      assert.deepEqual(answers.map((a) => a.body), texts.map(() => ({ code: 200, msg: 'ok' })));
      await waitFor(() => contents(v.peer).length >= 4 && contents(kefu).length >= 2,
        { what: 'three answers and the hand-off at the visitor, two messages at the agent' });
      await sleep(300);
      const got = contents(v.peer);
      assert.equal(got.filter((m) => m === HAND_OFF).length, 1, JSON.stringify(got));
      assert.equal(got.length, 4, JSON.stringify(got));
      assert.equal(contents(kefu).length, 2);
      await Promise.all([kefu.close(), v.peer.close()]);
    } finally {
      await fetch(`${fake.url}/__reset`, { method: 'POST' });
    }
  });

  test('presence views, statistics and the online flag see every node', async () => {
    await fetch(`${fake.url}/__mode`, { method: 'POST', body: JSON.stringify({ fail: true }) });
    const seer = await addAgent(c.front, 'seer');
    const other = await addAgent(c.front, 'other');
    const seerPeer = await openAgent(A, seer);
    const otherPeer = await openAgent(C, other);
    const vs = [await newVisitor(A, 'seer'), await newVisitor(B, 'seer'), await newVisitor(C, 'seer')];
    await registered(seerPeer, ...vs);
    for (const via of [A, B, C]) {
      const mine = await get(via, '/visitors_kefu_online', {}, { token: seer.token });
      assert.deepEqual(mine.body.result.map((r) => r.uid).sort(), vs.map((v) => v.id).sort(), via.url);
      const list = await get(via, '/other_kefulist', {}, { token: seer.token });
      assert.equal(list.body.result.find((k) => k.name === 'other')?.status, 'online', via.url);
    }
    await otherPeer.close();
    await Promise.all(vs.map((v) => v.peer.close()));
    await seerPeer.close();
  });

  test('a transfer to an agent on node C', async () => {
    const from = await addAgent(c.front, 'tfrom');
    const to = await addAgent(c.front, 'tto', { nickname: 'Receiver' });
    const fromPeer = await openAgent(B, from);
    const toPeer = await openAgent(C, to);
    const v = await newVisitor(A, 'tfrom');
    await registered(fromPeer, v);

    const r = await get(c.front, '/trans_kefu', { kefu_id: 'tto', visitor_id: v.id }, { token: from.token });
    assert.deepEqual(r.body, { code: 200, msg: '转移成功' });
    assert.equal((await toPeer.next('userOnline')).data.uid, v.id);
    assert.equal((await fromPeer.next('userOffline')).data.uid, v.id);
    assert.equal((await v.peer.next('notice')).data, '客服转接到Receiver');

    // The page writes to the agent it was handed to.
    await visitorSaysOk(c.front, v, 'tto', 'after the transfer');
    const m = await toPeer.next('message');
    assert.equal(m.data.content, 'after the transfer');
    assert.equal(m.data.to_id, 'tto');
    assert.equal(fromPeer.all('message').length, 0);
    await Promise.all([fromPeer.close(), toPeer.close(), v.peer.close()]);
  });

  test('a second agent tab on another node gets "close"', async () => {
    const agent = await addAgent(c.front, 'tabs');
    const first = await openAgent(A, agent);
    const second = await openAgent(C, agent);
    assert.equal((await first.next('close')).data, 'tabs');
    const v = await newVisitor(B, 'tabs');
    await registered(second, v);
    await visitorSaysOk(B, v, 'tabs', 'to the newest tab');
    assert.equal((await second.next('message')).data.content, 'to the newest tab');
    await sleep(200);
    assert.equal(first.all('message').length, 0, 'the replaced tab gets nothing more');
    await Promise.all([first.close(), second.close(), v.peer.close()]);
  });

  test('a broadcast reaches visitors on all three nodes', async () => {
    const agent = await addAgent(c.front, 'caster');
    const kefu = await openAgent(A, agent);
    const vs = [await newVisitor(A, 'caster'), await newVisitor(B, 'caster'), await newVisitor(C, 'caster')];
    await registered(kefu, ...vs);
    const r = await get(B, '/message_notice', { msg: 'maintenance at noon' }, { token: agent.token });
    assert.deepEqual(r.body, { code: 200, msg: 'ok' });
    for (const v of vs) assert.equal((await v.peer.next('notice')).data, 'maintenance at noon');
    await Promise.all([kefu.close(), ...vs.map((v) => v.peer.close())]);
  });

  test('the limiter refuses the second message within 2 s whichever node it lands on', async () => {
    const kefu = await openAgent(B, await addAgent(c.front, 'limited'));
    const v = await newVisitor(A, 'limited');
    await registered(kefu, v);
    const ip = nextIp();
    const say = (via, text) => post(via, '/2/message', { from_id: v.id, to_id: 'limited', content: text, type: 'visitor' }, { ip, visitorToken: v.token });
    assert.equal((await say(A, 'one')).body.code, 200, 'the first call of an address is not counted');
    assert.equal((await say(B, 'two')).body.code, 200);
    const refused = await say(C, 'three');
    assert.deepEqual(refused.body, { code: 400, msg: `${ip}发送频率过快` });
    const refusedAgain = await say(A, 'four');
    assert.equal(refusedAgain.body.code, 400);
    await sleep(3100);
    assert.equal((await say(B, 'five')).body.code, 200);
    await Promise.all([kefu.close(), v.peer.close()]);
  });

  test('the idle agent is handed out in turn whichever node answers', async () => {
    const [rows] = await conn.execute("SELECT name FROM user WHERE deleted_at IS NULL AND name != 'admin' ORDER BY id DESC");
    const names = rows.map((r) => r.name);
    assert.ok(names.length >= 3);
    const got = [];
    for (let i = 0; i < names.length + 2; i++) got.push((await get(c.front, '/kefu_idle')).body.result);
    const start = names.indexOf(got[0]);
    assert.ok(start >= 0);
    assert.deepEqual(got, got.map((_, i) => names[(start + i) % names.length]));
  });
});
