// Several tarvo servers on one schema, sharing a Redis, behind a real load
// balancer (haproxy), all started here on loopback and stopped after the test
// file. The balancer has one front that spreads requests over every node in
// turn, and one front per node, so that a test can place a page on a node
// while still going through the balancer (WebSocket upgrade included).
import { after } from 'node:test';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, startServerIn, waitFor } from './server.mjs';
import { startChatServer } from './chat.mjs';

const children = new Set();
after(async () => {
  await Promise.all([...children].map((c) => c.stop()));
});
process.on('exit', () => {
  for (const c of children) c.proc?.kill('SIGKILL');
});

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A child process kept until stop(); its output is collected.
function child(cmd, args) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const c = { proc, output: '' };
  proc.stdout.setEncoding('utf8').on('data', (d) => { c.output += d; });
  proc.stderr.setEncoding('utf8').on('data', (d) => { c.output += d; });
  c.exited = new Promise((resolve) => proc.on('close', resolve));
  c.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await c.exited;
    children.delete(c);
  };
  children.add(c);
  return c;
}

// redis-server on a free port (or `port`), saving nothing, with `password`
// when given and `args` after the usual options. stop() kills it as a crash
// would; start() brings it back, empty, on the same port. With `started`
// false it is only prepared.
export async function startRedis({ port, password, args = [], started = true } = {}) {
  port ??= await freePort();
  const auth = password ? `:${password}@` : '';
  const redis = { port, url: `redis://${auth}127.0.0.1:${port}`, server: undefined };
  redis.start = async () => {
    redis.server = child('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '',
      '--appendonly', 'no', '--loglevel', 'warning', ...(password ? ['--requirepass', password] : []), ...args]);
    await waitFor(() => accepts(port), { what: `redis-server on ${port}` });
  };
  redis.stop = async () => { await redis.server?.stop(); };
  if (started) await redis.start();
  return redis;
}

// One command through redis-cli; its answer's lines.
export function redisCli(port, args, { password } = {}) {
  return new Promise((resolve, reject) => {
    const auth = password ? ['--no-auth-warning', '-a', password] : [];
    execFile('redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...auth, ...args], { timeout: 3000 }, (err, out) => {
      if (err) reject(err); else resolve(out.trim().split('\n'));
    });
  });
}

// A master, its replica and three sentinels (a quorum of two) watching them
// as "mymaster", with `password` on both instances. A sentinel thinks the
// master down after a second without answer. Resolves once every sentinel
// knows the replica and the other two, so that a failover can start at once.
// `url` gives the nodes the password only: the sentinels name the master.
export async function startSentinelGroup({ password = 'pw-of-the-group', downAfterMs = 1000 } = {}) {
  const auth = ['--masterauth', password];
  const master = await startRedis({ password, args: auth });
  const replica = await startRedis({ password, args: [...auth, '--replicaof', '127.0.0.1', String(master.port)] });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-sentinel-'));
  const sentinels = [];
  for (let i = 0; i < 3; i++) {
    const port = await freePort();
    const conf = path.join(dir, `sentinel-${i}.conf`);
    // A sentinel rewrites its file as it learns: one file each.
    fs.writeFileSync(conf, [
      `port ${port}`,
      'bind 127.0.0.1',
      `sentinel monitor mymaster 127.0.0.1 ${master.port} 2`,
      `sentinel auth-pass mymaster ${password}`,
      `sentinel down-after-milliseconds mymaster ${downAfterMs}`,
      'sentinel failover-timeout mymaster 4000',
    ].join('\n') + '\n');
    const proc = child('redis-sentinel', [conf, '--loglevel', 'warning']);
    sentinels.push({ port, proc });
  }
  for (const s of sentinels) await waitFor(() => accepts(s.port), { what: `redis-sentinel on ${s.port}` });
  const field = (lines, name) => lines[lines.indexOf(name) + 1];
  await waitFor(async () => {
    for (const s of sentinels) {
      const m = await redisCli(s.port, ['SENTINEL', 'MASTER', 'mymaster']);
      if (field(m, 'num-slaves') !== '1' || field(m, 'num-other-sentinels') !== '2') return false;
    }
    return true;
  }, { timeoutMs: 15000, intervalMs: 200, what: 'the sentinels knowing the replica and each other' });
  const group = {
    master,
    replica,
    sentinels,
    url: `redis://:${password}@`,
    env: { TARVO_REDIS_SENTINELS: sentinels.map((s) => `127.0.0.1:${s.port}`).join(',') },
    // The port the sentinels name as master now (that of the first that answers).
    masterPort: async () => Number((await redisCli(sentinels[0].port, ['SENTINEL', 'GET-MASTER-ADDR-BY-NAME', 'mymaster']))[1]),
  };
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return group;
}

