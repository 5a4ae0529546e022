// The owner's safety rules of the API: new passwords of at least 8
// characters, the demo account's password changed before anything else, the
// administrator's edits of other accounts, and visitors blocked by id.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, db } from './lib/server.mjs';
import { call, login, newAgent, DEMO_PASSWORD } from './lib/api.mjs';
import { startChatServer, addAgent, post, get, openSocket, Peer, newVisitor, openVisitor, visitorLogin, visitorSays, nextIp } from './lib/chat.mjs';

const TOO_SHORT = '密码至少需要8个字符';
const form = (server, path, token, body) => call(server, 'POST', path, { token, form: body });

describe('new passwords', () => {
  let server;
  let admin;
  let mei;
  before(async () => {
    server = await startServer();
    admin = await login(server, 'admin');
    mei = await newAgent(server, admin, 'mei', 'mei-password');
  });

  test('every route that sets a password refuses one of 7 characters and takes one of 8', async () => {
    // [route, token, form with the password as {pw}]; each is tried short, then long enough.
    const routes = [
      ['/register', () => admin, (pw) => ({ username: `new-${pw.length}`, password: pw, nickname: 'n' })],
      ['/kefuinfo', () => mei.token, (pw) => ({ password: pw })],
      ['/modifypass', () => mei.token, (pw) => ({ old_pass: mei.password, new_pass: pw, confirm_new_pass: pw })],
      ['/kefu_reset_pass', () => admin, (pw) => ({ id: String(mei.id), password: pw })],
    ];
    for (const [i, [route, token, body]] of routes.entries()) {
      const short = await form(server, route, token(), body('1234567'));
      assert.equal(short.body?.code, 400, `${route}: ${short.text}`);
      assert.equal(short.body.msg, TOO_SHORT, route);
      const eight = `okpass-${i}`;
      const ok = await form(server, route, token(), body(eight));
      assert.equal(ok.body?.code, 200, `${route}: ${ok.text}`);
      if (route !== '/register') mei.password = eight;
    }
    // Each accepted one is the account's password now; the short ones never were.
    await assert.rejects(login(server, 'mei', '1234567'));
    assert.ok(await login(server, 'mei', 'okpass-3'));
    assert.ok(await login(server, 'new-8', 'okpass-0'));
    await assert.rejects(login(server, 'new-7', '1234567'));
    // Editing one's account without a password keeps it.
    assert.equal((await form(server, '/kefuinfo', admin, { nickname: 'Boss' })).body.code, 200);
    assert.ok(await login(server, 'admin'));
  });
});

describe('the demo password at the first login', () => {
  let server;
  before(async () => {
    server = await startServer({ demoFirstLogin: true });
  });

  test('the demo login opens only the password change, which gives a token that opens the rest', async () => {
    const check = await call(server, 'POST', '/check', { form: { username: 'admin', password: DEMO_PASSWORD } });
    assert.equal(check.body.code, 200);
    assert.equal(check.body.result.password_change_required, true);
    const first = check.body.result.token;

    // Refused everywhere else, the live connection included.
    for (const [method, path] of [['GET', '/kefulist'], ['GET', '/visitors_online'], ['GET', '/replys'], ['GET', '/configs'], ['POST', '/register']]) {
      const r = await call(server, method, path, { token: first, form: method === 'POST' ? { username: 'x', password: 'long-enough' } : undefined });
      assert.deepEqual([r.body?.code, r.body?.msg], [403, '请先修改密码'], `${method} ${path}: ${r.text}`);
    }
    const socket = await openSocket(server, '/ws_kefu', { 'quorel-token': first });
    assert.ok(!(socket instanceof Peer), 'the workplace socket is refused');
    assert.equal(socket.body?.code, 403);
    // What the change page needs passes.
    assert.equal((await call(server, 'GET', '/kefuinfo', { token: first })).body.result.username, 'admin');
    assert.equal((await call(server, 'GET', '/userinfo', { token: first })).body.code, 200);

    // The demo password again is no change.
    const same = await form(server, '/modifypass', first, { old_pass: DEMO_PASSWORD, new_pass: DEMO_PASSWORD, confirm_new_pass: DEMO_PASSWORD });
    assert.equal(same.body.code, 400);
    const changed = await form(server, '/modifypass', first, { old_pass: DEMO_PASSWORD, new_pass: 'owner-chosen-1', confirm_new_pass: 'owner-chosen-1' });
    assert.equal(changed.body.code, 200, changed.text);
    const full = changed.body.result.token;
    assert.equal((await call(server, 'GET', '/kefulist', { token: full })).body.code, 200);
    // The first token stays what it was.
    assert.equal((await call(server, 'GET', '/kefulist', { token: first })).body.code, 403);

    // The next login is an ordinary one.
    await assert.rejects(login(server, 'admin', DEMO_PASSWORD));
    const again = await call(server, 'POST', '/check', { form: { username: 'admin', password: 'owner-chosen-1' } });
    assert.equal(again.body.result.password_change_required, undefined);
    assert.equal((await call(server, 'GET', '/kefulist', { token: again.body.result.token })).body.code, 200);
    // An ordinary change answers as before, without a token.
    const plain = await form(server, '/modifypass', again.body.result.token, { old_pass: 'owner-chosen-1', new_pass: 'owner-chosen-2', confirm_new_pass: 'owner-chosen-2' });
    assert.deepEqual([plain.body.code, plain.body.result], [200, '']);
  });
});

