// Texts the server writes in the agent's name (an AI answer, the hand-off,
// the canned reply, the offline text) reach the visitor only once stored, and
// a visitor whose row could not be written is not told "ok". The database
// refuses chosen rows through triggers of the test schema.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { db, adminSql } from './lib/server.mjs';
import { startChatServer, addAgent, openAgent, newVisitor, visitorLogin, visitorSaysOk, nextIp, sleep } from './lib/chat.mjs';
import { startFakeResponses } from './lib/fake_responses.mjs';

const HAND_OFF = 'ai次数用完将进入人工坐席。。。';

// Refuses INSERTs into `table` whose `column` is one of `values`.
async function refuseRows(schema, table, column, values) {
  const list = values.map((v) => `'${v.replace(/'/g, "''")}'`).join(',');
  await adminSql(`DELIMITER //
CREATE TRIGGER refuse_${table} BEFORE INSERT ON \`${table}\` FOR EACH ROW
  IF NEW.\`${column}\` IN (${list}) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF //
DELIMITER ;`, schema);
}

async function stored(conn, visitorId) {
  const [rows] = await conn.execute('SELECT mes_type, content FROM message WHERE visitor_id = ? ORDER BY id', [visitorId]);
  return rows.map((r) => `${r.mes_type}:${r.content}`);
}

describe('with the AI answering', () => {
  let fake;
  let server;
  let conn;
  before(async () => {
    fake = await startFakeResponses();
    server = await startChatServer({ env: { TARVO_AI_BASE_URL: `${fake.url}/v1/`, TARVO_AI_API_KEYS: 'sk-e2e-not-stored-0123456789' } });
    conn = await db(server.schema);
    await refuseRows(server.schema, 'message', 'content', ['AI: refuse me', HAND_OFF]);
  });
  after(async () => { await fake?.close(); });

  test('an AI answer that cannot be stored counts as a failed AI call; a refused hand-off is not pushed', async () => {
    const agent = await addAgent(server, 'ns-ai');
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'ns-ai');

    await visitorSaysOk(server, v, 'ns-ai', 'refuse me');
    assert.equal((await kefu.next('message')).data.content, 'refuse me', 'the message goes on to the agent');
    // Its answer was given back: three AI answers still follow.
    for (const text of ['one', 'two', 'three']) {
      await visitorSaysOk(server, v, 'ns-ai', text);
      assert.equal((await v.peer.next('message')).data.content, `AI: ${text}`);
    }
    await visitorSaysOk(server, v, 'ns-ai', 'four');
    assert.equal((await kefu.next('message')).data.content, 'four');
    await visitorSaysOk(server, v, 'ns-ai', 'five');
    assert.equal((await kefu.next('message')).data.content, 'five');
    await sleep(300);
    assert.deepEqual(v.peer.all('message').map((p) => p.data.content), ['AI: one', 'AI: two', 'AI: three'],
      'neither the refused AI answer nor the refused hand-off text reached the visitor');
    assert.deepEqual(await stored(conn, v.id), ['visitor:refuse me', 'visitor:one', 'kefu:AI: one', 'visitor:two',
      'kefu:AI: two', 'visitor:three', 'kefu:AI: three', 'visitor:four', 'visitor:five']);
    await Promise.all([kefu.close(), v.peer.close()]);
  });
});

describe('without the AI', () => {
  let server;
  let conn;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    await refuseRows(server.schema, 'message', 'content', ['canned, refused', 'away, refused']);
    await refuseRows(server.schema, 'visitor', 'name', ['refuse-me']);
  });

  test('a refused canned reply or offline text is pushed to nobody', async () => {
    const agent = await addAgent(server, 'ns-auto');
    await conn.execute("INSERT INTO reply_item (content, group_id, item_name, user_id) VALUES ('canned, refused', '1', 'hours', 'ns-auto')");
    await conn.execute("INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES ('离线', 'OfflineMessage', 'away, refused', 'ns-auto')");
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'ns-auto');
    await visitorSaysOk(server, v, 'ns-auto', 'hours');
    assert.equal((await kefu.next('message')).data.content, 'hours');
    await kefu.close();
    await visitorSaysOk(server, v, 'ns-auto', 'anyone?');  // the agent is away: the offline text is due
    await sleep(3000);
    assert.deepEqual(v.peer.all('message'), []);
    assert.deepEqual(kefu.all('message').map((p) => p.data.content), ['hours'], 'no echo of the refused canned reply');
    assert.deepEqual(await stored(conn, v.id), ['visitor:hours', 'visitor:anyone?']);
    await v.peer.close();
  });

  test('a login whose visitor row cannot be written is refused, and nothing is announced', async () => {
    const agent = await addAgent(server, 'ns-login');
    const kefu = await openAgent(server, agent);
    const extra = Buffer.from(JSON.stringify({ visitorName: 'refuse-me' })).toString('base64').replace(/=+$/, '');
    const r = await visitorLogin(server, { to_id: 'ns-login', refer: 'https://shop.example/', extra }, { ip: nextIp() });
    assert.equal(r.status, 503);
    assert.deepEqual(r.body, { code: 500, msg: '访客未保存，请重试' });
    await sleep(300);
    assert.deepEqual(kefu.all('userOnline'), []);
    await kefu.close();
  });
});
