// Load of the AI benchmark (bench/ai.sh): many visitors wait on a slow model
// at once while a second process measures other routes.
//
//   node bench/ai_load.mjs load  URL FAKE_URL SCHEMA VISITORS DELAY_MS
//   node bench/ai_load.mjs probe URL OTHER_IDS DURATION_MS
//
// "load" prints a JSON summary; it starts "probe" itself, in a process of its
// own, so the probe's timings do not share an event loop with 500 sockets.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '../tests/e2e/package.json'));
const WebSocket = require('ws');
const { visitorCredential } = await import('../tests/e2e/lib/chat.mjs');
// The visitors are written straight into the schema; their credentials are
// made with the key bench/ai.sh gave the server.
const credentialOf = (id) => visitorCredential({ tokenKey: process.env.TARVO_TOKEN_KEY }, id);

const HAND_OFF = 'ai次数用完将进入人工坐席。。。';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let addressCounter = 0;
// Every post from an address of its own (the server trusts 127.0.0.1 as a
// proxy), so the per-address send limit measures nothing here.
const nextAddress = (base) => {
  addressCounter += 1;
  return `${base}.${(addressCounter >> 8) & 255}.${addressCounter & 255}`;
};

async function postMessage(url, from, content, base) {
  const credential = credentialOf(from);
  const t0 = performance.now();
  const res = await fetch(`${url}/2/message`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Forwarded-For': nextAddress(base),
      'X-Visitor-Token': credential },
    body: new URLSearchParams({ from_id: from, to_id: 'admin', content, type: 'visitor' }),
  });
  const body = await res.text();
  return { ms: performance.now() - t0, status: res.status, body };
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const r = (v) => Math.round(v * 100) / 100;
  return { n: s.length, p50_ms: r(percentile(s, 50)), p99_ms: r(percentile(s, 99)), max_ms: r(s[s.length - 1] ?? NaN) };
}

function openSocket(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const contents = [];
    ws.on('message', (d) => {
      try {
        const f = JSON.parse(String(d));
        if (f.type === 'message') contents.push(f.data.content);
      } catch { /* not JSON */ }
    });
    ws.once('open', () => resolve({ ws, contents }));
    ws.once('error', reject);
  });
}

async function waitUntil(fn, ms, what) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function probe(url, others, durationMs) {
  const notice = [];
  const message = [];
  const statuses = { notice: {}, message: {} };
  const end = Date.now() + durationMs;
  let i = 0;
  while (Date.now() < end) {
    const t0 = performance.now();
    const r = await fetch(`${url}/notice?kefu_id=admin`);
    await r.arrayBuffer();
    notice.push([Date.now(), performance.now() - t0]);
    statuses.notice[r.status] = (statuses.notice[r.status] ?? 0) + 1;

    const m = await postMessage(url, others[i % others.length], `probe ${i}`, '10.9');
    message.push([Date.now(), m.ms]);
    statuses.message[m.status] = (statuses.message[m.status] ?? 0) + 1;
    i += 1;
    await sleep(5);
  }
  return { notice, message, statuses };
}

// The probe's samples over the whole run, and only those taken while every
// visitor waits: after the first second of arrivals, before the answers.
function phases(raw, postsAt, delayMs) {
  const out = {};
  for (const route of ['notice', 'message']) {
    const all = raw[route];
    const waiting = all.filter(([at]) => at >= postsAt + 1000 && at < postsAt + delayMs);
    out[route] = {
      statuses: raw.statuses[route],
      whole_run: stats(all.map(([, ms]) => ms)),
      while_all_wait: stats(waiting.map(([, ms]) => ms)),
    };
  }
  return out;
}