describe("the administrator's edits of other accounts", () => {
  let server;
  let admin;
  let mei;
  let li;
  before(async () => {
    server = await startServer();
    admin = await login(server, 'admin');
    mei = await newAgent(server, admin, 'mei', 'mei-password');
    li = await newAgent(server, admin, 'li', 'li-password');
  });

  const account = async (name) => (await call(server, 'GET', '/kefulist', { token: admin })).body.result.find((a) => a.name === name);

  test('nickname, avatar and role change; empty fields keep theirs; only the administrator may', async () => {
    const r = await form(server, '/kefu_edit', admin, { id: String(mei.id), nickname: '小美', avator: '/static/images/2.png', role: '1' });
    assert.equal(r.body.code, 200, r.text);
    assert.deepEqual((({ nickname, avator, role }) => ({ nickname, avator, role }))(await account('mei')), { nickname: '小美', avator: '/static/images/2.png', role: 1 });
    // The new administrator may now create accounts; back to agent, it may not.
    assert.equal((await form(server, '/register', mei.token, { username: 'by-mei', password: 'long-enough' })).body.code, 200);
    assert.equal((await form(server, '/kefu_edit', admin, { id: String(mei.id), role: '0' })).body.code, 200);
    assert.equal((await account('mei')).nickname, '小美', 'an empty nickname keeps the stored one');
    assert.equal((await form(server, '/register', mei.token, { username: 'by-mei-2', password: 'long-enough' })).body.code, 403);

    for (const [token, body, code, what] of [
      [li.token, { id: String(mei.id), nickname: 'hacked' }, 403, 'an agent edits another'],
      [admin, { id: '999999', nickname: 'x' }, 400, 'an unknown id'],
      [admin, { id: 'abc', nickname: 'x' }, 400, 'an id that is no number'],
      [admin, { id: String(mei.id), role: '7' }, 400, 'a role that does not exist'],
      [admin, { id: '1', role: '0' }, 400, 'the administrator drops its own right'],
    ]) {
      const res = await form(server, '/kefu_edit', token, body);
      assert.equal(res.body?.code, code, `${what}: ${res.text}`);
    }
    assert.equal((await account('mei')).nickname, '小美');
    assert.equal((await account('admin')).role, 1);
  });

  test('a reset password works at once and must be replaced at the next login', async () => {
    assert.equal((await form(server, '/kefu_reset_pass', li.token, { id: String(mei.id), password: 'li-chose-it' })).body.code, 403);
    assert.equal((await form(server, '/kefu_reset_pass', admin, { id: '1', password: 'self-reset-1' })).body.code, 400, 'not one\'s own');
    assert.equal((await form(server, '/kefu_reset_pass', admin, { id: String(li.id), password: 'temporary-1' })).body.code, 200);

    await assert.rejects(login(server, 'li', 'li-password'));
    const check = await call(server, 'POST', '/check', { form: { username: 'li', password: 'temporary-1' } });
    assert.equal(check.body.result.password_change_required, true);
    assert.equal((await call(server, 'GET', '/replys', { token: check.body.result.token })).body.code, 403);
    const changed = await form(server, '/modifypass', check.body.result.token, { old_pass: 'temporary-1', new_pass: 'li-own-choice', confirm_new_pass: 'li-own-choice' });
    assert.equal((await call(server, 'GET', '/replys', { token: changed.body.result.token })).body.code, 200);
  });
});

