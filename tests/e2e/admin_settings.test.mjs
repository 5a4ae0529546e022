import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer, waitFor, logsWritten } from './lib/server.mjs';
import { call, login, adminAndAgent } from './lib/api.mjs';

const sha1 = (text) => crypto.createHash('sha1').update(text).digest('hex');
const weixinSignature = (token, timestamp, nonce) => sha1([token, timestamp, nonce].sort().join(''));

describe('settings and the WeChat check', () => {
  let server;
  let conn;
  let admin;
  let agent;
  before(async () => {
    ({ server, conn, admin, agent } = await adminAndAgent());
  });

  const rows = async (user) => {
    const [r] = await conn.query('SELECT conf_key, conf_value FROM config WHERE user_id = ? ORDER BY id', [user]);
    return r.map((x) => [x.conf_key, x.conf_value]);
  };
  const setConfig = (token, form) => call(server, 'POST', '/config', { token, form });
  const getConfig = async (key) => (await call(server, 'GET', '/config', { query: { key } })).body.result;

  test('the built-in AI prompt is read with an agent token only', async () => {
    const without = await call(server, 'GET', '/ai_default_prompt');
    assert.equal(without.text, '{"code":400,"msg":"验证失败"}');
    const r = await call(server, 'GET', '/ai_default_prompt', { token: agent.token });
    assert.equal(r.body.code, 200);
    assert.match(r.body.result, /^You are an AI customer support assistant\.\n[\s\S]+\n$/);
  });

  test('an agent without settings gets an empty list', async () => {
    const r = await call(server, 'GET', '/configs', { token: agent.token });
    assert.equal(r.text, '{"code":200,"msg":"ok","result":[]}');
  });

  test('who may change which key', async () => {
    const cases = [
      // token, form, answer
      [agent, { value: 'x' }, '{"code":400,"msg":"参数错误"}'],
      [admin, { key: '', value: 'x' }, '{"code":400,"msg":"参数错误"}'],
      [agent, { key: 'AIPrompt', value: 'agent prompt' }, '{"code":400,"msg":"无权限修改"}'],
      [agent, { key: 'FrequentlyAskedQuestions', value: 'agent faq' }, '{"code":400,"msg":"无权限修改"}'],
      [agent, { key: 'aiprompt', value: 'unread' }, '{"code":200,"msg":"ok","result":""}'],
      [agent, { key: 'WelcomeMessage' }, '{"code":200,"msg":"ok","result":""}'],
      [admin, { key: 'AIPrompt', value: 'admin prompt' }, '{"code":200,"msg":"ok","result":""}'],
    ];
    for (const [who, form, text] of cases) {
      const r = await setConfig(who.token ?? who, form);
      assert.equal(r.text, text, JSON.stringify(form));
    }
    assert.deepEqual(await rows('agent1'), [['aiprompt', 'unread'], ['WelcomeMessage', '']]);
    assert.deepEqual(await rows('admin'), [['AIPrompt', 'admin prompt']]);

    // A second change of the same key updates its one row, and the chat
    // window's first request shows it at once, though it reads from copies.
    const welcome = async () => (await call(server, 'GET', '/notice', { query: { kefu_id: 'agent1' } })).body.result.welcome;
    assert.equal(await welcome(), '');
    await setConfig(agent.token, { key: 'WelcomeMessage', value: '你好 <b>' });
    assert.deepEqual(await rows('agent1'), [['aiprompt', 'unread'], ['WelcomeMessage', '你好 <b>']]);
    assert.equal(await welcome(), '你好 <b>');
    const list = await call(server, 'GET', '/configs', { token: agent.token });
    assert.deepEqual(list.body.result.map((c) => [c.conf_key, c.conf_value, c.user_id]),
      [['aiprompt', 'unread', 'agent1'], ['WelcomeMessage', '你好 <b>', 'agent1']]);
    assert.match(list.text, /你好 \\u003cb\\u003e/);
    assert.deepEqual(Object.keys(list.body.result[0]), ['id', 'conf_name', 'conf_key', 'conf_value', 'user_id']);
  });

  test('the open read serves the administrator\'s settings at once, never the secrets', async () => {
    assert.equal(await getConfig('OfflineMessage'), '');
    await setConfig(admin, { key: 'OfflineMessage', value: 'back soon' });
    assert.equal(await getConfig('OfflineMessage'), 'back soon');
    // Another agent's settings are not the process-wide ones.
    await setConfig(agent.token, { key: 'AllNotice', value: 'agent notice' });
    assert.equal(await getConfig('AllNotice'), '');

    await setConfig(admin, { key: 'NoticeEmailPassword', value: 'mail-secret' });
    await setConfig(admin, { key: 'WeixinToken', value: 'wx-secret' });
    for (const key of ['NoticeEmailPassword', 'WeixinToken']) {
      const r = await call(server, 'GET', '/config', { query: { key } });
      assert.equal(r.text, '{"code":200,"msg":"ok","result":""}', key);
    }
    // The owner's list tells only that a secret is set.
    await setConfig(agent.token, { key: 'WeixinToken', value: '' });
    const all = await call(server, 'GET', '/configs', { token: admin });
    await logsWritten(server);
    assert.ok(!/mail-secret|wx-secret/.test(all.text), all.text);
    const shown = (r) => Object.fromEntries(r.body.result.map((c) => [c.conf_key, c.conf_value]));
    assert.equal(shown(all).NoticeEmailPassword, '********');
    assert.equal(shown(all).WeixinToken, '********');
    assert.equal(shown(all).OfflineMessage, 'back soon');
    assert.equal(shown(await call(server, 'GET', '/configs', { token: agent.token })).WeixinToken, '', 'an empty one');
    assert.ok(!server.stdout().includes('mail-secret'), 'the statement log masks the mail password');
  });

  test('WeChat check', async () => {
    const check = (query, token = admin) => call(server, 'GET', '/micro_program', { query: { ...query, 'quorel-token': token } });
    // The token set by the previous test.
    const wx = 'wx-secret';
    const cases = [
      ['1700000000', 'nonce-a', 'echo-1'],
      ['zzz', '000', '回声 ✓'],
      ['', '', ''],
    ];
    for (const [timestamp, nonce, echostr] of cases) {
      const signature = weixinSignature(wx, timestamp, nonce);
      const ok = await check({ signature, timestamp, nonce, echostr });
      assert.equal(ok.status, 200);
      assert.equal(ok.text, echostr, `${timestamp}/${nonce}`);

      const upper = await check({ signature: signature.toUpperCase(), timestamp, nonce, echostr: 'no' });
      assert.equal(upper.status, 200);
      assert.equal(upper.text, '');
    }
    const wrongToken = await check({ signature: weixinSignature('', '1', '2'), timestamp: '1', nonce: '2', echostr: 'no' });
    assert.equal(wrongToken.text, '');
    await waitFor(() => server.stderr().includes('微信API验证失败'), { what: 'the failure line' });

    const noLogin = await call(server, 'GET', '/micro_program', { query: { echostr: 'x' } });
    assert.equal(noLogin.body.code, 400);
  });
});

describe('WeChat check before any token is set', () => {
  test('the empty token adds nothing to the signed text', async () => {
    const server = await startServer();
    const admin = await login(server, 'admin');
    const r = await call(server, 'GET', '/micro_program', {
      query: { signature: sha1('12ab'), timestamp: 'ab', nonce: '12', echostr: 'fresh', 'quorel-token': admin },
    });
    assert.equal(r.text, 'fresh');
  });
});
