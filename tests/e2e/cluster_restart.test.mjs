// A rolling restart of three nodes behind haproxy while visitors and agents
// chat: each node in turn is told to stop (SIGTERM) and started again on its
// ports. The pages connect through the balancer and come back as the real
// pages do; no acknowledged message may be lost.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import { addAgent, openAgent, openVisitor, newVisitor, visitorLogin, visitorSays, agentSays, get, sleep }
  from './lib/chat.mjs';
import { registered, startCluster } from './lib/cluster.mjs';

// Long enough that only a node's own release explains what vanishes at once.
const TTL_SECONDS = 30;
// A receiver whose socket ended this long after a message's acknowledgement
// may have missed it: the server lets go of a page a moment before the page
// hears its close.
const CLOSE_MARGIN_MS = 1000;

// A page that holds one socket at a time and, when it is closed, connects
// again after a short pause, as static/js/lib/socket.js does.
class Page {
  constructor(name, connect) {
    this.name = name;
    this.connect = connect;
    this.epochs = [];  // {from, to} of each registered socket
    this.closes = [];
    this.peers = [];
    this.stopped = false;
  }

  async open() {
    for (;;) {
      try {
        return this.attach(await this.connect());
      } catch {
        await sleep(200);
      }
    }
  }

  // Takes a registered socket.
  attach(peer) {
    const epoch = { from: Date.now(), to: Infinity };
    this.epochs.push(epoch);
    this.peers.push(peer);
    peer.ws.once('close', (code, reason) => {
      epoch.to = Date.now();
      this.closes.push({ code, reason: reason.toString() });
      if (!this.stopped) setTimeout(() => this.open(), 100 + Math.random() * 200);
    });
  }

  get isOpen() { return this.epochs.at(-1)?.to === Infinity; }
  heldThroughout(from, to) { return this.epochs.some((e) => e.from <= from && e.to >= to); }
  received(content) {
    return this.peers.flatMap((p) => p.all('message')).filter((m) => m.data.content === content).length;
  }
}

