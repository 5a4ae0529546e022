// The live connections: replacement of a second tab or connection, the frames
// pages send (ping, inputing), forced and idle closes and the status round.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import {
  startChatServer, addAgent, openAgent, openVisitor, openSocket, newVisitor, visitorSays, visitorSaysOk, agentSaysOk, get, sleep,
  visitorCredential,
} from './lib/chat.mjs';

async function storedStatus(conn, visitorId) {
  const [[row]] = await conn.execute('SELECT status FROM visitor WHERE visitor_id = ?', [visitorId]);
  return row?.status;
}

// Whether the visitor is registered (other tests' visitors may come and go meanwhile).
async function isOnline(server, agent, visitorId) {
  const r = await get(server, '/visitors_online', {}, { token: agent.token });
  return r.body.result.ws.some((v) => v.uid === visitorId);
}

describe('connections of agents and visitors', () => {
  let server;
  let conn;
  let agent;
  before(async () => {
    // Short rounds, so that the status round is seen within a test.
    server = await startChatServer({ env: { TARVO_STATUS_ROUND_SECONDS: '1' } });
    conn = await db(server.schema);
    agent = await addAgent(server, 'hubby', { nickname: 'Hubby' });
  });

  test('unknown parties get a JSON answer instead of a socket', async () => {
    // A credential of an id that has no visitor row (as after the row was deleted).
    const visitor = await openSocket(server, '/ws_visitor', { visitor_id: 'nobody', visitor_token: visitorCredential(server, 'nobody') });
    assert.deepEqual([visitor.status, visitor.body], [200, { code: 400, msg: '访客不存在' }]);
    const noToken = await openSocket(server, '/ws_kefu');
    assert.deepEqual([noToken.status, noToken.body], [200, { code: 400, msg: '验证失败' }]);
    const deleted = await addAgent(server, 'deleted');
    await conn.execute('DELETE FROM user WHERE id = ?', [deleted.id]);
    // The token check refuses the token of an account that is gone.
    const stale = await openSocket(server, '/ws_kefu', { 'quorel-token': deleted.token });
    assert.deepEqual([stale.status, stale.body], [200, { code: 400, msg: '验证失败' }]);
  });

  test('a second agent tab replaces the first, which is told "close"', async () => {
    const tab1 = await openAgent(server, agent);
    const tab2 = await openAgent(server, agent);
    const close = await tab1.next('close');
    assert.equal(close.raw, '{"type":"close","data":"hubby"}');
    const v = await newVisitor(server, 'hubby');
    await visitorSaysOk(server, v, 'hubby', 'to the newest tab');
    assert.equal((await tab2.next('message')).data.content, 'to the newest tab');
    await sleep(300);
    assert.equal(tab1.all('message').length, 0, 'the replaced tab gets nothing more');
    await Promise.all([tab1.close(), tab2.close(), v.peer.close()]);
  });

  test('a visitor reconnecting while the old connection lives: "close" to the old one, nobody told offline', async () => {
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'hubby');
    await kefu.next('userOnline', { where: (p) => p.data.uid === v.id });
    const second = await openVisitor(server, v.id, { ip: v.ip, token: v.token });
    const close = await v.peer.next('close');
    assert.equal(close.raw, `{"type":"close","data":"${v.id}"}`);
    await sleep(300);
    assert.ok(v.peer.isOpen(), 'the old connection stays open until the page closes it');

    await v.peer.close();
    await sleep(500);
    // (An earlier test's visitor may still be told gone to this tab: only this visitor counts.)
    assert.equal(kefu.all('userOffline').filter((p) => p.data.uid === v.id).length, 0,
      'the end of the replaced connection tells nobody');
    assert.equal(await storedStatus(conn, v.id), 1);
    assert.ok(await isOnline(server, agent, v.id));
    await agentSaysOk(server, agent, v.id, 'still here?');
    assert.equal((await second.next('message')).data.content, 'still here?');

    await second.close();
    assert.equal((await kefu.next('userOffline', { where: (p) => p.data.uid === v.id })).data.uid, v.id);
    await kefu.close();
  });

  test('a visitor reconnecting while the old connection hangs: the old one is closed, the new one stays', async () => {
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'hubby');
    // The old page stops reading; notices pile up until a write to it no
    // longer completes (its broadcast does not answer), so that the "close"
    // of the replacement cannot be written either.
    v.peer.stall();
    const big = 'x'.repeat(48 * 1024);
    const notices = [];
    for (let i = 0; i < 400; i++) {
      const notice = get(server, '/message_notice', { msg: big }, { token: agent.token });
      notices.push(notice);
      const answered = await Promise.race([notice.then(() => true), sleep(3000).then(() => false)]);
      if (!answered) break;
    }
    const second = await openVisitor(server, v.id, { ip: v.ip, token: v.token });
    await Promise.all(notices);
    // Reading again, the old page finds its connection ended by the server.
    v.peer.ws._socket.resume();
    await Promise.race([v.peer.closed, sleep(15000).then(() => assert.fail('the hung connection was not closed'))]);
    await sleep(300);
    assert.ok(await isOnline(server, agent, v.id), 'the new connection is the registered one');
    assert.equal(kefu.all('userOffline').filter((p) => p.data.uid === v.id).length, 0,
      'a replaced connection tells nobody, also when it hung');
    assert.equal(await storedStatus(conn, v.id), 1);
    await agentSaysOk(server, agent, v.id, 'after the hang');
    assert.equal((await second.next('message', { where: (p) => p.data.content === 'after the hang' })).data.id, 'hubby');
    await Promise.all([second.close(), kefu.close()]);
  });

  test('closes of a visitor that never reads wait for its write without holding the workers', async () => {
    const v = await newVisitor(server, 'hubby');
    v.peer.stall();
    const big = 'y'.repeat(48 * 1024);
    const notices = [];
    let stuckSince;
    for (let i = 0; i < 400 && stuckSince === undefined; i++) {
      const sent = Date.now();
      const notice = get(server, '/message_notice', { msg: big }, { token: agent.token });
      notices.push(notice);
      if (!await Promise.race([notice.then(() => true), sleep(1000).then(() => false)])) stuckSince = sent;
    }
    assert.ok(stuckSince !== undefined, 'the stalled page never stopped taking notices');
    // More closes than there are workers, all waiting on the one stuck write;
    // the visitor's own credential is all they need.
    const closes = Array.from({ length: 80 },
      () => get(server, '/2/message_close', { visitor_id: v.id }, { visitorToken: v.token }));
    await sleep(300);
    const notice = await get(server, '/notice', { kefu_id: 'hubby' });
    assert.equal(notice.body.code, 200);
    // The stuck write holds out for its whole deadline (10 s); the page's notice
    // came long before it.
    const took = Date.now() - stuckSince;
    assert.ok(took < 5000, `GET /notice answered ${took} ms after the write got stuck`);
    for (const close of await Promise.all(closes)) assert.deepEqual(close.body, { code: 200, msg: 'ok' });
    await Promise.all(notices);
    v.peer.ws._socket.resume();
    await Promise.race([v.peer.closed, sleep(15000).then(() => assert.fail('the stuck connection was not closed'))]);
    assert.equal(await isOnline(server, agent, v.id), false);
  });

  test('ping: answered with "pong" only when it carries data', async () => {
    const v = await newVisitor(server, 'hubby');
    const kefu = await openAgent(server, agent);
    // Frames the backend must drop without an answer, and without ending.
    const dropped = ['{"type":"ping"}', '{"type":"ping","data":null}', 'not json', '{"data":"x"}', '{"type":5,"data":"x"}',
      '{"type":"inputing","data":"x"}', '{"type":"inputing","data":{"from":1}}', '{"type":"hello","data":"x"}', '[1,2]'];
    for (const frame of dropped) v.peer.send(frame);
    v.peer.send('{"type":"ping","data":""}');
    const pong = await v.peer.next('pong');
    assert.equal(pong.raw, '{"type":"pong","data":null}');
    kefu.send({ type: 'ping', data: 'agent' });
    assert.equal((await kefu.next('pong')).raw, '{"type":"pong","data":null}');
    await sleep(300);
    assert.equal(v.peer.pushes.length, 1, `only one answer: ${JSON.stringify(v.peer.raw)}`);
    await Promise.all([v.peer.close(), kefu.close()]);
  });

  test('the process log keeps a few hundred bytes of a frame, and no line per ping', async () => {
    const v = await newVisitor(server, 'hubby');
    const marker = `big-${v.id}`;
    v.peer.send(`{"type":"note","data":"${marker}${'é'.repeat(30000)}"}`);
    for (let i = 0; i < 20; i++) v.peer.send('{"type":"ping","data":"' + v.id + '"}');
    for (let i = 0; i < 20; i++) await v.peer.next('pong');
    const lines = () => server.stderr().split('\n');
    await waitFor(() => lines().some((l) => l.includes(marker)), { what: 'the frame\'s line' });
    const line = lines().find((l) => l.includes(marker));
    assert.ok(Buffer.byteLength(line) < 500, `a line of ${Buffer.byteLength(line)} bytes`);
    assert.match(line, /é…\(60\d{3} bytes\)$/, 'cut between characters, with the size');
    assert.equal(lines().filter((l) => l.includes(v.id) && l.includes('ping')).length, 0, 'a line per ping');
    await v.peer.close();
  });

  test('"inputing" reaches the sender\'s own agent naming the sender, at most once per 2 seconds, none over 1 KiB', async () => {
    const kefu = await openAgent(server, agent);
    const other = await openAgent(server, await addAgent(server, 'hubby-typing-other'));
    const a = await newVisitor(server, 'hubby');
    const b = await newVisitor(server, 'hubby');
    // What the page writes as sender and receiver is not believed.
    const forged = (n) => `{ "type" : "inputing", "data" : {"from":"${b.id}","to":"hubby-typing-other","content":"typing ${n}"} }`;
    const signal = (v) => `{"type":"inputing","data":{"from":"${v.id}","to":"hubby"}}`;
    const big = `{"type":"inputing","data":{"from":"${b.id}","to":"hubby","pad":"${'x'.repeat(1100)}"}}`;
    b.peer.send(big);
    for (let n = 1; n <= 5; n++) a.peer.send(forged(n));
    // The first frame of a sender passes uncounted, the second counted, the rest within 2 s not.
    await waitFor(() => kefu.all('inputing').length >= 2, { what: 'two signals of a' });
    b.peer.send(signal(b));
    await kefu.next('inputing', { where: (p) => p.data.from === b.id });
    await sleep(500);
    assert.deepEqual(kefu.raw.filter((r) => r.includes('"inputing"')), [signal(a), signal(a), signal(b)],
      'frames 3 to 5 of one sender are held back, the one over 1 KiB dropped');
    assert.equal(other.all('inputing').length, 0, `relayed to the agent the frame named: ${other.raw}`);
    await sleep(2600);
    a.peer.send('{"type":"inputing","data":{}}');
    await waitFor(() => kefu.all('inputing').length === 4, { what: 'a signal after the window' });
    await Promise.all([kefu.close(), other.close(), a.peer.close(), b.peer.close()]);
  });

  test('a forced close: "force_close", the connection ends, the agent is not told, the status round sets 0', async () => {
    const asAgent = { token: agent.token };
    assert.deepEqual((await get(server, '/2/message_close', {}, asAgent)).body, { code: 400, msg: 'visitor_id不能为空' });
    assert.deepEqual((await get(server, '/2/message_close', { visitor_id: 'not-connected' }, asAgent)).body, { code: 200, msg: 'ok' });

    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'hubby');
    await waitFor(async () => (await storedStatus(conn, v.id)) === 1, { what: 'status 1' });
    assert.deepEqual((await get(server, '/2/message_close', { visitor_id: v.id }, asAgent)).body, { code: 200, msg: 'ok' });
    assert.equal((await v.peer.next('force_close')).raw, `{"type":"force_close","data":"${v.id}"}`);
    await v.peer.closed;
    await waitFor(async () => (await storedStatus(conn, v.id)) === 0, { what: 'the status round to set 0' });
    assert.equal(kefu.all('userOffline').filter((p) => p.data.uid === v.id).length, 0);
    const r = await visitorSays(server, v, 'hubby', 'hello?');
    assert.deepEqual([r.status, r.body], [400, { code: 400, msg: 'guest not found' }]);
    await kefu.close();
  });

  test('the status round sets 0 for stored visitors that hold no connection', async () => {
    await conn.execute("INSERT INTO visitor (created_at, updated_at, name, avator, visitor_id, to_id, status) " +
      "VALUES (NOW(), NOW(), 'Left', '/l.png', 'left-over', 'hubby', 1)");
    await waitFor(async () => (await storedStatus(conn, 'left-over')) === 0, { what: 'the status round' });
  });

  test('the status round pings every agent with "many pong"', async () => {
    const colleague = await addAgent(server, 'watcher');
    const watcher = await openAgent(server, colleague);
    for (let round = 0; round < 2; round++) {
      assert.equal((await watcher.next('many pong', { timeoutMs: 5000 })).raw, '{"type":"many pong","data":null}');
    }
    await watcher.close();
  });
});

