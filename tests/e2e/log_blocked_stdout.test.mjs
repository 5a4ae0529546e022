// A standard output that nobody reads (a pipe whose reader hangs) costs the
// server its log lines, never its answers: requests and chat go on, memory
// stays bounded, and once the pipe is read again the lost lines are counted
// on standard error.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { workdir, startServerIn, waitFor } from './lib/server.mjs';
import { call } from './lib/api.mjs';
import { addAgent, openAgent, newVisitor, visitorSaysOk, agentSaysOk } from './lib/chat.mjs';

const QUEUE_KB = 256;

function rssKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

// `count` unrouted requests with a long path, `parallel` at a time: each one
// queues a request line of 700 bytes for standard output and a daily-log line.
async function burst(server, count, parallel) {
  const long = '/' + 'x'.repeat(1500);
  let next = 0;
  const statuses = new Map();
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < count) {
      next++;
      const r = await fetch(server.url + long, { signal: AbortSignal.timeout(20000) });
      await r.arrayBuffer();
      statuses.set(r.status, (statuses.get(r.status) ?? 0) + 1);
    }
  }));
  return statuses;
}

test('a standard output that is never read stalls neither HTTP nor chat', { timeout: 170000 }, async () => {
  // A FIFO opened for reading and writing by the test holds a reader that
  // never reads: the server's writes block once its 64 KiB are full.
  const fifoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-fifo-'));
  const fifo = path.join(fifoDir, 'stdout');
  execFileSync('mkfifo', [fifo]);
  const fd = fs.openSync(fifo, 'r+');
  after(() => fs.rmSync(fifoDir, { recursive: true, force: true }));

  const wd = await workdir({ install: true });
  const server = await startServerIn(wd, {
    env: { TARVO_TRUSTED_PROXIES: '127.0.0.1', TARVO_LOG_QUEUE_KB: String(QUEUE_KB) },
    stdoutFd: fd,
  });

  // Far more than the pipe and the queue hold (about 2.3 kB of log each).
  assert.deepEqual([...await burst(server, 3000, 32)], [[404, 3000]]);

  // Chat while the output is stuck: the visitor's message is answered and
  // pushed to the agent, the agent's answer reaches the visitor.
  const agent = await addAgent(server, 'stuckout');
  const kefu = await openAgent(server, agent);
  const v = await newVisitor(server, 'stuckout');
  const started = Date.now();
  await visitorSaysOk(server, v, 'stuckout', 'hello while the log is stuck');
  assert.equal((await kefu.next('message', { timeoutMs: 10000 })).data.content, 'hello while the log is stuck');
  await agentSaysOk(server, agent, v.id, 'answered');
  assert.equal((await v.peer.next('message', { timeoutMs: 10000 })).data.content, 'answered');
  assert.ok(Date.now() - started < 20000, `chat took ${Date.now() - started} ms`);

  // Three more bursts of about 7 MB of log lines: what the server holds does
  // not grow with them (a queue without a bound would hold all of it).
  // Measured after the chat, whose sockets and database connections take
  // memory of their own.
  const rssAfterFirst = rssKb(server.proc.pid);
  for (let round = 0; round < 3; round++) {
    assert.deepEqual([...await burst(server, 3000, 32)], [[404, 3000]]);
  }
  const grown = rssKb(server.proc.pid) - rssAfterFirst;
  assert.ok(grown < 5 * 1024, `resident memory grew by ${grown} kB while the log was stuck`);
  // The monitoring count sees the drops while the log is still stuck.
  const metrics = await (await fetch(`${server.healthUrl}/metrics`)).text();
  const counted = Number(metrics.match(/^tarvo_log_lines_dropped_total (\S+)$/m)?.[1]);
  assert.ok(counted > 1000, `tarvo_log_lines_dropped_total is ${counted}`);

  // Once the pipe is read again the writer goes on and counts what it dropped.
  const reader = fs.createReadStream(null, { fd });
  let read = 0;
  reader.on('data', (d) => { read += d.length; });
  await waitFor(() => /log: \d+ lines dropped, the log queue was full/.test(server.stderr()), {
    timeoutMs: 20000, what: 'the report of dropped lines',
  });
  const dropped = [...server.stderr().matchAll(/log: (\d+) lines dropped/g)].reduce((n, m) => n + Number(m[1]), 0);
  if (process.env.SHOW) console.log({ grown, dropped });
  assert.ok(dropped > 1000, `only ${dropped} lines counted as dropped`);
  // Lines written after room returned arrive again.
  await call(server, 'GET', '/after-the-stall');
  await waitFor(() => read > 0, { timeoutMs: 10000, what: 'lines after the stall' });
  reader.destroy();
  await Promise.all([kefu.close(), v.peer.close()]);
  await server.stop();
});
