// An agent's registration ends with its connection: once the back office is
// closed the agent counts as offline at once, and a visitor's message
// 0.3 s later gets the offline text and the mail alert, on one node and
// across three. Two tabs registering at once leave exactly one registered.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import { call, login } from './lib/api.mjs';
import { startPeer, PEER_PASSWORD } from './lib/smtp.mjs';
import { startChatServer, addAgent, openAgent, openVisitor, visitorSaysOk, visitorCredential, get, sleep } from './lib/chat.mjs';
import { startCluster } from './lib/cluster.mjs';

const ALERTS = 'alerts@example.com';
const OFFLINE = 'We are away, leave a message';

const subjectOf = (data) => {
  const m = data.match(/^Subject: =\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=\r$/m);
  return m && Buffer.from(m[1], 'base64').toString('utf8');
};

async function configure(server, token, port) {
  for (const [key, value] of [['NoticeEmailSmtp', `localhost:${port}`], ['NoticeEmailAddress', ALERTS],
    ['NoticeEmailPassword', PEER_PASSWORD], ['OfflineMessage', OFFLINE]]) {
    const r = await call(server, 'POST', '/config', { token, form: { key, value } });
    assert.equal(r.body?.code, 200, r.text);
  }
}

// A visitor row written straight into the schema, so that no login mail
// comes between the test and the alert it waits for.
async function visitorOf(server, conn, id, agentName) {
  await conn.query(
    'INSERT INTO visitor (created_at, updated_at, name, avator, source_ip, to_id, visitor_id, status, refer, city, client_ip, extra)' +
    " VALUES (NOW(), NOW(), ?, '/static/images/2.png', '127.0.0.1', ?, ?, 0, 'https://example.com/', '', '127.0.0.1', '')",
    [`name-${id}`, agentName, id]);
  const token = visitorCredential(server, id);
  return { id, token, name: `name-${id}`, peer: await openVisitor(server, id, { token }) };
}

// The next mail the peer receives whose subject names `content`.
async function alertFor(peer, content) {
  for (;;) {
    const event = await peer.next(`the alert for "${content}"`);
    if (event.event === 'mail' && subjectOf(event.data)?.startsWith(`[通知]${content}|`)) return event;
  }
}

const statusOf = async (server, token, name) =>
  (await get(server, '/other_kefulist', {}, { token })).body?.result?.find((k) => k.name === name)?.status;

// The whole road: connected, closed, and a visitor's message a moment later
// meets an offline agent: the offline text and the mail alert. `agentSide`, `visitorSide` and
// `viewSide` are the servers (or nodes) each party talks to.
async function closedAgentRoad({ agentSide, visitorSide, viewSide, messageSide, conn, peer, visitorId }) {
  const admin = { token: await login(agentSide, 'admin') };
  const watcher = await addAgent(agentSide, `watcher-${visitorId}`);
  const agentPeer = await openAgent(agentSide, admin);
  const v = await visitorOf(visitorSide, conn, visitorId, 'admin');
  assert.equal(await statusOf(viewSide, watcher.token, 'admin'), 'online');

  // Nothing asks for the agent's presence in between: GET /other_kefulist
  // would ping the agents and so find the closed tab itself.
  await agentPeer.close();
  await sleep(300);
  await visitorSaysOk(messageSide, v, 'admin', 'anyone there?');
  const offline = await v.peer.next('message', { where: (p) => p.data.content === OFFLINE, timeoutMs: 5000 });
  assert.equal(offline.data.id, 'admin');
  const mail = await alertFor(peer, 'anyone there?');
  assert.equal(subjectOf(mail.data), `[通知]anyone there?|${v.name}`);
  assert.equal(await statusOf(viewSide, watcher.token, 'admin'), 'offline');
  await v.peer.close();
}

describe('an agent who closes the back office', () => {
  let peer;
  before(async () => { peer = await startPeer(); });
  after(async () => { await peer?.stop(); });

  test('one node: a message 0.3 s after the close gets the offline text and the mail alert', async () => {
    const server = await startChatServer({ env: { TARVO_SMTP_CA_FILE: peer.ca } });
    const conn = await db(server.schema);
    await configure(server, await login(server, 'admin'), peer.port);
    await closedAgentRoad({
      agentSide: server, visitorSide: server, viewSide: server, messageSide: server, conn, peer, visitorId: 'end-1',
    });
    await conn.end();
    await server.stop();
  });

  test('three nodes: the agent on one, the visitor on another, the views and messages through a third', async () => {
    // The status round must not be what finds the closed tab.
    const c = await startCluster({ env: { TARVO_SMTP_CA_FILE: peer.ca, TARVO_STATUS_ROUND_SECONDS: '60' } });
    const [A, B, C] = c.via;
    const conn = await db(c.schema);
    // Each node keeps the global settings it loaded; each is told.
    const token = await login(c.front, 'admin');
    for (const node of c.via) await configure(node, token, peer.port);
    await closedAgentRoad({ agentSide: B, visitorSide: A, viewSide: C, messageSide: C, conn, peer, visitorId: 'end-3' });
    await conn.end();
  });
});

describe('two tabs of one agent opened at once', () => {
  test('exactly one stays registered; the other is told "close" and gets nothing else', async () => {
    const server = await startChatServer();
    const conn = await db(server.schema);
    const agent = await addAgent(server, 'twins');
    for (let round = 0; round < 10; round++) {
      const tabs = await Promise.all([openAgent(server, agent), openAgent(server, agent)]);
      const told = () => tabs.filter((t) => t.all('close').length > 0);
      await waitFor(() => told().length >= 1, { what: 'a "close" to one of the tabs' });
      const [loser] = told();
      const winner = tabs.find((t) => t !== loser);
      assert.deepEqual(loser.all('close').map((p) => p.data), ['twins'], `round ${round}`);

      const v = await visitorOf(server, conn, `twin-visitor-${round}`, 'twins');
      await visitorSaysOk(server, v, 'twins', `hello ${round}`);
      const got = await winner.next('message', { where: (p) => p.data.content === `hello ${round}` });
      assert.equal(got.data.id, v.id);
      assert.equal(told().length, 1, `round ${round}: both tabs were told "close"`);
      assert.equal(winner.all('close').length, 0);
      assert.equal(loser.all('message').length, 0, 'the displaced tab still received pushes');
      await Promise.all([...tabs.map((t) => t.close()), v.peer.close()]);
    }
    await conn.end();
    await server.stop();
  });
});