describe('visitors blocked by visitor id', () => {
  let server;
  let admin;
  before(async () => {
    server = await startChatServer();
    admin = await login(server, 'admin');
  });

  test('a blocked visitor is cut off, refused at login, on messages and on the socket; its address is not', async () => {
    const ip = nextIp();
    const ann = await newVisitor(server, 'admin', { ip });
    const bob = await newVisitor(server, 'admin', { ip });  // the same office
    const blocked = await form(server, '/visitor_block', admin, { visitor_id: ann.id });
    assert.equal(blocked.body.code, 200, blocked.text);
    // The open window ends as an agent's close ends it.
    await ann.peer.next('force_close');

    const again = await visitorLogin(server, { to_id: 'admin', visitor_id: ann.id, refer: 'https://shop.example/' }, { ip, visitorToken: ann.token });
    assert.deepEqual([again.body.code, again.body.msg], [400, '访客已被拉黑']);
    const said = await visitorSays(server, ann, 'admin', 'still here?');
    assert.deepEqual([said.body.code, said.body.msg], [400, '访客已被拉黑']);
    const socket = await openSocket(server, '/ws_visitor', { visitor_id: ann.id, visitor_token: ann.token }, { ip });
    assert.ok(!(socket instanceof Peer));
    assert.equal(socket.body?.msg, '访客已被拉黑');
    const conn = await db(server.schema);
    const [[{ n }]] = await conn.query("SELECT COUNT(*) AS n FROM message WHERE visitor_id = ? AND content = 'still here?'", [ann.id]);
    assert.equal(n, 0, 'the refused message is not stored');

    // The other visitor at that address goes on.
    assert.equal((await visitorSays(server, bob, 'admin', 'hello')).body.code, 200);
    assert.ok(bob.peer.isOpen());

    const list = (await get(server, '/visitor_blocks', {}, { token: admin })).body.result;
    assert.deepEqual(list.map((b) => [b.visitor_id, b.kefu_id]), [[ann.id, 'admin']]);
    // Twice is once.
    assert.equal((await form(server, '/visitor_block', admin, { visitor_id: ann.id })).body.code, 200);
    assert.equal((await get(server, '/visitor_blocks', {}, { token: admin })).body.result.length, 1);

    // Lifted, the same visitor logs in and writes again.
    assert.equal((await call(server, 'DELETE', '/visitor_block', { token: admin, query: { visitor_id: ann.id } })).body.code, 200);
    const back = await visitorLogin(server, { to_id: 'admin', visitor_id: ann.id, refer: 'https://shop.example/' }, { ip, visitorToken: ann.token });
    assert.equal(back.body.code, 200, back.text);
    assert.equal(back.body.result.visitor_id, ann.id);
    const peer = await openVisitor(server, ann.id, { ip, token: back.body.result.visitor_token });
    assert.equal((await visitorSays(server, { id: ann.id, token: back.body.result.visitor_token }, 'admin', 'back again')).body.code, 200);
    await peer.close();

    // An agent lifts its own blocks only; the administrator's stay.
    await form(server, '/visitor_block', admin, { visitor_id: ann.id });
    const agent = await addAgent(server, 'blocker');
    const lift = (who, id) => call(server, 'DELETE', '/visitor_block', { token: who.token ?? who, query: { visitor_id: id } });
    assert.deepEqual((await lift(agent, ann.id)).body, { code: 403, msg: '无权限' });
    assert.equal((await get(server, '/visitor_blocks', {}, { token: admin })).body.result.length, 1);
    assert.equal((await form(server, '/visitor_block', agent.token, { visitor_id: bob.id })).body.code, 200);
    assert.equal((await lift(agent, bob.id)).body.code, 200);
    assert.equal((await lift(admin, ann.id)).body.code, 200);

    // Only agents block.
    assert.equal((await post(server, '/visitor_block', { visitor_id: bob.id }, { visitorToken: bob.token })).body.code, 400);
    assert.equal((await form(server, '/visitor_block', admin, { visitor_id: '' })).body.code, 400);
  });
});
