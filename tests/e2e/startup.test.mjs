import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { workdir, runTarvo, freePort, startServer, waitFor, healthOk, BIN, baseEnv, logsWritten } from './lib/server.mjs';

describe('server start-up', () => {
  test('templates that are missing or do not parse stop the start with status 2', async () => {
    const cases = [
      ['no template at all', { 'static/templates': null }],
      ['an empty template folder', { 'static/templates': null }],
      ['a template that does not parse', { 'static/templates/broken.html': '<p>{{#open}}never closed</p>' }],
    ];
    for (const [what, files] of cases) {
      const wd = await workdir({ install: true, files });
      if (what === 'an empty template folder') fs.mkdirSync(path.join(wd.dir, 'static', 'templates'));
      const r = await runTarvo(['server', '-p', String(await freePort())], {
        cwd: wd.dir,
        env: { TARVO_HEALTH_PORT: String(await freePort()) },
      });
      assert.equal(r.code, 2, `${what}: ${r.stderr}`);
      assert.match(r.stderr, /template/, what);
    }
  });

  // A file where logs/ should be: unwritable even for root, who ignores permissions.
  test('with logs/ not writable requests still succeed and the plain log tells why', async () => {
    const server = await startServer({ files: { logs: 'not a directory' } });
    const res = await fetch(`${server.url}/check`, { method: 'POST' });
    assert.equal(res.status, 200);
    assert.equal((await res.json()).code, 401);
    await logsWritten(server);
    assert.match(server.stderr(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d .*logs.*Not a directory$/m);
  });

  test('a low soft limit on open files is raised to the hard limit', async (t) => {
    const wd = await workdir({ install: true });
    const healthPort = await freePort();
    const proc = spawn('prlimit', ['--nofile=256:', BIN, 'server', '-p', String(await freePort())], {
      cwd: wd.dir,
      env: baseEnv({ TARVO_HEALTH_PORT: String(healthPort) }),
      stdio: 'ignore',
    });
    t.after(() => proc.kill('SIGKILL'));
    await waitFor(() => healthOk(`http://127.0.0.1:${healthPort}`), { timeoutMs: 20000, what: 'the server' });
    const line = fs.readFileSync(`/proc/${proc.pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
    const [soft, hard] = line.trim().split(/\s+/).slice(3, 5);
    assert.notEqual(soft, '256');
    assert.equal(soft, hard);
  });
});
