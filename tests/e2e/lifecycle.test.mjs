import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startDaemon, supervisorOf, daemonLog as logOf, killQuietly } from './lib/daemon.mjs';
import {
  BIN, baseEnv, startServer, workdir, runTarvo, freePort, waitFor, healthOk, isAlive, readPidFile,
} from './lib/server.mjs';

describe('stop', () => {
  test('without tarvo.sock does nothing, status 0', async () => {
    const { dir } = await workdir();
    const r = await runTarvo(['stop'], { cwd: dir });
    assert.deepEqual({ code: r.code, stdout: r.stdout, stderr: r.stderr }, { code: 0, stdout: '', stderr: '' });
  });

  test('ends a foreground server and leaves the shell that started it running', async () => {
    const { dir } = await workdir({ install: true });
    const port = await freePort();
    const healthPort = await freePort();
    // The shell has more to do after the server, so it cannot exec into it
    // and stays the server's parent.
    const shell = spawn('bash', ['-c', '"$0" server -p "$1"; echo "shell went on after $?"', BIN, String(port)], {
      cwd: dir,
      env: baseEnv({ TARVO_HEALTH_PORT: String(healthPort) }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    shell.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
    const shellExit = new Promise((r) => shell.on('close', (code, signal) => r({ code, signal })));
    try {
      await waitFor(() => healthOk(`http://127.0.0.1:${healthPort}`), { timeoutMs: 20000, what: 'the server' });
      const sock = readPidFile(dir);
      assert.equal(sock.parent, shell.pid);
      assert.notEqual(sock.own, shell.pid);

      const r = await runTarvo(['stop'], { cwd: dir });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(await shellExit, { code: 0, signal: null });
      assert.match(out, /shell went on after \d+/);
      assert.equal(isAlive(sock.own), false);
      assert.ok(fs.existsSync(path.join(dir, 'tarvo.sock')), 'the file is left in place');
    } finally {
      shell.kill('SIGKILL');
    }
  });

  test('signals no process that is not a tarvo server', async () => {
    const { dir } = await workdir();
    const a = spawn('sleep', ['60'], { stdio: 'ignore' });
    const b = spawn('sleep', ['60'], { stdio: 'ignore' });
    try {
      fs.writeFileSync(path.join(dir, 'tarvo.sock'), `${a.pid},${b.pid}`);
      const r = await runTarvo(['stop'], { cwd: dir });
      assert.equal(r.code, 0, r.stderr);
      await new Promise((res) => setTimeout(res, 300));
      assert.ok(isAlive(a.pid) && isAlive(b.pid), 'both bystanders still run');
    } finally {
      a.kill('SIGKILL');
      b.kill('SIGKILL');
    }
  });
});

test('a second server on a taken port rewrites tarvo.sock and ends with status 0', async () => {
  const first = await startServer();
  const r = await runTarvo(['server', '-p', String(first.port)], {
    cwd: first.dir,
    env: { TARVO_HEALTH_PORT: String(await freePort()) },
  });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, new RegExp(`listen tcp 0\\.0\\.0\\.0:${first.port}: bind: Address already in use`));
  assert.equal(readPidFile(first.dir).text, `${process.pid},${r.pid}`);
  assert.ok(await healthOk(first.healthUrl), 'the first server still serves');
});

describe('daemon mode', () => {

  test('launcher returns; supervisor restarts a killed worker; stop ends both', async () => {
    const { dir } = await workdir({ install: true });
    const pids = [];
    try {
      const { launcher, launcherMs, supervisor, worker, port, health } = await startDaemon(dir, pids);
      assert.ok(launcherMs < 5000, 'the launcher returns at once');
      assert.ok(launcher.stderr.includes(`${launcher.pid}`), 'the launcher names itself');
      const first = { own: worker };
      assert.ok(isAlive(supervisor) && isAlive(first.own));
      assert.ok(logOf(dir).includes(`子进程pid=${first.own}: 开始运行...`), logOf(dir));

      process.kill(first.own, 'SIGKILL');
      const second = await waitFor(() => {
        const s = readPidFile(dir);
        return s && s.own !== first.own && isAlive(s.own) && s;
      }, { timeoutMs: 20000, what: `a new worker\n${logOf(dir)}` });
      pids.push(second.own);
      assert.equal(second.parent, supervisor);
      await waitFor(() => healthOk(health), { timeoutMs: 20000, what: 'the new worker to serve' });
      assert.match(logOf(dir), new RegExp(`监视到子进程\\(${first.own}\\)退出, 共运行了\\d+秒`));
      const main = await fetch(`http://127.0.0.1:${port}/no-such-page`);
      assert.equal(main.status, 404);

      const stop = await runTarvo(['stop'], { cwd: dir });
      assert.equal(stop.code, 0, stop.stderr);
      await waitFor(() => !isAlive(supervisor) && !isAlive(second.own), { timeoutMs: 5000, what: 'both to end' });
      // The supervisor must not have started another worker.
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await healthOk(health).catch(() => false), false);
    } finally {
      pids.forEach(killQuietly);
    }
  });

  test('four quick worker failures in a row make the supervisor give up', async () => {
    const blocker = net.createServer((s) => s.destroy());
    await new Promise((r) => blocker.listen(0, '0.0.0.0', r));
    const { dir } = await workdir();
    let supervisor;
    try {
      const launcher = await runTarvo(['server', '-d', '-p', String(await freePort())], {
        cwd: dir,
        env: { TARVO_HEALTH_PORT: String(blocker.address().port) },
        timeoutMs: 10000,
      });
      assert.equal(launcher.code, 0, launcher.stderr);
      supervisor = supervisorOf(launcher.stderr);
      assert.ok(supervisor > 0, launcher.stderr);
      await waitFor(() => !isAlive(supervisor), { timeoutMs: 30000, what: `the supervisor to exit\n${logOf(dir)}` });
      const log = logOf(dir);
      assert.equal(log.match(/开始运行\.\.\./g)?.length, 4, log);
      assert.equal(log.match(/health server failed/g)?.length, 4, log);
      assert.match(log, /守护进程\(pid:\d+; count:5\/10; errNum:4\/3\):\s*启动子进程失败次数太多,退出/);
    } finally {
      if (supervisor) killQuietly(supervisor);
      blocker.close();
    }
  });
});
