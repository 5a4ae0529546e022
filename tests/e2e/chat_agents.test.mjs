// Which agent a visitor talks to (idle choice, colleagues, transfer), the
// notices, and the presence views of the back office.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import {
  startChatServer, addAgent, openAgent, newVisitor, visitorLogin, visitorSaysOk, visitorCredential, get, nextIp, sleep,
} from './lib/chat.mjs';

describe('the idle agent choice', () => {
  test('accounts other than admin in turn, newest first; a known visitor keeps its agent', async () => {
    const server = await startChatServer();
    for (const id of [3, 5, 7]) await addAgent(server, `k${id}`, { id });
    const idle = async (visitorId) => (await get(server, '/kefu_idle', visitorId ? { visitor_id: visitorId } : {})).body;
    assert.deepEqual(await idle(), { code: 200, msg: 'ok', result: 'k7' });
    assert.equal((await idle()).result, 'k5');

    await visitorLogin(server, { to_id: 'k3', visitor_id: 'loyal', refer: 'r' }, { ip: nextIp(), visitorToken: visitorCredential(server, 'loyal') });
    assert.equal((await idle('loyal')).result, 'k3');
    assert.equal((await idle('loyal')).result, 'k3', 'a known visitor does not move the turn');
    assert.equal((await idle('stranger')).result, 'k3', 'an unknown visitor id takes the next turn');
    assert.equal((await idle()).result, 'k7');
  });

  test('only admin: no agent to choose', async () => {
    const server = await startChatServer();
    assert.equal((await get(server, '/kefu_idle')).text, '{"code":200,"msg":"ok","result":""}');
  });
});

