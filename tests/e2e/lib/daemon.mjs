// Helpers for tests of daemon mode: the launcher, the supervisor and the worker.
import fs from 'node:fs';
import path from 'node:path';
import { runTarvo, freePort, waitFor, healthOk, readPidFile } from './server.mjs';

// The supervisor's id as the launcher reports it on standard error.
export const supervisorOf = (launcherStderr) => Number(launcherStderr.match(/启动子进程成功:\s*->\s*(\d+)/)?.[1]);

export const daemonLog = (dir) => {
  try { return fs.readFileSync(path.join(dir, 'logs', 'tarvo.log'), 'utf8'); } catch { return ''; }
};

export const killQuietly = (pid) => { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } };

// Runs `tarvo server -d` in `dir` and waits until its worker serves. Every
// id it learns goes into `pids` at once, so the caller can clean up even
// when a later step fails. Returns {launcher, launcherMs, supervisor, worker,
// port, health}.
export async function startDaemon(dir, pids) {
  const port = await freePort();
  const health = `http://127.0.0.1:${await freePort()}`;
  const t0 = Date.now();
  const launcher = await runTarvo(['server', '-d', '-p', String(port)], {
    cwd: dir,
    env: { TARVO_HEALTH_PORT: new URL(health).port },
    timeoutMs: 10000,
  });
  const launcherMs = Date.now() - t0;
  if (launcher.code !== 0) throw new Error(`the launcher ended with ${launcher.code}\n${launcher.stderr}`);
  const supervisor = supervisorOf(launcher.stderr);
  if (!(supervisor > 0)) throw new Error(`the launcher named no supervisor\n${launcher.stderr}`);
  pids.push(supervisor);
  try {
    await waitFor(() => healthOk(health), { timeoutMs: 20000, what: 'the worker' });
  } catch (e) {
    // The log as it is when the wait gave up, not as it was when it began.
    throw new Error(`${e.message}\nports ${port} and ${new URL(health).port}\n${daemonLog(dir)}`);
  }
  const sock = await waitFor(() => readPidFile(dir)?.parent === supervisor && readPidFile(dir), { what: 'tarvo.sock' });
  pids.push(sock.own);
  return { launcher, launcherMs, supervisor, worker: sock.own, port, health };
}
