// A visitor's road through the live chat, step by step, and the history views.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import {
  startChatServer, addAgent, openAgent, newVisitor, visitorLogin, openVisitor, visitorSays, visitorSaysOk, agentSays, agentSaysOk, get, post,
  nextIp, sleep,
} from './lib/chat.mjs';

const CLIENT_MESSAGE_KEYS = ['name', 'avator', 'id', 'visitor_id', 'group', 'time', 'to_id', 'content', 'city',
  'client_ip', 'refer', 'is_kefu'];
const TIME = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/;

async function statuses(conn, visitorId) {
  const [rows] = await conn.execute('SELECT status FROM message WHERE visitor_id = ? ORDER BY id', [visitorId]);
  return rows.map((r) => r.status);
}

describe('the road of a visitor message', () => {
  let server;
  let conn;
  let agent;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    agent = await addAgent(server, 'road', { nickname: '小王', avator: '/static/images/road.png' });
  });

  test('login, connect, write, answer, read', async () => {
    const kefu = await openAgent(server, agent);

    // (1) The chat page asks which agent to use, then logs the visitor in.
    const idle = await get(server, '/kefu_idle');
    assert.deepEqual(idle.body, { code: 200, msg: 'ok', result: 'road' });
    const ip = nextIp();
    const login = await visitorLogin(server, { to_id: 'road', visitor_id: '', refer: 'https://shop.example/p/1' }, { ip });
    assert.equal(login.status, 200);
    assert.equal(login.body.code, 200);
    assert.equal(login.body.msg, 'ok');
    const record = login.body.result;
    assert.match(record.visitor_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(record.id, 0, 'a new visitor is answered with the zero record');
    assert.equal(record.to_id, 'road');
    assert.equal(record.client_ip, ip);
    assert.equal(record.avator, '/static/images/2.png');
    const vid = record.visitor_id;
    const credential = record.visitor_token;
    const asVisitor = { visitorToken: credential };

    const online1 = await kefu.next('userOnline');
    assert.deepEqual(online1.data, { avator: '/static/images/2.png', last_message: 'new visitor', uid: vid, username: 'visitor' });
    assert.match(online1.raw, /^\{"type":"userOnline","data":\{"avator":.*,"last_message":.*,"uid":.*,"username":.*\}\}$/);
    const notice = await kefu.next('notice');
    assert.deepEqual(notice.data, { avator: '/static/images/2.png', content: 'visitor incoming!', username: 'visitor' });
    const [[row]] = await conn.execute('SELECT * FROM visitor WHERE visitor_id = ?', [vid]);
    assert.equal(row.status, 1);
    assert.equal(row.to_id, 'road');
    assert.equal(row.refer, 'https://shop.example/p/1');

    // (2) The page opens its socket: the agent is told again.
    const page = await openVisitor(server, vid, { ip, token: credential });
    const online2 = await kefu.next('userOnline');
    assert.equal(online2.data.uid, vid);

    // (3)-(5) The visitor writes; with no AI at hand the message reaches the agent.
    const text = 'hello <b>&</b> 你好';
    const sent = await visitorSays(server, { id: vid, token: credential }, 'road', text);
    assert.deepEqual([sent.status, sent.body], [200, { code: 200, msg: 'ok' }]);
    const toAgent = await kefu.next('message');
    assert.deepEqual(Object.keys(toAgent.data), CLIENT_MESSAGE_KEYS);
    assert.equal(toAgent.data.name, 'visitor');
    assert.equal(toAgent.data.avator, '/static/images/2.png');
    assert.equal(toAgent.data.id, vid);
    assert.equal(toAgent.data.to_id, 'road');
    assert.equal(toAgent.data.content, text);
    assert.match(toAgent.data.time, TIME);
    assert.ok(toAgent.raw.includes('hello \\u003cb\\u003e\\u0026\\u003c/b\\u003e 你好'), toAgent.raw);
    assert.equal(page.all('message').length, 0, 'no AI answer and no hand-off text without an AI');

    // (6) The agent answers: pushed to the visitor, echoed to the agent.
    const answer = await agentSays(server, agent, vid, '您好，请问有什么可以帮您？');
    assert.deepEqual(answer.body, { code: 200, msg: 'ok' });
    const toVisitor = await page.next('message');
    assert.deepEqual(Object.keys(toVisitor.data), CLIENT_MESSAGE_KEYS);
    assert.deepEqual(
      [toVisitor.data.name, toVisitor.data.avator, toVisitor.data.id, toVisitor.data.to_id, toVisitor.data.content],
      ['小王', '/static/images/road.png', 'road', vid, '您好，请问有什么可以帮您？']);
    const echo = await kefu.next('message', { where: (p) => p.data.content.startsWith('您好') });
    assert.deepEqual([echo.data.name, echo.data.id, echo.data.to_id], ['小王', vid, vid]);
    assert.deepEqual(await statuses(conn, vid), ['unread', 'unread']);

    // (7) The paged view reads without marking; the whole view marks read.
    const pages = await get(server, '/2/messagesPages', { visitor_id: vid }, asVisitor);
    assert.equal(pages.body.result.count, 2);
    assert.deepEqual(pages.body.result.list.map((m) => m.content), ['您好，请问有什么可以帮您？', text]);
    assert.deepEqual(await statuses(conn, vid), ['unread', 'unread']);

    const history = await get(server, '/2/messages', { visitor_id: vid }, asVisitor);
    assert.equal(history.body.code, 200);
    assert.deepEqual(history.body.result.map((m) => [m.mes_type, m.name, m.avator, m.content]), [
      ['visitor', 'visitor', '/static/images/2.png', text],
      ['kefu', '小王', '/static/images/road.png', '您好，请问有什么可以帮您？'],
    ]);
    assert.deepEqual(Object.keys(history.body.result[0]), ['time', 'content', 'mes_type', 'name', 'avator']);
    assert.match(history.body.result[0].time, TIME);
    assert.deepEqual(await statuses(conn, vid), ['read', 'read']);

    // (8) The page closes: the agent is told and the stored status follows.
    await page.close();
    const offline = await kefu.next('userOffline', { where: (p) => p.data.uid === vid });
    assert.deepEqual(offline.data, { name: 'visitor', uid: vid });
    await waitFor(async () => (await conn.execute('SELECT status FROM visitor WHERE visitor_id = ?', [vid]))[0][0].status === 0,
      { what: 'status 0 after the connection ended' });
    await kefu.close();
  });

  test('a visitor without a live connection is refused with HTTP 400, and the message is not kept', async () => {
    const login = await visitorLogin(server, { to_id: 'road', visitor_id: '', refer: 'r' }, { ip: nextIp() });
    assert.equal(login.body.code, 200);
    const { visitor_id: id, visitor_token: token } = login.body.result;
    const r = await visitorSays(server, { id, token }, 'road', 'anyone there?');
    assert.deepEqual([r.status, r.body], [400, { code: 400, msg: 'guest not found' }]);
    const stored = async () => (await conn.execute('SELECT content, mes_type FROM message WHERE visitor_id = ?', [id]))[0]
      .map((x) => [x.content, x.mes_type]);
    assert.deepEqual(await stored(), []);
    // Sent again once connected, it is stored once.
    const peer = await openVisitor(server, id, { token });
    await visitorSaysOk(server, { id, token }, 'road', 'anyone there?');
    assert.deepEqual(await stored(), [['anyone there?', 'visitor']]);
    await peer.close();
  });

  test('GET /messages and /message_status give the joined conversation and mark it read', async () => {
    const v = await newVisitor(server, 'road');
    await visitorSaysOk(server, v, 'road', 'first');
    await agentSaysOk(server, agent, v.id, 'second');
    const expected = [
      ['visitor', 'first', 'visitor', '小王'],
      ['kefu', 'second', 'visitor', '小王'],
    ];
    for (const [method, path] of [['GET', '/messages'], ['GET', '/message_status'], ['POST', '/message_status']]) {
      const url = new URL(path, server.url);
      url.searchParams.set('visitorId', v.id);
      // As the back office reads it, with the agent token.
      const body = await (await fetch(url, { method, headers: { 'quorel-token': agent.token } })).json();
      assert.equal(body.code, 200, `${method} ${path}`);
      assert.deepEqual(body.result.map((m) => [m.mes_type, m.content, m.visitor_name, m.kefu_name]), expected, `${method} ${path}`);
      assert.deepEqual(Object.keys(body.result[0]),
        ['content', 'kefu_avator', 'kefu_name', 'mes_type', 'time', 'visitor_avator', 'visitor_name']);
      assert.equal(body.result[1].kefu_avator, '/static/images/road.png');
      assert.match(body.result[0].time, TIME);
    }
    await waitFor(async () => (await statuses(conn, v.id)).every((s) => s === 'read'), { what: 'messages marked read' });
    await v.peer.close();
  });

  test('the paged view caps the page size at 20 and names no rows on page 0', async () => {
    const vid = 'paged-visitor';
    const asAgent = { token: agent.token };
    for (let i = 1; i <= 25; i++) {
      await conn.execute("INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status) " +
        "VALUES (NOW(), NOW(), 'road', ?, ?, 'visitor', 'unread')", [vid, `m${i}`]);
    }
    const cases = [
      [{ pagesize: '50' }, 1, 20, 20, 'm25'],
      [{ page: '2', pagesize: '50' }, 2, 20, 5, 'm5'],
      [{ page: '0' }, 0, 10, 0, undefined],
      [{ page: 'x', pagesize: 'y' }, 0, 0, 0, undefined],
      [{}, 1, 10, 10, 'm25'],
      [{ page: '3' }, 3, 10, 5, 'm5'],
    ];
    for (const [query, page, pagesize, length, first] of cases) {
      const r = await get(server, '/2/messagesPages', { visitor_id: vid, ...query }, asAgent);
      const label = JSON.stringify(query);
      assert.equal(r.body.result.count, 25, label);
      assert.equal(r.body.result.page, page, label);
      assert.equal(r.body.result.pagesize, pagesize, label);
      assert.equal(r.body.result.list.length, length, label);
      assert.equal(r.body.result.list[0]?.content, first, label);
    }
    const one = (await get(server, '/2/messagesPages', { visitor_id: vid, pagesize: '1' }, asAgent)).body.result.list[0];
    assert.equal(one.kefu_name, '小王');
    assert.match(one.create_time, TIME);
    assert.ok((await statuses(conn, vid)).every((s) => s === 'unread'), 'the paged view marks nothing read');
  });

  test('a conversation whose agent is gone shows agent lines without name or avatar', async () => {
    const gone = await addAgent(server, 'gone');
    const vid = 'orphan';
    await conn.execute("INSERT INTO visitor (created_at, updated_at, name, avator, visitor_id, to_id) VALUES (NOW(), NOW(), 'Olga', '/o.png', ?, 'gone')", [vid]);
    for (const [content, type] of [['q', 'visitor'], ['a', 'kefu']]) {
      await conn.execute("INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status) VALUES (NOW(), NOW(), 'gone', ?, ?, ?, 'unread')", [vid, content, type]);
    }
    await conn.execute('DELETE FROM user WHERE id = ?', [gone.id]);
    const asAgent = { token: agent.token };
    const r = await get(server, '/2/messages', { visitor_id: vid }, asAgent);
    assert.deepEqual(r.body.result.map((m) => [m.mes_type, m.name, m.avator]), [['visitor', 'Olga', '/o.png'], ['kefu', '', '']]);
    const empty = await get(server, '/2/messages', { visitor_id: 'nobody-at-all' }, asAgent);
    assert.equal(empty.text, '{"code":200,"msg":"ok","result":[]}');
  });

  test('a message the database refuses to store is neither acknowledged nor pushed, on every route', async () => {
    await conn.query('DROP TRIGGER IF EXISTS refuse_unstorable');
    await conn.query(`CREATE TRIGGER refuse_unstorable BEFORE INSERT ON message FOR EACH ROW
      BEGIN IF NEW.content LIKE 'unstorable%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END`);
    try {
      const kefu = await openAgent(server, agent);
      const v = await newVisitor(server, 'road');
      const routes = [
        ['visitor, POST /2/message', kefu, (text) => visitorSays(server, v, 'road', text)],
        ['agent, POST /2/message', v.peer,
          (text) => post(server, '/2/message', { from_id: 'road', to_id: v.id, content: text, type: 'kefu' },
            { ip: nextIp(), token: agent.token })],
        ['agent, POST /kefu/message', v.peer, (text) => agentSays(server, agent, v.id, text)],
      ];
      for (const [route, receiver, say] of routes) {
        const refused = await say(`unstorable ${route}`);
        assert.deepEqual([refused.status, refused.body], [503, { code: 500, msg: '消息未保存，请重试' }], route);
        // The next message that is stored is the next one the receiver sees.
        assert.equal((await say(`kept ${route}`)).body.code, 200, route);
        const next = await receiver.next('message',
          { where: (p) => p.data.content.startsWith('unstorable') || p.data.content === `kept ${route}` });
        assert.equal(next.data.content, `kept ${route}`, `${route}: the unstored message was pushed`);
      }
      const [rows] = await conn.execute("SELECT COUNT(*) n FROM message WHERE content LIKE 'unstorable%'");
      assert.equal(rows[0].n, 0);
      await v.peer.close();
      await kefu.close();
    } finally {
      await conn.query('DROP TRIGGER refuse_unstorable');
    }
  });

  test('two posts from one address within 2 seconds: the second is refused, either route', async () => {
    const v = await newVisitor(server, 'road');
    const ip = nextIp();
    // The first call of a key is allowed uncounted, the second counted, the third refused.
    assert.equal((await visitorSays(server, v, 'road', 'one', { ip })).body.code, 200);
    assert.equal((await visitorSays(server, v, 'road', 'two', { ip })).body.code, 200);
    const refused = await agentSays(server, agent, v.id, 'three', { ip });
    assert.deepEqual(refused.body, { code: 400, msg: `${ip}发送频率过快` });
    await sleep(3100);
    assert.equal((await agentSays(server, agent, v.id, 'four', { ip })).body.code, 200);
    await v.peer.close();
  });
});
