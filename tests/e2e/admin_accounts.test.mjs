import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, login, newAgent, adminAndAgent } from './lib/api.mjs';
import { waitFor } from './lib/server.mjs';

const MD5_OF = (conn, text) => conn.query('SELECT MD5(?) AS d', [text]).then(([[r]]) => r.d);

describe('agent accounts and roles', () => {
  let server;
  let conn;
  let admin;
  let agent;
  before(async () => {
    ({ server, conn, admin, agent } = await adminAndAgent());
  });

  const userRow = async (name) => {
    const [rows] = await conn.query('SELECT * FROM user WHERE name = ? AND deleted_at IS NULL', [name]);
    return rows[0];
  };

  test('only the administrator registers accounts', async () => {
    const refused = '{"code":403,"msg":"无权限"}';
    for (const token of [undefined, 'not-a-token', agent.token]) {
      const r = await call(server, 'POST', '/register', { token, form: { username: 'intruder', password: 'x' } });
      assert.equal(r.status, 200);
      assert.equal(r.text, refused, `token ${token}`);
    }
    assert.equal(await userRow('intruder'), undefined);
  });

  test('registration answers', async () => {
    const cases = [
      [{ username: 'bob' }, '{"code":400,"msg":"All fields are required","result":null}'],
      [{ password: 'pw' }, '{"code":400,"msg":"All fields are required","result":null}'],
      [{ username: 'admin', password: 'pw' }, '{"code":409,"msg":"Username already exists","result":null}'],
      [{ username: 'ADMIN', password: 'pw' }, '{"code":409,"msg":"Username already exists","result":null}'],
    ];
    for (const [form, text] of cases) {
      const r = await call(server, 'POST', '/register', { token: admin, form });
      assert.equal(r.status, 200);
      assert.equal(r.text, text, JSON.stringify(form));
    }

    const ok = await call(server, 'POST', '/register', { token: admin, form: { username: 'carol', password: 'carol-pass' } });
    assert.equal(ok.body.code, 200);
    assert.equal(ok.body.msg, 'Registration successful');
    const row = await userRow('carol');
    assert.deepEqual(ok.body.result, { user_id: row.id });
    assert.equal(row.nickname, '');
    assert.equal(row.avator, '/static/images/4.jpg');
    assert.equal(row.role, 0);
    assert.equal(row.password, await MD5_OF(conn, 'carol-pass'));
    await login(server, 'carol', 'carol-pass');

    const again = await call(server, 'POST', '/register', { token: admin, form: { username: 'carol', password: 'other' } });
    assert.equal(again.body.code, 409);
  });

  test('no answer ever carries a password digest', async () => {
    const digest = (await userRow('admin')).password;
    const answers = [
      await call(server, 'GET', '/kefulist', { token: admin }),
      await call(server, 'GET', '/kefuinfo_setting', { token: admin, query: { kefu_id: '1' } }),
      await call(server, 'GET', '/userinfo', { token: admin }),
      await call(server, 'GET', '/kefuinfo', { token: admin }),
    ];
    for (const r of answers) {
      assert.equal(r.body.code, 200);
      assert.ok(!r.text.includes(digest), r.text);
    }
    for (const u of answers[0].body.result) assert.equal(u.password, '');
    assert.equal(answers[1].body.result.password, '');
  });

  test('account list and single accounts', async () => {
    const list = await call(server, 'GET', '/kefulist', { token: agent.token });
    assert.equal(list.body.msg, '获取成功');
    const ids = list.body.result.map((u) => u.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a), 'newest first');
    const adminEntry = list.body.result.find((u) => u.name === 'admin');
    assert.equal(adminEntry.role_name, '超级管理员');
    assert.deepEqual(Object.keys(adminEntry),
      ['id', 'created_at', 'updated_at', 'deleted_at', 'name', 'password', 'nickname', 'avator', 'role', 'role_name', 'role_id']);
    assert.match(adminEntry.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00$/);

    const setting = await call(server, 'GET', '/kefuinfo_setting', { token: agent.token, query: { kefu_id: '1' } });
    assert.equal(setting.body.msg, 'ok');
    assert.equal(setting.body.result.name, 'admin');
    assert.equal(setting.body.result.role_name, '超级管理员');
    assert.equal(setting.body.result.role_id, '1');
    // An account without a role link, or no account at all, is a zero record.
    for (const id of [String(agent.id), '999999', '']) {
      const r = await call(server, 'GET', '/kefuinfo_setting', { token: admin, query: { kefu_id: id } });
      assert.equal(r.body.result.id, 0, `id ${id}`);
      assert.equal(r.body.result.name, '');
    }

    const info = await call(server, 'GET', '/kefuinfo', { token: agent.token });
    assert.equal(info.text, `{"code":200,"msg":"ok","result":{"avator":"/static/images/4.jpg","nickname":"agent1","role":0,"uid":${agent.id},"username":"agent1"}}`);

    const all = await call(server, 'GET', '/userinfo', { token: admin });
    assert.equal(all.body.msg, '验证成功');
    const u = all.body.result;
    assert.deepEqual([u.id, u.name, u.avator, u.role_name, u.nickname, u.role, u.password],
      [1, 'admin', '/static/images/4.jpg', '超级管理员', '', 0, '']);
    const noLink = await call(server, 'GET', '/userinfo', { token: agent.token });
    assert.equal(noLink.body.result.id, 0);
    assert.equal(noLink.body.result.name, '');
  });

  test('editing the own account', async () => {
    const dave = await newAgent(server, admin, 'dave', 'dave-old-pass');
    const before = await userRow('dave');

    let r = await call(server, 'POST', '/kefuinfo', { token: dave.token, form: { nickname: 'Dave D' } });
    assert.equal(r.text, '{"code":200,"msg":"ok","result":""}');
    let row = await userRow('dave');
    assert.equal(row.nickname, 'Dave D');
    assert.equal(row.password, before.password);
    assert.equal(row.avator, before.avator);

    r = await call(server, 'POST', '/kefuinfo', { token: dave.token, form: { password: 'dave-new-pass', avator: '/static/images/1.jpg' } });
    assert.equal(r.body.code, 200);
    row = await userRow('dave');
    assert.equal(row.nickname, 'Dave D');
    assert.equal(row.avator, '/static/images/1.jpg');
    await login(server, 'dave', 'dave-new-pass');

    r = await call(server, 'POST', '/modifyavator', { token: dave.token, form: {} });
    assert.equal(r.text, '{"code":400,"msg":"不能为空","result":""}');
    r = await call(server, 'POST', '/modifyavator', { token: dave.token, form: { avator: '/static/images/2.jpg' } });
    assert.equal(r.body.msg, 'ok');
    assert.equal((await userRow('dave')).avator, '/static/images/2.jpg');
  });

  test('changing the password', async () => {
    const erin = await newAgent(server, admin, 'erin', 'erin-old-pass');
    const cases = [
      [{ new_pass: 'a', confirm_new_pass: 'A', old_pass: 'erin-old-pass' }, 400, '密码不一致'],
      [{ new_pass: 'erin-new-pass', confirm_new_pass: 'erin-new-pass', old_pass: 'wrong' }, 400, '旧密码不正确'],
      [{ new_pass: 'erin-new-pass', confirm_new_pass: 'erin-new-pass' }, 400, '旧密码不正确'],
    ];
    for (const [form, code, msg] of cases) {
      const r = await call(server, 'POST', '/modifypass', { token: erin.token, form });
      assert.deepEqual(r.body, { code, msg, result: '' }, JSON.stringify(form));
    }
    await login(server, 'erin', 'erin-old-pass');

    const ok = await call(server, 'POST', '/modifypass', { token: erin.token, form: { new_pass: 'erin-new-pass', confirm_new_pass: 'erin-new-pass', old_pass: 'erin-old-pass' } });
    assert.deepEqual(ok.body, { code: 200, msg: 'ok', result: '' });
    await login(server, 'erin', 'erin-new-pass');
    await assert.rejects(login(server, 'erin', 'erin-old-pass'));
  });

  test('client ids', async () => {
    let r = await call(server, 'POST', '/kefuinfo_client', { token: agent.token, form: {} });
    assert.equal(r.text, '{"code":400,"msg":"client_id不能为空"}');
    r = await call(server, 'POST', '/kefuinfo_client', { token: agent.token, form: { client_id: 'cid-42' } });
    assert.equal(r.text, '{"code":200,"msg":"ok","result":""}');
    const [rows] = await conn.query('SELECT kefu, client_id FROM user_client');
    assert.deepEqual(rows.map((x) => ({ ...x })), [{ kefu: 'agent1', client_id: 'cid-42' }]);
  });

  test('deleting accounts is the administrator\'s', async () => {
    const frank = await newAgent(server, admin, 'frank');
    await conn.query('INSERT INTO user_role (user_id, role_id) VALUES (?, 2)', [String(frank.id)]);

    // Not even the administrator's own account can be removed by an agent.
    for (const id of ['1', String(frank.id)]) {
      const r = await call(server, 'DELETE', '/kefuinfo', { token: agent.token, query: { id } });
      assert.equal(r.text, '{"code":403,"msg":"无权限"}');
    }
    assert.ok(await userRow('admin'));
    assert.ok(await userRow('frank'));

    for (const id of ['', '999999']) {
      const r = await call(server, 'DELETE', '/kefuinfo', { token: admin, query: { id } });
      assert.equal(r.text, '{"code":200,"msg":"删除成功","result":""}');
    }
    const r = await call(server, 'DELETE', '/kefuinfo', { token: admin, query: { id: String(frank.id) } });
    assert.equal(r.body.msg, '删除成功');
    assert.equal(await userRow('frank'), undefined);
    const [links] = await conn.query('SELECT * FROM user_role WHERE user_id = ?', [String(frank.id)]);
    assert.equal(links.length, 0);

    const list = await call(server, 'GET', '/kefulist', { token: admin });
    assert.ok(!list.body.result.some((u) => u.name === 'frank'));
    // The name is free again; the new account is a new row.
    const again = await call(server, 'POST', '/register', { token: admin, form: { username: 'frank', password: 'frank-pass-2' } });
    assert.equal(again.body.code, 200);
    assert.notEqual(again.body.result.user_id, frank.id);
  });

  test('a deleted account\'s token is refused, also once another account takes the name', async () => {
    const gone = await newAgent(server, admin, 'gone');
    const refused = '{"code":400,"msg":"验证失败"}';
    const uses = (token) => [
      call(server, 'GET', '/visitors_online', { token }),
      call(server, 'GET', '/message_notice', { token, query: { msg: 'hi' } }),
      call(server, 'GET', '/trans_kefu', { token, query: { kefu_id: 'admin', visitor_id: 'nobody' } }),
      call(server, 'POST', '/ipblack', { token, form: { ip: '10.7.7.7' } }),
      call(server, 'DELETE', '/ipblack', { token, query: { ip: '10.7.7.7' } }),
      call(server, 'GET', '/ws_kefu', { token }),
    ];
    for (const r of await Promise.all(uses(gone.token))) assert.notEqual(r.text, refused);
    await call(server, 'DELETE', '/kefuinfo', { token: admin, query: { id: String(gone.id) } });
    for (const r of await Promise.all(uses(gone.token))) assert.equal(r.text, refused);
    await newAgent(server, admin, 'gone');
    for (const r of await Promise.all(uses(gone.token))) assert.equal(r.text, refused, 'the old token took the new account');

    // Removed by another server (here straight in the database): refused within seconds.
    const elsewhere = await newAgent(server, admin, 'elsewhere');
    assert.equal((await call(server, 'GET', '/visitors_online', { token: elsewhere.token })).body.code, 200);
    await conn.query("DELETE FROM user WHERE name = 'elsewhere'");
    await waitFor(async () => (await call(server, 'GET', '/visitors_online', { token: elsewhere.token })).text === refused,
      { timeoutMs: 8000, what: 'the token refused' });
  });

  test('a removed administrator loses the right at once', async () => {
    const boss = await newAgent(server, admin, 'boss');
    await conn.query("UPDATE user SET role = 1 WHERE name = 'boss'");
    let r = await call(server, 'POST', '/register', { token: boss.token, form: { username: 'by-boss', password: 'by-boss-pass' } });
    assert.equal(r.body.code, 200);
    await call(server, 'DELETE', '/kefuinfo', { token: admin, query: { id: String(boss.id) } });
    r = await call(server, 'POST', '/register', { token: boss.token, form: { username: 'by-boss-2', password: 'by-boss-pass' } });
    assert.equal(r.text, '{"code":403,"msg":"无权限"}');
  });

  test('roles', async () => {
    const list = await call(server, 'GET', '/roles', { token: agent.token });
    assert.equal(list.body.msg, '获取成功');
    assert.deepEqual(list.body.result.map((x) => x.role_id), ['3', '2', '1']);
    assert.deepEqual(Object.keys(list.body.result[0]), ['role_id', 'role_name', 'method', 'path']);

    const full = { id: '2', method: 'POST', name: '客服组', path: '/kefuinfo' };
    let r = await call(server, 'POST', '/role', { token: agent.token, form: full });
    assert.equal(r.text, '{"code":403,"msg":"无权限"}');
    for (const missing of Object.keys(full)) {
      const form = { ...full };
      delete form[missing];
      r = await call(server, 'POST', '/role', { token: admin, form });
      assert.equal(r.text, '{"code":400,"msg":"参数不能为空"}', missing);
    }
    let [[row]] = await conn.query('SELECT * FROM role WHERE id = 2');
    assert.equal(row.name, '客服');

    r = await call(server, 'POST', '/role', { token: admin, form: full });
    assert.equal(r.text, '{"code":200,"msg":"修改成功"}');
    [[row]] = await conn.query('SELECT * FROM role WHERE id = 2');
    assert.deepEqual([row.name, row.method, row.path], ['客服组', 'POST', '/kefuinfo']);
  });
});