describe('idle visitors', () => {
  let server;
  let agent;
  before(async () => {
    server = await startChatServer({ env: { TARVO_VISITOR_IDLE_SECONDS: '3', TARVO_EXPIRY_ROUND_SECONDS: '1' } });
    agent = await addAgent(server, 'idle');
  });

  test('"auto_close" after the idle limit; pings do not count as activity, messages do', async () => {
    const pinger = await newVisitor(server, 'idle');
    const writer = await newVisitor(server, 'idle');
    const opened = Date.now();
    const timer = setInterval(() => pinger.peer.send({ type: 'ping', data: '' }), 300);
    await sleep(2000);
    assert.equal((await visitorSays(server, writer, 'idle', 'still here')).body.code, 200);
    const wrote = Date.now();

    const told = await pinger.peer.next('auto_close', { timeoutMs: 8000 });
    clearInterval(timer);
    assert.equal(told.raw, `{"type":"auto_close","data":"${pinger.id}"}`);
    assert.ok(Date.now() - opened >= 3000, 'not before the idle limit');
    const writerTold = await writer.peer.next('auto_close', { timeoutMs: 8000 });
    assert.equal(writerTold.data, writer.id);
    assert.ok(Date.now() - wrote >= 3000, 'the message renewed the writer\'s activity');
    // A page that keeps its connection is told again at the next rounds.
    await pinger.peer.next('auto_close', { timeoutMs: 4000 });
    await Promise.all([pinger.peer.close(), writer.peer.close()]);
  });
});
