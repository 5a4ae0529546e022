// Log volume: the day's request log and a standard output that is a file
// move aside by size and keep the configured number of older copies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { workdir, startServerIn, waitFor } from './lib/server.mjs';

async function burst(server, count, parallel) {
  const long = '/' + 'r'.repeat(1500);
  let next = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next++ < count) {
      const r = await fetch(server.url + long);
      await r.arrayBuffer();
    }
  }));
}

test('the request log and a standard output file roll over by size', { timeout: 120000 }, async () => {
  const wd = await workdir({ install: true });
  const outPath = path.join(wd.dir, 'out.log');
  const fd = fs.openSync(outPath, 'a');
  const server = await startServerIn(wd, {
    env: { TARVO_LOG_ROTATE_MB: '1', TARVO_LOG_KEEP_FILES: '2' },
    stdoutFd: fd,
  });
  fs.closeSync(fd);

  // About 1.6 kB in the request log and 0.75 kB on standard output each.
  await burst(server, 2800, 16);
  const logs = path.join(wd.dir, 'logs');
  const size = (p) => fs.statSync(p).size;
  await waitFor(() => fs.readdirSync(logs).some((n) => n.endsWith('.log.2')), { what: 'two older request logs' });
  const day = fs.readdirSync(logs).find((n) => /^\d{4}-\d\d-\d\d\.log$/.test(n));
  assert.ok(day, fs.readdirSync(logs).join(' '));
  assert.deepEqual(fs.readdirSync(logs).filter((n) => n.startsWith(day)).sort(), [day, `${day}.1`, `${day}.2`]);
  for (const n of [`${day}.1`, `${day}.2`]) {
    const p = path.join(logs, n);
    assert.ok(size(p) <= 1024 * 1024 && size(p) > 900 * 1024, `${n}: ${size(p)} bytes`);
    const text = fs.readFileSync(p, 'utf8');
    assert.ok(text.endsWith('\n') && text.split('\n').slice(0, -1).every((l) => l.startsWith('time="')), `${n} holds whole entries`);
  }

  // Standard output is checked every 5 s and moves aside once past 1 MiB.
  await waitFor(() => fs.existsSync(`${outPath}.1`), { timeoutMs: 20000, what: 'out.log.1' });
  assert.ok(size(`${outPath}.1`) >= 1024 * 1024);
  assert.ok(!fs.existsSync(`${outPath}.2`));
  await fetch(server.url + '/written-after-the-move');
  await waitFor(() => fs.readFileSync(outPath, 'utf8').includes('"/written-after-the-move"'), { what: 'a line in the new out.log' });
  await server.stop();
});
