// The automatic answers that follow a visitor's message: the canned reply
// whose title the visitor wrote, and the offline text of an absent agent.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db } from './lib/server.mjs';
import { startChatServer, addAgent, openAgent, newVisitor, visitorSays, visitorSaysOk, sleep } from './lib/chat.mjs';

describe('automatic replies', () => {
  let server;
  let conn;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
  });

  async function agentWith(name, { offline, replies = {} } = {}) {
    const agent = await addAgent(server, name, { nickname: `N-${name}` });
    if (offline !== undefined) {
      await conn.execute("INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES ('离线', 'OfflineMessage', ?, ?)",
        [offline, name]);
    }
    for (const [title, content] of Object.entries(replies)) {
      await conn.execute("INSERT INTO reply_item (content, group_id, item_name, user_id) VALUES (?, '1', ?, ?)", [content, title, name]);
    }
    return agent;
  }

  async function stored(visitorId) {
    const [rows] = await conn.execute('SELECT content, mes_type FROM message WHERE visitor_id = ? ORDER BY id', [visitorId]);
    return rows.map((r) => [r.mes_type, r.content]);
  }

  test('a canned reply about 1 s later, echoed to a connected agent and stored', async () => {
    const agent = await agentWith('canned', { offline: 'we are away', replies: { 价格: '每月 99 元 <含税>' } });
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'canned');
    const sent = Date.now();
    await visitorSaysOk(server, v, 'canned', '价格');
    assert.equal((await kefu.next('message')).data.content, '价格', 'the visitor\'s message reaches the agent first');
    const reply = await v.peer.next('message');
    const waited = Date.now() - sent;
    assert.ok(waited >= 900 && waited < 8000, `canned reply after ${waited} ms`);
    assert.deepEqual([reply.data.content, reply.data.id, reply.data.name], ['每月 99 元 <含税>', 'canned', 'N-canned']);
    const echo = await kefu.next('message', { where: (p) => p.data.content === '每月 99 元 <含税>' });
    assert.equal(echo.data.id, v.id);
    assert.deepEqual(await stored(v.id), [['visitor', '价格'], ['kefu', '每月 99 元 <含税>']]);

    // Any other text: no canned reply, and no offline text while the agent is connected.
    await visitorSaysOk(server, v, 'canned', '价格?');
    await sleep(2600);
    assert.equal(v.peer.all('message').length, 1);
    await Promise.all([kefu.close(), v.peer.close()]);
  });

  test('an absent agent: the canned reply without the offline text after it', async () => {
    await agentWith('absent1', { offline: 'we are away', replies: { hours: '9-18' } });
    const v = await newVisitor(server, 'absent1');
    await visitorSaysOk(server, v, 'absent1', 'hours');
    assert.equal((await v.peer.next('message')).data.content, '9-18');
    await sleep(2000);
    assert.deepEqual(v.peer.all('message').map((m) => m.data.content), ['9-18']);
    assert.deepEqual(await stored(v.id), [['visitor', 'hours'], ['kefu', '9-18']]);
    await v.peer.close();
  });

  test('an absent agent with an offline text: about 2 s after every message', async () => {
    await agentWith('absent2', { offline: '客服不在线，请留言' });
    const v = await newVisitor(server, 'absent2');
    for (const text of ['hello', 'anyone?']) {
      const sent = Date.now();
      assert.equal((await visitorSays(server, v, 'absent2', text)).body.code, 200);
      const offline = await v.peer.next('message');
      const waited = Date.now() - sent;
      assert.ok(waited >= 1900 && waited < 8000, `offline text after ${waited} ms`);
      assert.deepEqual([offline.data.content, offline.data.id, offline.data.to_id], ['客服不在线，请留言', 'absent2', v.id]);
    }
    assert.deepEqual(await stored(v.id), [
      ['visitor', 'hello'], ['kefu', '客服不在线，请留言'], ['visitor', 'anyone?'], ['kefu', '客服不在线，请留言'],
    ]);
    await v.peer.close();
  });

  test('an absent agent without an offline text: nothing follows', async () => {
    await agentWith('absent3');
    const v = await newVisitor(server, 'absent3');
    await visitorSaysOk(server, v, 'absent3', 'hello');
    await sleep(2600);
    assert.equal(v.peer.all('message').length, 0);
    assert.deepEqual(await stored(v.id), [['visitor', 'hello']]);
    await v.peer.close();
  });
});
