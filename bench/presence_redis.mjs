// Redis commands of one GET /other_kefulist and one GET /visitors_kefu_online
// on two nodes with BENCH_AGENTS agents (all connected) and BENCH_VISITORS
// visitors spread over the agents and the nodes. Run from the checkout root:
//   node --test --test-force-exit bench/presence_redis.mjs
// (TARVO_BIN picks the binary; the database settings as for the e2e tests).
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { addAgent, openAgent, newVisitor, get } from '../tests/e2e/lib/chat.mjs';
import { startCluster } from '../tests/e2e/lib/cluster.mjs';

const AGENTS = Number(process.env.BENCH_AGENTS || 50);
const VISITORS = Number(process.env.BENCH_VISITORS || 1000);

const redisCli = (port, ...args) => execFileSync('redis-cli', ['-p', String(port), ...args], { encoding: 'utf8' });

// calls per command since the last CONFIG RESETSTAT, those run by scripts included.
function commandstats(port) {
  const out = {};
  for (const m of redisCli(port, 'INFO', 'commandstats').matchAll(/cmdstat_([\w|]+):calls=(\d+)/g)) out[m[1]] = Number(m[2]);
  return out;
}

// The second of two calls: the first may load a script into Redis.
async function measure(port, what, request) {
  await request();
  redisCli(port, 'CONFIG', 'RESETSTAT');
  const t0 = process.hrtime.bigint();
  const r = await request();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const stats = commandstats(port);
  delete stats['config|resetstat'];
  const total = Object.values(stats).reduce((a, b) => a + b, 0);
  const shown = Object.entries(stats).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v}`).join(', ');
  console.log(`${what}: ${r.body?.result?.length} entries, ${ms.toFixed(1)} ms, ${total} Redis commands (${shown})`);
}

test(`presence views with ${AGENTS} agents and ${VISITORS} visitors on two nodes`, { timeout: 600000 }, async () => {
  // Long time-to-live and no status round: nothing else talks to Redis while a request is measured.
  const c = await startCluster({ count: 2, env: { TARVO_REDIS_TTL_SECONDS: '600', TARVO_STATUS_ROUND_SECONDS: '3600' } });
  const agents = [];
  for (let i = 0; i < AGENTS; i++) agents.push(await addAgent(c.front, `agent${i}`));
  const peers = [];
  for (let i = 0; i < AGENTS; i++) peers.push(await openAgent(c.via[i % 2], agents[i]));
  for (let i = 0; i < VISITORS; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, VISITORS - i) }, (_, k) =>
      newVisitor(c.via[Math.floor((i + k) / AGENTS) % 2], agents[(i + k) % AGENTS].name)));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const port = c.redis.port;
  const me = agents[0];
  await measure(port, 'GET /other_kefulist', () => get(c.via[0], '/other_kefulist', {}, { token: me.token }));
  await measure(port, 'GET /visitors_kefu_online', () => get(c.via[0], '/visitors_kefu_online', {}, { token: me.token }));
  await Promise.all(peers.map((p) => p.close()));
});