function haproxyConfig(front, nodeFronts, nodes, maxconn) {
  const server = (n, i) =>
    `  server n${i} 127.0.0.1:${n.port} check port ${n.healthPort} inter 300ms fall 1 rise 1`;
  const lines = [
    'global',
    `  maxconn ${maxconn}`,
    'defaults',
    '  mode http',
    '  option forwardfor',
    '  option httpchk GET /',
    '  timeout connect 2s',
    // A node that stops refuses connections until its check fails: the
    // request is tried again on another node.
    '  retries 3',
    '  option redispatch 1',
    '  timeout client 60s',
    '  timeout server 60s',
    // WebSocket connections live long and may be quiet.
    '  timeout tunnel 1h',
    'frontend all',
    `  bind 127.0.0.1:${front}`,
    '  default_backend all',
    'backend all',
    '  balance roundrobin',
    ...nodes.map(server),
  ];
  nodes.forEach((n, i) => {
    lines.push(`frontend to_n${i}`, `  bind 127.0.0.1:${nodeFronts[i]}`, `  default_backend only_n${i}`,
      `backend only_n${i}`, server(n, i));
  });
  return lines.join('\n') + '\n';
}

// `maxconn` is held to what the descriptor limit allows (two per connection).
export async function startHaproxy(nodes, { maxconn = 4000 } = {}) {
  const front = await freePort();
  const nodeFronts = [];
  for (let i = 0; i < nodes.length; i++) nodeFronts.push(await freePort());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-haproxy-'));
  const cfg = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(cfg, haproxyConfig(front, nodeFronts, nodes, maxconn));
  const proxy = child('haproxy', ['-db', '-f', cfg]);
  const stop = proxy.stop;
  proxy.stop = async () => { await stop(); fs.rmSync(dir, { recursive: true, force: true }); };
  for (const p of [front, ...nodeFronts]) await waitFor(() => accepts(p), { what: `haproxy on ${p}` });
  return { proxy, front, nodeFronts };
}

// Keys every node must share, or a token made on one node is refused on another.
const SHARED_KEYS = { TARVO_TOKEN_KEY: 'cluster-token-key', TARVO_COOKIE_KEY: 'cluster-cookie-key' };

// `count` nodes on one working directory and schema. Returns {front, via[i],
// nodes[i], redis, schema, restart(i)}: `front` and `via[i]` look like a
// server to the chat helpers (url and schema); requests to `front` go to the
// nodes in turn, those to `via[i]` to node i, both through the balancer.
// restart(i) starts node i again on its ports once it has ended, and waits
// until it has joined and the balancer sends to it. `redis` is a Redis of
// startRedis or startSentinelGroup; by default one of its own.
export async function startCluster({ count = 3, env = {}, redis } = {}) {
  redis ??= await startRedis();
  const nodeEnv = {
    ...SHARED_KEYS,
    ...redis.env,
    TARVO_REDIS_URL: redis.url,
    TARVO_REDIS_TTL_SECONDS: '2',
    TARVO_STATUS_ROUND_SECONDS: '1',
    ...env,
  };
  const first = await startChatServer({ env: nodeEnv });
  const nodes = [first];
  const startNode = (ports = {}) => startServerIn({ dir: first.dir, schema: first.schema },
    { env: { TARVO_TRUSTED_PROXIES: '127.0.0.1', ...nodeEnv }, ...ports });
  for (let i = 1; i < count; i++) nodes.push(await startNode());
  const { proxy, front, nodeFronts } = await startHaproxy(nodes);
  const asServer = (port) => ({ url: `http://127.0.0.1:${port}`, schema: first.schema, dir: first.dir, tokenKey: nodeEnv.TARVO_TOKEN_KEY });
  // Every node is listening to the others before a test begins.
  const joined = (n) => /shares its hub through/.test(n.stderr());
  await waitFor(() => nodes.every(joined), { what: 'nodes joined' });
  const via = nodeFronts.map(asServer);
  return {
    redis,
    proxy,
    nodes,
    schema: first.schema,
    front: asServer(front),
    via,
    async restart(i) {
      const node = await startNode({ port: nodes[i].port, healthPort: nodes[i].healthPort });
      nodes[i] = node;
      await waitFor(() => joined(node), { what: `node ${i} joined again` });
      // haproxy answers 503 while it holds the node down.
      await waitFor(async () => (await fetch(`${via[i].url}/no-such-page`)).status === 404,
        { what: `the balancer sending to node ${i} again` });
      return node;
    },
  };
}

// Waits until the agent's page heard of each visitor's login and connection
// (two "userOnline", in either order): the page sees its socket open a moment
// before the server has registered it, and only then do the nodes know of it.
export async function registered(agentPeer, ...visitors) {
  const announced = (v) => agentPeer.pushes.filter((p) => p.type === 'userOnline' && p.data.uid === v.id).length;
  for (const v of visitors) await waitFor(() => announced(v) >= 2, { what: `login and connection of ${v.id} announced` });
}
