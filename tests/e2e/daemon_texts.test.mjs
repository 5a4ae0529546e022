import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startServer, workdir, runTarvo, freePort, waitFor, healthOk, isAlive, readPidFile,
} from './lib/server.mjs';

const killQuietly = (pid) => { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } };
const logOf = (dir) => {
  try { return fs.readFileSync(path.join(dir, 'logs', 'tarvo.log'), 'utf8'); } catch { return ''; }
};

describe('daemon texts', () => {
  test('only the launcher reports a started child; the supervisor reports its workers its own way', async () => {
    const { dir } = await workdir({ install: true });
    const health = `http://127.0.0.1:${await freePort()}`;
    const pids = [];
    try {
      const launcher = await runTarvo(['server', '-d', '-p', String(await freePort())], {
        cwd: dir,
        env: { TARVO_HEALTH_PORT: new URL(health).port },
        timeoutMs: 10000,
      });
      assert.equal(launcher.code, 0, launcher.stderr);
      const supervisor = Number(launcher.stderr.match(new RegExp(`\\b${launcher.pid} : 启动子进程成功: -> (\\d+) \\n`))?.[1]);
      assert.ok(supervisor > 0, launcher.stderr);
      pids.push(supervisor);
      await waitFor(() => healthOk(health), { timeoutMs: 20000, what: `the worker\n${logOf(dir)}` });
      const sock = await waitFor(() => readPidFile(dir)?.parent === supervisor && readPidFile(dir), { what: 'tarvo.sock' });
      pids.push(sock.own);

      const log = logOf(dir);
      assert.match(log, new RegExp(`子进程pid=${sock.own}: 开始运行\\.\\.\\.`), log);
      assert.doesNotMatch(log, /启动子进程成功|启动子进程失败/, log);

      assert.equal((await runTarvo(['stop'], { cwd: dir })).code, 0);
      await waitFor(() => !isAlive(supervisor) && !isAlive(sock.own), { timeoutMs: 5000, what: 'both to end' });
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
    assert.deepEqual(await server.exited, { code: null, signal: 'SIGTERM' });
  });
});