async function load(url, fakeUrl, schema, visitors, delayMs) {
  const mysql = require('mysql2/promise');
  const conn = await mysql.createConnection({
    host: process.env.TARVO_DB_HOST, port: Number(process.env.TARVO_DB_PORT), user: process.env.TARVO_DB_USER,
    password: process.env.TARVO_DB_PASSWORD, database: schema, charset: 'utf8mb4',
  });
  const OTHERS = 20;
  const waiting = Array.from({ length: visitors }, (_, i) => `bench-wait-${i}`);
  const others = Array.from({ length: OTHERS }, (_, i) => `bench-other-${i}`);
  const rows = [...waiting, ...others].map((id) => [id, `guest ${id}`, 'admin']);
  await conn.query('INSERT INTO visitor (created_at, updated_at, visitor_id, name, to_id) VALUES ?',
    [rows.map((r) => [new Date(), new Date(), ...r])]);
  await conn.end();

  const mode = (m) => fetch(`${fakeUrl}/__mode`, { method: 'POST', body: JSON.stringify(m) });
  const wsUrl = url.replace('http', 'ws');

  // The other visitors use up their AI answers first, so that their
  // messages go to the agent and never wait on the model.
  await mode({ delay_ms: 0 });
  const socketOf = (id) => openSocket(`${wsUrl}/ws_visitor?visitor_id=${id}&visitor_token=${credentialOf(id)}`);
  const otherSockets = await Promise.all(others.map(socketOf));
  for (const [k, id] of others.entries()) {
    for (let n = 0; n < 4; n++) await postMessage(url, id, `warm-up ${n}`, '10.7');
    await waitUntil(() => otherSockets[k].contents.includes(HAND_OFF), 10000, `hand-off of ${id}`);
  }

  await mode({ delay_ms: delayMs });
  const sockets = [];
  for (let i = 0; i < waiting.length; i += 50) {
    sockets.push(...await Promise.all(waiting.slice(i, i + 50).map(socketOf)));
  }

  const runProbe = (ms) => {
    const p = spawn(process.execPath, [fileURLToPath(import.meta.url), 'probe', url, others.join(','), String(ms)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    return new Promise((resolve) => p.on('close', () => resolve(JSON.parse(out))));
  };
  // The same probe first with nobody waiting, as the yardstick of this machine.
  const baseline = await runProbe(3000);
  const probeDone = runProbe(delayMs + 2000);
  await sleep(300);

  const t0 = performance.now();
  const postsAt = Date.now();
  const posts = await Promise.all(waiting.map((id, i) => postMessage(url, id, `question ${i}`, '10.6')));
  const answersIn = performance.now() - t0;
  await waitUntil(() => sockets.every((s) => s.contents.length >= 1), 30000, 'every AI answer').catch(() => {});
  const delivered = sockets.filter((s, i) => s.contents[0] === `AI: question ${i}`).length;
  const probed = await probeDone;

  for (const s of [...sockets, ...otherSockets]) s.ws.terminate();
  return {
    visitors,
    model_delay_ms: delayMs,
    ai_answers_delivered: delivered,
    waiting_posts: { ...stats(posts.map((p) => p.ms)), ok: posts.filter((p) => p.body === '{"code":200,"msg":"ok"}').length },
    all_answered_after_ms: Math.round(answersIn),
    probe: phases(probed, postsAt, delayMs),
    probe_with_nobody_waiting: {
      notice: stats(baseline.notice.map(([, ms]) => ms)),
      message: stats(baseline.message.map(([, ms]) => ms)),
    },
  };
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'probe') {
  const [url, others, duration] = args;
  process.stdout.write(JSON.stringify(await probe(url, others.split(','), Number(duration))));
} else if (mode === 'load') {
  const [url, fakeUrl, schema, visitors, delay] = args;
  console.log(JSON.stringify(await load(url, fakeUrl, schema, Number(visitors), Number(delay)), null, 2));
} else {
  console.error('usage: ai_load.mjs load URL FAKE_URL SCHEMA VISITORS DELAY_MS | probe URL OTHER_IDS DURATION_MS');
  process.exit(2);
}
