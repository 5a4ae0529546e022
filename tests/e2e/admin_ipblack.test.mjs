import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, adminAndAgent } from './lib/api.mjs';

describe('IP blacklist', () => {
  let server;
  let conn;
  let admin;
  let agent;
  before(async () => {
    ({ server, conn, admin, agent } = await adminAndAgent());
  });

  const add = (token, ip) => call(server, 'POST', '/ipblack', { token, form: ip === undefined ? {} : { ip } });
  const remove = (token, ip) => call(server, 'DELETE', '/ipblack', { token, query: ip === undefined ? {} : { ip } });

  test('adding and removing', async () => {
    assert.equal((await add(agent.token)).text, '{"code":400,"msg":"请输入IP!"}');
    assert.equal((await remove(agent.token, '')).text, '{"code":400,"msg":"请输入IP!"}');
    assert.equal((await add(agent.token, '10.0.0.1')).text, '{"code":200,"msg":"添加黑名单成功!"}');
    await add(admin, '10.0.0.1');
    await add(admin, 'not even an address');

    const mine = await call(server, 'GET', '/ipblacks', { token: agent.token });
    assert.equal(mine.body.msg, 'ok');
    assert.deepEqual(mine.body.result.map((e) => [e.ip, e.kefu_id]), [['10.0.0.1', 'agent1']]);
    assert.deepEqual(Object.keys(mine.body.result[0]), ['id', 'ip', 'kefu_id', 'create_at']);
    assert.match(mine.body.result[0].create_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00$/);

    // An agent lifts its own entry; the administrator's keeps the address
    // blocked, and the answer says so.
    const denied = '{"code":403,"msg":"无权限"}';
    assert.equal((await remove(agent.token, '10.0.0.1')).text, denied);
    assert.equal((await remove(agent.token, 'not even an address')).text, denied);
    assert.equal((await remove(agent.token, '10.9.9.9')).text, '{"code":200,"msg":"删除黑名单成功!"}');
    const listed = async () => (await conn.query('SELECT ip, kefu_id FROM ipblack ORDER BY id'))[0].map((r) => [r.ip, r.kefu_id]);
    assert.deepEqual(await listed(), [['10.0.0.1', 'admin'], ['not even an address', 'admin']]);
    await add(agent.token, '10.0.0.2');
    assert.equal((await remove(agent.token, '10.0.0.2')).text, '{"code":200,"msg":"删除黑名单成功!"}');
    // The administrator's removal takes the address off for every agent.
    await add(agent.token, '10.0.0.1');
    assert.equal((await remove(admin, '10.0.0.1')).text, '{"code":200,"msg":"删除黑名单成功!"}');
    assert.deepEqual(await listed(), [['not even an address', 'admin']]);
    await conn.query('DELETE FROM ipblack');
  });

  test('a listed address is refused by the guarded routes until it is removed', async () => {
    const blocked = '{"code":400,"msg":"IP已被加入黑名单"}';
    const form = new FormData();
    form.append('imgfile', new Blob([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1')]), 'a.png');
    const guarded = () => Promise.all([
      call(server, 'POST', '/register', { token: admin, form: { username: 'ghost', password: 'ghost-pass' } }),
      call(server, 'POST', '/uploadimg', { multipart: form, token: admin }),
      add(admin, '10.1.1.1'),
    ]);

    await add(agent.token, '127.0.0.1');
    for (const r of await guarded()) assert.equal(r.text, blocked);
    // The token check runs first, and removal has no blacklist guard.
    assert.equal((await add(undefined, '10.1.1.1')).body.code, 400);
    assert.equal((await remove(agent.token, '127.0.0.1')).body.code, 200);
    for (const r of await guarded()) assert.equal(r.body.code, 200, r.text);
  });

  test('the paged list of every agent\'s entries', async () => {
    await conn.query('DELETE FROM ipblack');
    for (let i = 1; i <= 20; i++) await add(i % 2 ? admin : agent.token, `192.168.0.${i}`);
    const page = async (p) => {
      const r = await call(server, 'GET', '/ipblacks_all', { token: agent.token, query: p === undefined ? {} : { page: p } });
      assert.equal(r.body.msg, 'ok');
      assert.deepEqual(Object.keys(r.body.result), ['count', 'list', 'pagesize']);
      assert.equal(r.body.result.count, 20);
      assert.equal(r.body.result.pagesize, 10);
      return r.body.result.list.map((e) => Number(e.ip.split('.')[3]));
    };
    const first = [1, 2, 3, 4, 5, 6, 7, 8];
    const cases = [[undefined, first], ['0', first], ['abc', first], ['1', first],
      ['2', [9, 10, 11, 12, 13, 14, 15, 16]], ['3', [17, 18, 19, 20]], ['4', []], ['-1', []]];
    for (const [p, ips] of cases) assert.deepEqual(await page(p), ips, `page ${p}`);
  });
});