describe('a rolling restart of three nodes', () => {
  let c;
  let conn;
  before(async () => {
    c = await startCluster({ env: { TARVO_REDIS_TTL_SECONDS: String(TTL_SECONDS) } });
    conn = await db(c.schema);
  });

  test('while visitors and agents chat: nothing acknowledged is lost, every page comes back', async (t) => {
    const agents = [];
    const visitors = [];
    for (let i = 0; i < 3; i++) {
      const account = await addAgent(c.front, `roll${i}`);
      const page = new Page(account.name, () => openAgent(c.front, account));
      await page.open();
      agents.push({ account, page });
    }
    for (let i = 0; i < 9; i++) {
      const agent = agents[i % 3];
      const first = await newVisitor(c.front, agent.account.name);
      // The chat page logs in again before each new socket.
      const connect = async () => {
        const r = await visitorLogin(c.front, { to_id: agent.account.name, visitor_id: first.id,
          refer: 'https://shop.example/' }, { ip: first.ip, visitorToken: first.token });
        if (r.body?.code !== 200) throw new Error(`login ${r.status}`);
        return openVisitor(c.front, first.id, { ip: first.ip, token: first.token });
      };
      const page = new Page(first.id, connect);
      page.attach(first.peer);
      visitors.push({ id: first.id, token: first.token, agent, page });
    }
    for (const a of agents) {
      await registered(a.page.peers[0], ...visitors.filter((v) => v.agent === a).map((v) => ({ id: v.id })));
    }

    // An agent and a visitor on node 0 that do not come back (closed tabs).
    const leaver = await addAgent(c.front, 'leaver');
    const leaverPeer = await openAgent(c.via[0], leaver);
    const gone = await newVisitor(c.via[0], agents[1].account.name);
    await registered(agents[1].page.peers[0], gone);

    // Messages both ways through the balancer, a few every 100 ms.
    const sent = [];
    let n = 0;
    let chatting = true;
    const traffic = (async () => {
      while (chatting) {
        for (let k = 0; k < 3; k++) {
          const v = visitors[n % visitors.length];
          const toAgent = n % 2 === 0;
          const content = `roll-${++n}`;
          const m = { content, receiver: toAgent ? v.agent.page : v.page, sentAt: Date.now() };
          sent.push(m);
          const request = toAgent ? visitorSays(c.front, v, v.agent.account.name, content)
            : agentSays(c.front, v.agent.account, v.id, content);
          m.done = request.then((r) => {
            m.ackAt = Date.now();
            m.acked = r.status === 200 && r.body?.code === 200;
            if (!m.acked) m.refusal = `${r.status} ${r.text.slice(0, 80)}`;
          }, (e) => { m.acked = false; m.refusal = String(e); });
        }
        await sleep(100);
      }
    })();

    await sleep(1000);
    const restarts = [];
    for (let i = 0; i < 3; i++) {
      const node = c.nodes[i];
      const t0 = Date.now();
      node.proc.kill('SIGTERM');
      const exit = await node.exited;
      const stoppedAt = Date.now();
      if (i === 0) {
        // The nodes that stay see the leavers gone at once, not after the time-to-live.
        const list = await get(c.via[1], '/other_kefulist', {}, { token: agents[0].account.token });
        assert.equal(list.body.result.find((k) => k.name === 'leaver')?.status, 'offline');
        const online = await get(c.via[2], '/visitors_kefu_online', {}, { token: agents[1].account.token });
        assert.ok(!online.body.result.some((r) => r.uid === gone.id), JSON.stringify(online.body));
      }
      await c.restart(i);
      restarts.push({ exit, stopMs: stoppedAt - t0, downMs: Date.now() - t0, output: node.stderr() });
      await sleep(700);
    }
    const pages = [...agents, ...visitors].map((p) => p.page);
    await waitFor(() => pages.every((p) => p.isOpen && p.closes.length > 0), { timeoutMs: 10000,
      what: 'every page connected again' });
    chatting = false;
    await traffic;
    await Promise.all(sent.map((m) => m.done));

    for (const r of restarts) {
      assert.deepEqual(r.exit, { code: 0, signal: null }, r.output);
      assert.match(r.output, /stopped after \d+ ms: \d+ WebSocket connections closed with 1001 going away/);
    }
    for (const p of pages) {
      assert.deepEqual(new Set(p.closes.map((x) => `${x.code} ${x.reason}`)), new Set(['1001 going away']), p.name);
    }
    assert.equal(await leaverPeer.closed, 1001);

    const acked = sent.filter((m) => m.acked);
    t.diagnostic(`restarts (stop, down ms): ${restarts.map((r) => `${r.stopMs}/${r.downMs}`).join(' ')}; closes per page: ${
      pages.map((p) => p.closes.length).join(' ')}; ${acked.length} of ${sent.length} acknowledged`);
    // A visitor whose socket is away is refused ("guest not found"), as on one server.
    const refusals = {};
    for (const m of sent.filter((x) => !x.acked)) refusals[m.refusal] = (refusals[m.refusal] ?? 0) + 1;
    t.diagnostic(`refused: ${JSON.stringify(refusals)}`);
    assert.ok(acked.length >= 60, `${acked.length} of ${sent.length} acknowledged`);
    const [rows] = await conn.query("SELECT content FROM message WHERE content LIKE 'roll-%'");
    const stored = new Set(rows.map((r) => r.content));
    assert.deepEqual(acked.filter((m) => !stored.has(m.content)).map((m) => m.content), [], 'acknowledged, not stored');

    const expected = acked.filter((m) => m.receiver.heldThroughout(m.sentAt, m.ackAt + CLOSE_MARGIN_MS));
    await waitFor(() => expected.every((m) => m.receiver.received(m.content) >= 1), { timeoutMs: 5000,
      what: 'the deliveries' }).catch(() => {});
    const lost = expected.filter((m) => m.receiver.received(m.content) === 0).map((m) => m.content);
    assert.deepEqual(lost, [], `lost of ${expected.length} expected`);
    const twice = sent.filter((m) => m.receiver.received(m.content) > 1).map((m) => m.content);
    assert.deepEqual(twice, [], 'delivered twice');
    t.diagnostic(`${expected.length} had their receiver throughout`);
    assert.ok(expected.length >= acked.length / 2, `${expected.length} of ${acked.length} had their receiver throughout`);

    // Presence is right on every node afterwards: each way reaches every page.
    for (const v of visitors) {
      const there = `after-${v.id}`;
      const back = `back-${v.id}`;
      assert.equal((await visitorSays(c.front, v, v.agent.account.name, there)).body?.code, 200);
      assert.equal((await agentSays(c.front, v.agent.account, v.id, back)).body?.code, 200);
      await waitFor(() => v.agent.page.received(there) === 1 && v.page.received(back) === 1,
        { what: `both ways for ${v.id}` });
    }
    for (const p of pages) p.stopped = true;
    await Promise.all(pages.map((p) => p.peers.at(-1).close()));
  });
});