describe('agents, transfers and notices', () => {
  let server;
  let conn;
  let a;
  let b;
  let c;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    a = await addAgent(server, 'alice', { nickname: 'Alice' });
    b = await addAgent(server, 'bob', { nickname: '鲍勃' });
    c = await addAgent(server, 'carol', { nickname: 'Carol' });
  });

  test('the routes that reach every visitor or every connection refuse a request without a token', async () => {
    for (const [path, query] of [['/message_notice', { msg: 'hi' }], ['/visitors_online', {}], ['/clear_online_tcp', { ip: 'all' }],
      ['/visitors_kefu_online', {}], ['/other_kefulist', {}], ['/trans_kefu', {}], ['/visitor', {}], ['/visitors', {}],
      ['/2/unread_counts', {}]]) {
      const r = await get(server, path, query);
      assert.deepEqual([r.status, r.text], [200, '{"code":400,"msg":"验证失败"}'], path);
      const bad = await get(server, path, query, { token: `${a.token}x` });
      assert.equal(bad.body.msg, '验证失败', `${path} with a broken token`);
    }
    const v = await newVisitor(server, 'alice');
    await get(server, '/message_notice', { msg: 'nobody may send this' });
    await sleep(300);
    assert.equal(v.peer.all('notice').length, 0);
    await v.peer.close();
  });

  test('GET /other_kefulist shows the colleagues with their presence, without pinging every agent', async () => {
    const alice = await openAgent(server, a);
    const carol = await openAgent(server, c);
    await carol.close();  // its end removes its entry
    const r = await get(server, '/other_kefulist', {}, { token: b.token });
    assert.equal(r.body.code, 200);
    const byName = Object.fromEntries(r.body.result.map((k) => [k.name, k]));
    assert.deepEqual(Object.keys(byName).sort(), ['admin', 'alice', 'carol']);
    assert.deepEqual(byName.alice, { avator: '/static/images/alice.png', name: 'alice', nickname: 'Alice', status: 'online' });
    assert.equal(byName.carol.status, 'offline', 'the closed tab counts no more');
    assert.equal(byName.admin.status, 'offline');
    assert.deepEqual(r.body.result.map((k) => k.name), ['carol', 'alice', 'admin'], 'newest account first');
    assert.match(r.text, /^\{"code":200,"msg":"ok","result":\[(\{"avator":"[^"]*","name":"[^"]*","nickname":"[^"]*","status":"(on|off)line"\},?){3}\]\}$/);
    await sleep(300);
    assert.equal(alice.all('many pong').length, 0, 'the list costs no write to every agent');
    await alice.close();
  });

  test('a transfer tells all three parties, and the visitor\'s next message goes to the new agent', async () => {
    const alice = await openAgent(server, a);
    const bob = await openAgent(server, b);
    const v = await newVisitor(server, 'alice');
    await visitorSaysOk(server, v, 'alice', 'before');
    await alice.next('message', { where: (p) => p.data.id === v.id });

    const r = await get(server, '/trans_kefu', { kefu_id: 'bob', visitor_id: v.id }, { token: a.token });
    assert.deepEqual(r.body, { code: 200, msg: '转移成功' });
    const mineOnly = { where: (p) => p.data.uid === v.id };
    assert.deepEqual((await alice.next('userOffline', mineOnly)).data, { name: 'visitor', uid: v.id });
    assert.deepEqual((await bob.next('userOnline', mineOnly)).data,
      { avator: '/static/images/2.png', last_message: 'before', uid: v.id, username: 'visitor' });
    assert.equal((await v.peer.next('notice')).raw, '{"type":"notice","data":"客服转接到鲍勃"}');
    const [[row]] = await conn.execute('SELECT to_id, status FROM visitor WHERE visitor_id = ?', [v.id]);
    assert.deepEqual([row.to_id, row.status], ['bob', 0]);

    await visitorSaysOk(server, v, 'bob', 'after');
    const msg = await bob.next('message');
    assert.deepEqual([msg.data.content, msg.data.to_id], ['after', 'bob']);
    const mine = async (agent) => (await get(server, '/visitors_kefu_online', {}, { token: agent.token })).body.result.map((x) => x.uid);
    assert.deepEqual(await mine(b), [v.id]);
    assert.deepEqual(await mine(a), []);
    await sleep(200);
    assert.equal(alice.all('message').filter((m) => m.data.content === 'after').length, 0);
    await Promise.all([alice.close(), bob.close(), v.peer.close()]);
  });

  test('a transfer to an unknown agent or of an unknown visitor changes nothing', async () => {
    await visitorLogin(server, { to_id: 'alice', visitor_id: 'stay', refer: 'r' }, { ip: nextIp(), visitorToken: visitorCredential(server, 'stay') });
    for (const query of [{ kefu_id: 'nobody', visitor_id: 'stay' }, { kefu_id: 'bob', visitor_id: 'nobody' }, {}]) {
      const r = await get(server, '/trans_kefu', query, { token: a.token });
      assert.deepEqual(r.body, { code: 400, msg: '访客或客服不存在' }, JSON.stringify(query));
    }
    const [[row]] = await conn.execute('SELECT to_id FROM visitor WHERE visitor_id = ?', ['stay']);
    assert.equal(row.to_id, 'alice');
  });

  test('GET /notice gives the agent\'s texts, empty where not set', async () => {
    await conn.execute("INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES ('欢迎', 'WelcomeMessage', '欢迎 <光临>', 'carol')");
    const r = await get(server, '/notice', { kefu_id: 'carol' });
    assert.deepEqual(r.body, {
      code: 200, msg: 'ok',
      result: { allNotice: '', avatar: '/static/images/carol.png', nickname: 'Carol', offline: '', welcome: '欢迎 <光临>' },
    });
    assert.match(r.text, /"result":\{"allNotice":"","avatar":.*,"nickname":.*,"offline":"","welcome":"欢迎 \\u003c光临\\u003e"\}/);
    assert.deepEqual((await get(server, '/notice', { kefu_id: 'nobody' })).body, { code: 400, msg: 'user not found' });
  });

  test('GET /message_notice reaches every connected visitor', async () => {
    const visitors = await Promise.all([newVisitor(server, 'alice'), newVisitor(server, 'bob'), newVisitor(server, 'carol')]);
    const empty = await get(server, '/message_notice', { msg: '' }, { token: a.token });
    assert.deepEqual(empty.body, { code: 400, msg: 'msg不能为空' });
    const r = await get(server, '/message_notice', { msg: '今晚 22:00 维护 & 升级' }, { token: a.token });
    assert.deepEqual(r.body, { code: 200, msg: 'ok' });
    for (const v of visitors) {
      const notice = await v.peer.next('notice');
      assert.equal(notice.raw, '{"type":"notice","data":"今晚 22:00 维护 \\u0026 升级"}');
      assert.equal(v.peer.all('notice').length, 1, 'the empty text was not sent');
    }
    await Promise.all(visitors.map((v) => v.peer.close()));
  });
});

describe('presence views', () => {
  let server;
  let conn;
  let agent;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    agent = await addAgent(server, 'viewer');
  });

  test('visitors online: all of them, and those of the calling agent', async () => {
    const none = await get(server, '/visitors_online', {}, { token: agent.token });
    assert.equal(none.text, '{"code":200,"msg":"ok","result":{"tcp":[],"ws":[]}}');

    const other = await addAgent(server, 'other');
    const quiet = await newVisitor(server, 'viewer');
    const talker = await newVisitor(server, 'viewer');
    const elsewhere = await newVisitor(server, 'other');
    await visitorSaysOk(server, talker, 'viewer', 'hi <there>');

    const all = await get(server, '/visitors_online', {}, { token: agent.token });
    const byId = Object.fromEntries(all.body.result.ws.map((v) => [v.uid, v]));
    assert.deepEqual(Object.keys(byId).sort(), [quiet.id, talker.id, elsewhere.id].sort());
    assert.deepEqual(byId[quiet.id], { avator: '/static/images/2.png', last_message: '', name: 'visitor', uid: quiet.id });
    assert.equal(byId[talker.id].last_message, 'hi <there>');
    assert.deepEqual(all.body.result.tcp, []);

    const mine = await get(server, '/visitors_kefu_online', {}, { token: agent.token });
    const rows = Object.fromEntries(mine.body.result.map((v) => [v.uid, v]));
    assert.deepEqual(Object.keys(rows).sort(), [quiet.id, talker.id].sort());
    assert.deepEqual(rows[quiet.id], { uid: quiet.id, username: 'visitor', avator: '/static/images/2.png', last_message: 'new visitor' });
    assert.deepEqual(Object.keys(rows[quiet.id]), ['uid', 'username', 'avator', 'last_message']);
    assert.equal(rows[talker.id].last_message, 'hi <there>');
    const theirs = await get(server, '/visitors_kefu_online', {}, { token: other.token });
    assert.deepEqual(theirs.body.result.map((v) => v.uid), [elsewhere.id]);

    const clear = await get(server, '/clear_online_tcp', { ip: 'all' }, { token: agent.token });
    assert.equal(clear.text, '{"code":200,"msg":"ok"}');
    assert.equal((await get(server, '/visitors_online', {}, { token: agent.token })).body.result.ws.length, 3,
      'clearing raw connections leaves the WebSocket ones');
    await Promise.all([quiet, talker, elsewhere].map((v) => v.peer.close()));
    await waitFor(async () => (await get(server, '/visitors_online', {}, { token: agent.token })).body.result.ws.length === 0,
      { what: 'the closed visitors to leave the list' });
  });

  test('GET /2/unread_counts: the unread messages of each of the agent\'s visitors in one answer that marks nothing read',
    async () => {
      const counter = await addAgent(server, 'counter');
      const rival = await addAgent(server, 'rival');
      const says = async (visitorId, agentName, n) => {
        const token = visitorCredential(server, visitorId);
        for (let i = 1; i <= n; i++) await visitorSaysOk(server, { id: visitorId, token }, agentName, `${visitorId} ${i}`);
      };
      const visitors = [];
      for (const [id, to] of [['u-two', 'counter'], ['u-one', 'counter'], ['u-read', 'counter'], ['u-theirs', 'rival']]) {
        visitors.push(await newVisitor(server, to, { visitorId: id, token: visitorCredential(server, id) }));
      }
      await says('u-two', 'counter', 2);
      await says('u-one', 'counter', 1);
      await says('u-read', 'counter', 2);
      await says('u-theirs', 'rival', 1);
      await get(server, '/messages', { visitorId: 'u-read' }, { token: counter.token });  // the agent opened it
      const unreadOf = async (id) => (await conn.execute(
        "SELECT COUNT(*) n FROM message WHERE visitor_id = ? AND status = 'unread' AND mes_type = 'visitor'", [id]))[0][0].n;
      await waitFor(async () => (await unreadOf('u-read')) === 0, { what: 'the opened conversation to be read' });

      const r = await get(server, '/2/unread_counts', {}, { token: counter.token });
      assert.equal(r.text, '{"code":200,"msg":"ok","result":{"u-one":1,"u-two":2}}');
      assert.deepEqual((await get(server, '/2/unread_counts', {}, { token: rival.token })).body.result, { 'u-theirs': 1 });
      const idle = await addAgent(server, 'no-visitors');
      assert.equal((await get(server, '/2/unread_counts', {}, { token: idle.token })).text,
        '{"code":200,"msg":"ok","result":{}}');
      assert.deepEqual([await unreadOf('u-two'), await unreadOf('u-one')], [2, 1], 'counting marks nothing read');
      assert.equal((await get(server, '/2/unread_counts', {}, { token: counter.token })).text, r.text);
      await Promise.all(visitors.map((v) => v.peer.close()));
    });

  test('stored visitors: one by id, and the agent\'s own a page at a time', async () => {
    const pager = await addAgent(server, 'pager');
    // 17 visitors of this agent, visitor p1 updated longest ago; one of another agent.
    for (let i = 1; i <= 17; i++) {
      await conn.execute('INSERT INTO visitor (created_at, updated_at, name, avator, visitor_id, to_id, status) ' +
        "VALUES (NOW(), NOW() - INTERVAL ? MINUTE, ?, '/a.png', ?, 'pager', 0)", [100 - i, `P${i}`, `p${i}`]);
    }
    await conn.execute("INSERT INTO visitor (created_at, updated_at, name, visitor_id, to_id) VALUES (NOW(), NOW(), 'X', 'x1', 'viewer')");
    const page = async (query) => (await get(server, '/visitors', query, { token: pager.token })).body.result;
    const cases = [
      [{}, []],
      [{ page: '1' }, ['p17', 'p16', 'p15', 'p14', 'p13', 'p12', 'p11', 'p10']],
      [{ page: '2' }, ['p9', 'p8', 'p7', 'p6', 'p5', 'p4', 'p3', 'p2']],
      [{ page: '3' }, ['p1']],
      [{ page: '2', pagesize: '5' }, ['p12', 'p11', 'p10', 'p9', 'p8']],
      [{ page: '1', pagesize: 'lots' }, ['p17', 'p16', 'p15', 'p14', 'p13', 'p12', 'p11', 'p10']],
    ];
    for (const [query, ids] of cases) {
      const r = await page(query);
      assert.deepEqual(r.list.map((v) => v.visitor_id), ids, JSON.stringify(query));
      assert.equal(r.count, 17);
      assert.equal(r.pagesize, 10);
    }

    const one = await get(server, '/visitor', { visitorId: 'p3' }, { token: pager.token });
    assert.equal(one.body.result.name, 'P3');
    assert.equal(one.body.result.to_id, 'pager');
    const missing = await get(server, '/visitor', { visitorId: 'nobody' }, { token: pager.token });
    assert.equal(missing.body.result.id, 0);
    assert.equal(missing.body.result.visitor_id, '');
    assert.equal(missing.body.result.created_at, '0001-01-01T00:00:00Z');
  });
});
