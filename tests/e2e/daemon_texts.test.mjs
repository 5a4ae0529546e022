import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, workdir, runTarvo, waitFor, healthOk, isAlive, readPidFile } from './lib/server.mjs';
import { startDaemon, daemonLog as logOf, killQuietly } from './lib/daemon.mjs';

describe('daemon texts', () => {
  test('only the launcher reports a started child; the supervisor reports its workers its own way', async () => {
    const { dir } = await workdir({ install: true });
    const pids = [];
    try {
      const { launcher, supervisor, worker } = await startDaemon(dir, pids);
      assert.match(launcher.stderr, new RegExp(`\\b${launcher.pid} : 启动子进程成功: -> ${supervisor} \\n`), launcher.stderr);

      const log = logOf(dir);
      assert.match(log, new RegExp(`子进程pid=${worker}: 开始运行\\.\\.\\.`), log);
      assert.doesNotMatch(log, /启动子进程成功|启动子进程失败/, log);

      assert.equal((await runTarvo(['stop'], { cwd: dir })).code, 0);
      await waitFor(() => !isAlive(supervisor) && !isAlive(worker), { timeoutMs: 5000, what: 'both to end' });
    } finally {
      pids.forEach(killQuietly);
    }
  });
});

describe('stop and the working directory', () => {
  test('a tarvo.sock elsewhere that names this server does not stop it', async () => {
    const server = await startServer();
    const { own } = readPidFile(server.dir);
    assert.equal(own, server.proc.pid);
    const { dir: other } = await workdir();
    fs.writeFileSync(path.join(other, 'tarvo.sock'), `${process.pid},${own}`);

    const r = await runTarvo(['stop'], { cwd: other });
    assert.equal(r.code, 0, r.stderr);
    await new Promise((res) => setTimeout(res, 300));
    assert.ok(isAlive(own), 'the server of the other directory still runs');
    assert.ok(await healthOk(server.healthUrl));

    assert.equal((await runTarvo(['stop'], { cwd: server.dir })).code, 0);
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  });
});
