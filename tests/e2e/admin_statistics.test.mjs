import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { waitFor } from './lib/server.mjs';
import { call, newAgent, adminAndAgent } from './lib/api.mjs';
import { visitorCredential } from './lib/chat.mjs';

// The server's local date `back` days ago (the tests run in its time zone).
function localDay(back, withYear = false) {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - back);
  const pad = (n) => String(n).padStart(2, '0');
  const y = withYear ? String(d.getFullYear()) : pad(d.getFullYear() % 100);
  return `${y}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

describe('statistics and landing pages', () => {
  let server;
  let conn;
  let admin;
  let agent;
  before(async () => {
    ({ server, conn, admin, agent } = await adminAndAgent());
  });

  const addVisitors = async (toId, back, n) => {
    for (let i = 0; i < n; i++) {
      await conn.query(
        'INSERT INTO visitor (created_at, updated_at, name, to_id, visitor_id) VALUES (?, ?, ?, ?, ?)',
        [`${localDay(back, true)} 10:00:00`, `${localDay(back, true)} 10:00:00`, 'v', toId, `${toId}-${back}-${i}`]);
    }
  };
  const chart = async (token) => {
    const r = await call(server, 'GET', '/kefu/chartStatistics', { token });
    assert.equal(r.body.msg, 'ok');
    return r.body.result;
  };

  test('an agent without visitors gets 46 empty days, today first', async () => {
    const days = await chart(agent.token);
    assert.equal(days.length, 46);
    days.forEach((d, i) => assert.deepEqual(d, { day: localDay(i), num: '' }));
  });

  test('new visitors per day of the caller only', async () => {
    await addVisitors('agent1', 0, 3);
    await addVisitors('agent1', 5, 2);
    await addVisitors('agent1', 45, 1);
    await addVisitors('agent1', 46, 4);
    await addVisitors('admin', 0, 7);
    const days = await chart(agent.token);
    assert.equal(days.length, 46);
    const filled = days.map((d, i) => [i, d.num]).filter(([, n]) => n !== '');
    assert.deepEqual(filled, [[0, '3'], [5, '2'], [45, '1']]);
    assert.equal(days[0].day, localDay(0));
    assert.match((await call(server, 'GET', '/kefu/chartStatistics', { token: agent.token })).text, /^\{"code":200,"msg":"ok","result":\[\{"day":"\d\d-\d\d-\d\d","num":"3"\},/);
  });

  test('only the 30 most recent days with visitors count', async () => {
    const owner = await newAgent(server, admin, 'busy');
    for (let back = 0; back < 40; back++) await addVisitors('busy', back, 1);
    const days = await chart(owner.token);
    assert.deepEqual(days.map((d) => d.num), [...Array(30).fill('1'), ...Array(16).fill('')]);
  });

  test('totals of every agent and the live visitor connections', async () => {
    const stats = async () => {
      const r = await call(server, 'GET', '/statistics', { token: agent.token });
      assert.equal(r.body.msg, 'ok');
      assert.deepEqual(Object.keys(r.body.result), ['message', 'session', 'visitors']);
      return r.body.result;
    };
    await conn.query('UPDATE visitor SET deleted_at = NOW() WHERE visitor_id = ?', ['agent1-46-0']);
    const [[{ live }]] = await conn.query('SELECT COUNT(*) AS live FROM visitor WHERE deleted_at IS NULL');
    assert.ok(live > 40);
    for (const [kefu, deleted] of [['agent1', null], ['admin', null], ['admin', '2025-01-01 00:00:00']]) {
      await conn.query("INSERT INTO message (created_at, kefu_id, visitor_id, content, deleted_at) VALUES (NOW(), ?, 'agent1-0-0', 'hi', ?)",
        [kefu, deleted]);
    }
    assert.deepEqual(await stats(), { message: 2, session: 0, visitors: live });

    const open = (id) => new Promise((resolve, reject) => {
      const socket = new WebSocket(`${server.url.replace('http', 'ws')}/ws_visitor?visitor_id=${id}&visitor_token=${visitorCredential(server, id)}`);
      socket.once('open', () => resolve(socket));
      socket.once('error', reject);
    });
    const sockets = [await open('agent1-0-0'), await open('admin-0-1')];
    await waitFor(async () => (await stats()).session === 2, { what: 'two connections' });
    sockets[0].close();
    await waitFor(async () => (await stats()).session === 1, { what: 'one connection left' });
    sockets[1].close();
  });

  test('landing pages', async () => {
    const index = await call(server, 'GET', '/about');
    assert.equal(index.body.msg, 'ok');
    assert.equal(index.body.result.page, 'index');
    assert.equal(index.body.result.id, 1);
    assert.deepEqual(Object.keys(index.body.result),
      ['id', 'title_cn', 'title_en', 'keywords_cn', 'keywords_en', 'desc_cn', 'desc_en', 'css_js', 'html_cn', 'html_en', 'page']);
    assert.deepEqual((await call(server, 'GET', '/about', { query: { page: '' } })).body.result, index.body.result);
    const missing = await call(server, 'GET', '/about', { query: { page: 'nope' } });
    assert.equal(missing.body.result.id, 0);
    assert.equal(missing.body.result.html_cn, '');

    const pages = await call(server, 'GET', '/aboutpages', { token: agent.token });
    assert.deepEqual(pages.body.result.map((p) => [p.id, p.title_cn, p.page, p.html_cn, p.title_en]),
      [[1, index.body.result.title_cn, 'index', '', '']]);

    const full = { title_cn: '标题', title_en: 'Title', html_cn: '<p>中文</p>', html_en: '<p>English</p>' };
    // The public home page is the administrator's.
    assert.equal((await call(server, 'POST', '/about', { token: agent.token, form: full })).text, '{"code":403,"msg":"无权限"}');
    assert.deepEqual((await call(server, 'GET', '/about')).body.result, index.body.result, 'changed by an agent');
    for (const key of Object.keys(full)) {
      const form = { ...full };
      delete form[key];
      assert.equal((await call(server, 'POST', '/about', { token: admin, form })).text, '{"code":400,"msg":"error"}', key);
    }
    assert.deepEqual((await call(server, 'GET', '/about')).body.result, index.body.result, 'unchanged');

    const r = await call(server, 'POST', '/about', { token: admin, form: { ...full, keywords_cn: '', keywords_en: 'kw' } });
    assert.equal(r.text, '{"code":200,"msg":"ok","result":""}');
    const after = (await call(server, 'GET', '/about')).body.result;
    assert.deepEqual([after.title_cn, after.title_en, after.html_cn, after.html_en, after.keywords_en],
      ['标题', 'Title', '<p>中文</p>', '<p>English</p>', 'kw']);
    assert.equal(after.keywords_cn, index.body.result.keywords_cn, 'an empty field keeps the stored text');
    assert.equal(after.desc_cn, index.body.result.desc_cn);
  });
});
