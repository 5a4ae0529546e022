import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { workdir, runTarvo, freePort, waitFor, healthOk, isAlive } from './lib/server.mjs';
import { startDaemon, daemonLog as logOf, killQuietly } from './lib/daemon.mjs';

describe('daemon supervisor', () => {
  test('a supervisor that is told to end takes its worker with it, which stops in order', async () => {
    const { dir } = await workdir({ install: true });
    const pids = [];
    try {
      const { supervisor, worker, health } = await startDaemon(dir, pids);

      process.kill(supervisor, 'SIGTERM');
      await waitFor(() => !isAlive(supervisor) && !isAlive(worker), {
        timeoutMs: 5000,
        what: `supervisor and worker to end\n${logOf(dir)}`,
      });
      assert.match(logOf(dir), new RegExp(`监视到子进程\\(${worker}\\)退出, 共运行了\\d+秒: <nil>`));
      assert.match(logOf(dir), /SIGTERM: stopping;[^]*stopped after \d+ ms/);
      assert.equal(await healthOk(health).catch(() => false), false);
    } finally {
      pids.forEach(killQuietly);
    }
  });

  test('a log file that cannot be opened leaves the launcher supervising, and giving up', async () => {
    const { dir } = await workdir();
    // A directory where the log file should be: no start can open it.
    fs.mkdirSync(path.join(dir, 'logs', 'tarvo.log'), { recursive: true });
    const r = await runTarvo(['server', '-d', '-p', String(await freePort())], {
      cwd: dir,
      env: { TARVO_HEALTH_PORT: String(await freePort()) },
      timeoutMs: 10000,
    });
    assert.equal(r.code, 1, r.stderr);
    const opens = r.stderr.match(new RegExp(`${r.pid} : 打开日志文件错误: .*tarvo\\.log`, 'g')) ?? [];
    assert.equal(opens.length, 5, r.stderr);  // the launcher's own try, then four as supervisor
    assert.equal(r.stderr.match(/子进程启动失败; err: /g)?.length, 4, r.stderr);
    assert.match(r.stderr, new RegExp(`守护进程\\(pid:${r.pid}; count:5/10; errNum:4/3\\): 启动子进程失败次数太多,退出`));
    assert.doesNotMatch(r.stderr, /启动子进程成功|开始运行/);
    // The launcher reports its failed start right after the log error; later
    // failures are the supervisor's, in its own words.
    const lines = r.stderr.split('\n');
    const open = lines.findIndex((l) => l.includes(`${r.pid} : 打开日志文件错误: `));
    assert.ok(open >= 0, r.stderr);
    assert.match(lines[open + 1], new RegExp(`\\b${r.pid} 启动子进程失败: open .*tarvo\\.log`), r.stderr);
    assert.equal(r.stderr.match(/启动子进程失败: /g)?.length, 1, r.stderr);
  });
});
