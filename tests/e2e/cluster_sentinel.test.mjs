// Two servers behind haproxy whose Redis they find through three sentinels,
// when the master dies mid-chat.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, logsWritten } from './lib/server.mjs';
import { addAgent, openAgent, newVisitor, visitorSays, visitorSaysOk, agentSays, agentSaysOk, get, sleep } from './lib/chat.mjs';
import { registered, startCluster, startSentinelGroup } from './lib/cluster.mjs';

const RESUME_LIMIT_MS = 20000;

// Sends numbered messages with `say` until one of them arrives at `heard`;
// gives every text sent and the time from `since` to the first arrival.
async function sayUntilHeard(say, heard, label, since) {
  const sent = [];
  let lastStatus;
  await waitFor(async () => {
    const text = `${label} ${sent.length + 1}`;
    const r = await say(text);
    lastStatus = r.body.code;
    if (r.body.code === 200) sent.push(text);
    await sleep(150);
    return heard().some((content) => sent.includes(content));
  }, { timeoutMs: RESUME_LIMIT_MS, intervalMs: 100, what: `"${label}" arriving (last answer ${lastStatus})` });
  return { sent, ms: Date.now() - since };
}

describe('Redis found through Sentinel', () => {
  let group;
  let c;
  before(async () => {
    group = await startSentinelGroup();
    c = await startCluster({ count: 2, redis: group });
  });

  test('the master killed mid-chat: the replica is promoted, both nodes follow it and pushes cross nodes again',
    async () => {
      const [A, B] = c.via;
      const agent = await addAgent(c.front, 'sentry');
      const kefu = await openAgent(A, agent);
      const visitor = await newVisitor(B, 'sentry');
      await registered(kefu, visitor);
      await visitorSaysOk(B, visitor, 'sentry', 'before the failover');
      assert.equal((await kefu.next('message')).data.content, 'before the failover');
      await agentSaysOk(A, agent, visitor.id, 'answer before the failover');
      assert.equal((await visitor.peer.next('message')).data.content, 'answer before the failover');
      for (const n of c.nodes) {
        await logsWritten(n);
        assert.match(n.stderr(), new RegExp(`redis: connected to master mymaster at 127.0.0.1:${group.master.port}`));
      }

      const killedAt = Date.now();
      await group.master.stop();  // SIGKILL
      const up = await sayUntilHeard((text) => visitorSays(B, visitor, 'sentry', text),
        () => kefu.all('message').map((p) => p.data.content), 'visitor after the kill', killedAt);
      const down = await sayUntilHeard((text) => agentSays(A, agent, visitor.id, text),
        () => visitor.peer.all('message').map((p) => p.data.content), 'agent after the kill', killedAt);
      console.log(`pushes crossed nodes again ${up.ms} ms (visitor to agent) and ${down.ms} ms (agent to visitor) `
        + 'after the master was killed');

      await waitFor(async () => (await group.masterPort()) === group.replica.port,
        { what: 'the first sentinel naming the promoted replica' });
      for (const n of c.nodes) {
        await logsWritten(n);
        assert.match(n.stderr(), new RegExp(`redis: the sentinels name 127.0.0.1:${group.replica.port} as master mymaster`));
        assert.ok(!`${n.stdout()}${n.stderr()}`.includes('pw-of-the-group'), 'the password is in no log line');
      }
      // Pushes in flight were lost, messages not: every one taken is stored.
      const history = await get(c.front, '/2/messages', { visitor_id: visitor.id }, { visitorToken: visitor.token });
      const stored = history.body.result.map((m) => m.content);
      for (const text of [...up.sent, ...down.sent]) assert.ok(stored.includes(text), `${text} stored`);
      await Promise.all([kefu.close(), visitor.peer.close()]);
    });
});
