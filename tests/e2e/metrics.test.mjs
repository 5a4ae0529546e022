// GET /metrics scraped by a real Prometheus server (Debian's `prometheus`),
// queried through its HTTP API after a scripted chat.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitFor } from './lib/server.mjs';
import { startChatServer, addAgent, openAgent, newVisitor, visitorSaysOk, agentSaysOk } from './lib/chat.mjs';
import { startRedis } from './lib/cluster.mjs';

const PROMETHEUS = '/usr/bin/prometheus';

async function startPrometheus(target) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-prom-'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'prometheus.yml'), [
    'global:',
    '  scrape_interval: 1s',
    'scrape_configs:',
    '  - job_name: tarvo',
    `    static_configs: [{ targets: ["${target}"] }]`,
  ].join('\n'));
  const proc = spawn(PROMETHEUS, [
    `--config.file=${path.join(dir, 'prometheus.yml')}`, `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/-/ready`).catch(() => null))?.ok, { timeoutMs: 30000, what: "prometheus ready" })
    .catch((e) => { throw new Error(`prometheus did not start: ${e.message}\n${log.slice(-2000)}`); });
  return {
    url,
    async query(promql) {
      const res = await fetch(`${url}/api/v1/query?query=${encodeURIComponent(promql)}`);
      const body = await res.json();
      if (body.status !== 'success') throw new Error(`${promql}: ${JSON.stringify(body)}`);
      return body.data.result;
    },
    async close() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The value of a query once Prometheus has scraped what was asked (scrapes
// are every second), or the last value seen.
async function valueOnceScraped(prom, promql, expected) {
  let last;
  try {
    await waitFor(async () => {
      const result = await prom.query(promql);
      last = result.length ? Number(result[0].value[1]) : undefined;
      return last === expected;
    }, { timeoutMs: 15000, what: promql });
  } catch { /* compared below */ }
  return last;
}

describe('metrics', { skip: !fs.existsSync(PROMETHEUS) && 'no /usr/bin/prometheus' }, () => {
  let server;
  let prom;
  before(async () => {
    server = await startChatServer();
    prom = await startPrometheus(new URL(server.healthUrl).host);
  });
  after(async () => { await prom?.close(); });

  test('the text format on the health listener, every other path still "ok"', async () => {
    // Families with labels show once they have a first series.
    await fetch(new URL('/no-such-page', server.url));
    const res = await fetch(`${server.healthUrl}/metrics`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
    const text = await res.text();
    for (const family of ['tarvo_http_requests_total', 'tarvo_connections', 'tarvo_db_connections',
      'tarvo_messages_received_total', 'tarvo_ai_calls_total', 'tarvo_mail_alerts_total',
      'tarvo_log_lines_dropped_total', 'tarvo_ws_closed_slow_total', 'tarvo_db_waiting']) {
      assert.match(text, new RegExp(`^# TYPE ${family} `, 'm'), family);
    }
    assert.equal(await (await fetch(`${server.healthUrl}/metricsx`)).text(), 'ok');
  });

  test('a scripted chat shows in PromQL: connections, messages, answers by route and status', async () => {
    const agent = await addAgent(server, 'metra');
    const agentPeer = await openAgent(server, agent);
    const visitors = [];
    for (let i = 0; i < 3; i++) visitors.push(await newVisitor(server, agent.name));
    for (const v of visitors) await visitorSaysOk(server, v, agent.name, `hello ${v.id}`);
    await visitorSaysOk(server, visitors[0], agent.name, 'one more');
    await agentSaysOk(server, agent, visitors[0].id, 'answer');

    assert.equal(await valueOnceScraped(prom, 'tarvo_connections{kind="visitor"}', 3), 3);
    assert.equal(await valueOnceScraped(prom, 'tarvo_connections{kind="agent"}', 1), 1);
    assert.equal(await valueOnceScraped(prom, 'tarvo_messages_received_total{from="visitor"}', 4), 4);
    assert.equal(await valueOnceScraped(prom, 'tarvo_messages_received_total{from="agent"}', 1), 1);
    assert.equal(await valueOnceScraped(prom,
      'sum(tarvo_http_requests_total{method="POST",route="/2/message",status="200"})', 4), 4);
    assert.equal(await valueOnceScraped(prom,
      'sum(tarvo_http_request_duration_seconds_count{method="POST",route="/visitor_login"})', 3), 3);
    // Routes are patterns: no label holds a visitor id.
    const series = await (await fetch(`${prom.url}/api/v1/series?match[]=${encodeURIComponent('{job="tarvo"}')}`)).json();
    const labels = JSON.stringify(series.data);
    for (const v of visitors) assert.equal(labels.includes(v.id), false, `a label holds ${v.id}`);
    agentPeer.close();
    for (const v of visitors) v.peer.close();
  });
});

test('a node of several says whether it reaches the shared Redis', async () => {
  const redis = await startRedis();
  const node = await startChatServer({ env: { TARVO_REDIS_URL: redis.url, TARVO_TOKEN_KEY: 'k', TARVO_COOKIE_KEY: 'c' } });
  const up = async () => (await (await fetch(`${node.healthUrl}/metrics`)).text()).match(/^tarvo_redis_up (\d)/m)?.[1];
  try {
    assert.equal(await up(), '1');
    await redis.stop();
    await waitFor(async () => (await up()) === '0', { timeoutMs: 10000, what: 'tarvo_redis_up 0' });
  } finally {
    await redis.stop();
  }
});
