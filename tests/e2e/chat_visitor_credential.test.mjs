// The visitor credential: what a visitor id alone no longer opens, and what the
// credential of the login (or an agent token) does.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { dailyLog, db, waitFor } from './lib/server.mjs';
import {
  startChatServer, addAgent, openAgent, openSocket, openVisitor, newVisitor, visitorLogin, visitorSays, agentSaysOk,
  visitorSaysOk, post, get, nextIp, sleep, Peer,
} from './lib/chat.mjs';
import { call } from './lib/api.mjs';

const REFUSED = { code: 400, msg: '验证失败' };

describe('the visitor credential', () => {
  let server;
  let conn;
  let agent;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    agent = await addAgent(server, 'cred-desk');
  });

  const messagesOf = async (id) => (await conn.query('SELECT content FROM message WHERE visitor_id = ? ORDER BY id', [id]))[0]
    .map((m) => m.content);

  test('a second connection under a visitor id needs that visitor\'s credential', async () => {
    const kefu = await openAgent(server, agent);
    const victim = await newVisitor(server, 'cred-desk');
    const other = await newVisitor(server, 'cred-desk');
    const attempts = [
      ['no credential', {}],
      ['another visitor\'s credential', { visitor_token: other.token }],
      ['an agent token', { 'quorel-token': agent.token }],
      ['an agent token as the credential', { visitor_token: agent.token }],
    ];
    for (const [what, query] of attempts) {
      const r = await openSocket(server, '/ws_visitor', { visitor_id: victim.id, ...query });
      assert.ok(!(r instanceof Peer), `${what}: upgraded`);
      assert.deepEqual([r.status, r.body], [200, REFUSED], what);
    }
    // The visitor was not displaced and still hears its agent.
    await agentSaysOk(server, agent, victim.id, 'only for you');
    assert.equal((await victim.peer.next('message')).data.content, 'only for you');
    assert.deepEqual(victim.peer.all('close'), []);

    // Its own credential opens a second connection, which replaces the first as before.
    const again = await openVisitor(server, victim.id, { token: victim.token });
    assert.equal((await victim.peer.next('close')).data, victim.id);
    await Promise.all([again.close(), victim.peer.close(), other.peer.close(), kefu.close()]);
  });

  test('a visitor\'s message needs its credential: in the header or as a form field', async () => {
    const v = await newVisitor(server, 'cred-desk');
    const other = await newVisitor(server, 'cred-desk');
    const as = (visitorToken, content, extra = {}) => post(server, '/2/message',
      { from_id: v.id, to_id: 'cred-desk', content, type: 'visitor', ...extra }, { ip: nextIp(), visitorToken });
    for (const [what, token] of [['none', ''], ['another visitor\'s', other.token], ['an agent token', agent.token]]) {
      const r = await as(token, `forged ${what}`);
      assert.deepEqual([r.status, r.body], [200, REFUSED], what);
    }
    assert.equal((await as('', 'by form field', { visitor_token: v.token })).body.code, 200);
    await visitorSaysOk(server, v, 'cred-desk', 'by header');
    assert.deepEqual(await messagesOf(v.id), ['by form field', 'by header'], 'nothing refused is stored');
    await Promise.all([v.peer.close(), other.peer.close()]);
  });

  test('the history routes give a conversation to its visitor and to agents only', async () => {
    const v = await newVisitor(server, 'cred-desk');
    const other = await newVisitor(server, 'cred-desk');
    await visitorSaysOk(server, v, 'cred-desk', 'my card ends 4242');
    const routes = [
      ['GET', '/2/messages', 'visitor_id', (b) => b.result.map((m) => m.content)],
      ['GET', '/2/messagesPages', 'visitor_id', (b) => b.result.list.map((m) => m.content)],
      ['GET', '/messages', 'visitorId', (b) => b.result.map((m) => m.content)],
      ['GET', '/message_status', 'visitorId', (b) => b.result.map((m) => m.content)],
      ['POST', '/message_status', 'visitorId', (b) => b.result.map((m) => m.content)],
    ];
    const callers = [
      ['nobody', {}, false],
      ['another visitor', { visitorToken: other.token }, false],
      ['an agent token as the credential', { visitorToken: agent.token }, false],
      ['the credential as an agent token', { token: v.token }, false],
      ['the visitor, in the header', { visitorToken: v.token }, true],
      ['the visitor, in the query', { query: { visitor_token: v.token } }, true],
      ['an agent', { token: agent.token }, true],
    ];
    for (const [method, route, param, contents] of routes) {
      for (const [who, { query = {}, ...auth }, allowed] of callers) {
        const r = await call(server, method, route, { query: { [param]: v.id, ...query }, ...auth });
        const what = `${method} ${route} by ${who}`;
        assert.equal(r.status, 200, what);
        if (allowed) assert.deepEqual(contents(r.body), ['my card ends 4242'], what);
        else assert.deepEqual(r.body, REFUSED, what);
      }
    }
    await Promise.all([v.peer.close(), other.peer.close()]);
  });

  test('only the visitor or an agent closes a visitor\'s connection', async () => {
    const v = await newVisitor(server, 'cred-desk');
    const other = await newVisitor(server, 'cred-desk');
    for (const [what, auth] of [['nobody', {}], ['another visitor', { visitorToken: other.token }]]) {
      assert.deepEqual((await get(server, '/2/message_close', { visitor_id: v.id }, auth)).body, REFUSED, what);
    }
    await sleep(200);
    assert.ok(v.peer.isOpen(), 'still connected');
    assert.deepEqual((await get(server, '/2/message_close', { visitor_id: v.id }, { visitorToken: v.token })).body,
      { code: 200, msg: 'ok' });
    assert.equal((await v.peer.next('force_close')).data, v.id);
    assert.deepEqual((await get(server, '/2/message_close', { visitor_id: other.id }, { token: agent.token })).body,
      { code: 200, msg: 'ok' });
    assert.equal((await other.peer.next('force_close')).data, other.id);
  });

  test('a login naming someone else\'s id gets a new one and leaves that visitor as it was', async () => {
    const v = await newVisitor(server, 'cred-desk', { refer: 'https://shop.example/mine' });
    const [[before]] = await conn.query('SELECT * FROM visitor WHERE visitor_id = ?', [v.id]);
    const other = await newVisitor(server, 'cred-desk');
    for (const [what, visitorToken] of [['no credential', ''], ['another visitor\'s', other.token]]) {
      const r = await visitorLogin(server, { to_id: 'cred-desk', visitor_id: v.id, refer: 'https://evil.example/' },
        { ip: nextIp(), visitorToken });
      assert.equal(r.body.code, 200, what);
      assert.notEqual(r.body.result.visitor_id, v.id, what);
      assert.equal(r.body.result.id, 0, `${what}: answered as a new visitor`);
      assert.notEqual(r.body.result.visitor_token, v.token, what);
    }
    const [[after]] = await conn.query('SELECT * FROM visitor WHERE visitor_id = ?', [v.id]);
    assert.deepEqual([after.refer, after.client_ip], [before.refer, before.client_ip]);

    const own = await visitorLogin(server, { to_id: 'cred-desk', visitor_id: v.id, refer: 'r' }, { ip: v.ip, visitorToken: v.token });
    assert.equal(own.body.result.visitor_id, v.id);
    assert.equal(own.body.result.id, before.id);
    // A fresh credential for the same visitor, that works as the first did.
    const renewed = { ...v, token: own.body.result.visitor_token };
    assert.equal((await visitorSays(server, renewed, 'cred-desk', 'still me')).body.code, 200);
    await Promise.all([v.peer.close(), other.peer.close()]);
  });

  test('uploads need a visitor\'s credential or an agent token', async () => {
    const v = await newVisitor(server, 'cred-desk');
    const upload = (fields, auth) => {
      const form = new FormData();
      for (const [k, value] of Object.entries(fields)) form.append(k, value);
      form.append('realfile', new Blob(['notes']), 'notes.txt');
      return call(server, 'POST', '/uploadfile', { multipart: form, ...auth });
    };
    const cases = [
      ['nobody', {}, {}, REFUSED.msg],
      ['a forged credential', { visitor_token: `${v.token.slice(0, -4)}AAAA` }, {}, REFUSED.msg],
      ['a visitor, by form field', { visitor_token: v.token }, {}, '上传成功!'],
      ['a visitor, in the header', {}, { visitorToken: v.token }, '上传成功!'],
      ['an agent', {}, { token: agent.token }, '上传成功!'],
    ];
    for (const [who, fields, auth, msg] of cases) {
      const r = await upload(fields, auth);
      assert.deepEqual([r.status, r.body.msg], [200, msg], who);
    }
    await v.peer.close();
  });

  test('the credential in an address is masked in the daily log', async () => {
    const v = await newVisitor(server, 'cred-desk');
    await v.peer.close();
    await get(server, '/2/messagesPages', { visitor_id: v.id, visitor_token: v.token, mark: 'masked-credential' });
    const log = await waitFor(() => {
      const text = dailyLog(server);
      return text.includes('masked-credential') && text;
    }, { what: 'the request line in the daily log' });
    assert.match(log, /\/2\/messagesPages\?\S*visitor_token=\*\*\*/);
    // The connection's address carried it too.
    assert.equal(log.includes(v.token), false);
  });
});
