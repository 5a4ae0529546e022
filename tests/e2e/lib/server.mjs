// Starts the real tarvo binary in throw-away working directories, each with a
// schema of its own on the private MariaDB (scripts/db), and cleans up after
// the test file: servers, daemon children, schemas and directories.
import { after } from 'node:test';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import mysql from 'mysql2/promise';

const execFileP = promisify(execFile);

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BIN = process.env.TARVO_BIN || path.join(ROOT, 'build', 'tarvo');
const DB_SCRIPT = path.join(ROOT, 'scripts', 'db');
const KEEP = !!process.env.TARVO_E2E_KEEP;
const START_TIMEOUT_MS = 20000;

export const TZ = 'Asia/Shanghai';

const servers = new Set();
const workdirs = [];
let counter = 0;

after(cleanup);
// A test file that dies on an exception still must not leave servers behind.
process.on('exit', () => {
  for (const s of servers) s.proc.kill('SIGKILL');
});

// The TARVO_DB_* values: taken from the environment (scripts/test exports
// them) or asked from scripts/db, so that `node --test tests/e2e/` also runs
// on its own once the database is started.
let dbEnvPromise;
export function dbEnv() {
  dbEnvPromise ??= (async () => {
    const names = ['TARVO_DB_HOST', 'TARVO_DB_PORT', 'TARVO_DB_USER', 'TARVO_DB_PASSWORD', 'TARVO_DB_SOCKET'];
    if (names.every((n) => process.env[n])) {
      return Object.fromEntries(names.map((n) => [n, process.env[n]]));
    }
    const script = 'eval "$("$0" env)" && for v in "$@"; do printf "%s=%s\\0" "$v" "${!v}"; done';
    const { stdout } = await execFileP('bash', ['-c', script, DB_SCRIPT, ...names]);
    return Object.fromEntries(stdout.split('\0').filter(Boolean).map((kv) => {
      const i = kv.indexOf('=');
      return [kv.slice(0, i), kv.slice(i + 1)];
    }));
  })();
  return dbEnvPromise;
}

async function dbScript(args, input) {
  return new Promise((resolve, reject) => {
    const p = spawn(DB_SCRIPT, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', reject);
    p.on('close', (code) => {
      if (code === 0) resolve(out);
      else reject(new Error(`scripts/db ${args.join(' ')} exited ${code}: ${err}`));
    });
    // A command that reads no input may have ended before its input is
    // written; its status tells the outcome, not the broken pipe.
    p.stdin.on('error', () => {});
    p.stdin.end(input ?? '');
  });
}

// Runs SQL as the database's admin account (optionally inside `schema`).
export function adminSql(sql, schema) {
  return dbScript(schema ? ['sql', schema] : ['sql'], sql);
}

const connections = new Set();

// The zone offset of this process (and of the servers it starts) as "+hh:mm".
function localOffset() {
  const minutes = -new Date().getTimezoneOffset();
  const abs = Math.abs(minutes);
  return `${minutes < 0 ? '-' : '+'}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

// A mysql2 connection as the tarvo account to `schema`, closed at the end of
// the test file. Its NOW() is the servers' wall clock, as in the rows they write.
export async function db(schema) {
  const env = await dbEnv();
  const conn = await mysql.createConnection({
    host: env.TARVO_DB_HOST,
    port: Number(env.TARVO_DB_PORT),
    user: env.TARVO_DB_USER,
    password: env.TARVO_DB_PASSWORD,
    database: schema,
    charset: 'utf8mb4',
  });
  await conn.query('SET time_zone = ?', [localOffset()]);
  connections.add(conn);
  return conn;
}

// A port that nothing listens on at the moment of the call. It is chosen
// below the kernel's range of ephemeral ports (32768 and up here): a port
// from that range can be given to any outgoing connection of a parallel test
// (to MariaDB, to a server) before the server meant for it binds it.
const PORTS_FROM = 20000;
const PORTS_TO = 32767;

function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.on('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const port = PORTS_FROM + Math.floor(Math.random() * (PORTS_TO - PORTS_FROM + 1));
    if (await portIsFree(port)) return port;
  }
  throw new Error(`no free port between ${PORTS_FROM} and ${PORTS_TO}`);
}

function copyIfPresent(from, to, filter) {
  // Times kept, so that a precompressed copy stays no older than its file.
  if (fs.existsSync(from)) fs.cpSync(from, to, { recursive: true, filter, preserveTimestamps: true });
}

async function writeFiles(dir, files) {
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(dir, rel);
    if (content === null) {
      await fsp.rm(file, { recursive: true, force: true });
    } else {
      await fsp.mkdir(path.dirname(file), { recursive: true });
      await fsp.writeFile(file, content);
    }
  }
}

// A fresh working directory: copies of static/, import.sql, migrations/, html/ and the
// shipped files of config/, a new empty schema named tarvo_e2e_<pid>_<n> and a
// config/mysql.json for it. `files` maps relative paths to contents written
// afterwards (null removes the path). With `install`, runs `tarvo install`;
// then the demo account counts as having changed its password at its first
// login, as an owner's has (the tests sign in as admin / tarvo-demo
// throughout), unless `demoFirstLogin` keeps it waiting for that change.
export async function workdir({ install = false, files = {}, demoFirstLogin = false } = {}) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvo-e2e-'));
  const schema = `tarvo_e2e_${process.pid}_${++counter}`;
  const wd = { dir, schema };
  workdirs.push(wd);

  copyIfPresent(path.join(ROOT, 'static'), path.join(dir, 'static'),
    (src) => !src.startsWith(path.join(ROOT, 'static', 'upload')));
  copyIfPresent(path.join(ROOT, 'html'), path.join(dir, 'html'));
  copyIfPresent(path.join(ROOT, 'import.sql'), path.join(dir, 'import.sql'));
  copyIfPresent(path.join(ROOT, 'migrations'), path.join(dir, 'migrations'));
  copyIfPresent(path.join(ROOT, 'config'), path.join(dir, 'config'), (src) => {
    const rel = path.relative(path.join(ROOT, 'config'), src);
    return !(rel === 'mysql.json' || rel.startsWith('secrets') || rel.endsWith('.key'));
  });

  await dbScript(['create', schema]);
  const conf = await dbScript(['mysql-json', schema]);
  await fsp.mkdir(path.join(dir, 'config'), { recursive: true });
  await fsp.writeFile(path.join(dir, 'config', 'mysql.json'), conf, { mode: 0o600 });

  await writeFiles(dir, files);

  if (install) {
    const r = await runTarvo(['install'], { cwd: dir });
    if (r.code !== 0) {
      throw new Error(`tarvo install failed with status ${r.code}\nstdout:\n${r.stdout}\nstderr:\n${r.stderr}`);
    }
    if (!demoFirstLogin) await adminSql("UPDATE `user` SET `password_change_required` = 0 WHERE `name` = 'admin'", schema);
  }
  return wd;
}

export function baseEnv(extra = {}) {
  return { ...process.env, TZ, ...extra };
}

// Runs the binary to its end: {code, signal, stdout, stderr, pid}.
export function runTarvo(args, { cwd, env = {}, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(BIN, args, { cwd, env: baseEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    p.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      p.kill('SIGKILL');
      reject(new Error(`tarvo ${args.join(' ')} did not end within ${timeoutMs} ms\nstdout:\n${stdout}\nstderr:\n${stderr}`));
    }, timeoutMs);
    p.on('error', (e) => { clearTimeout(timer); reject(e); });
    p.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, pid: p.pid });
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Everything the server wrote to its daily log files so far.
export function dailyLog(server) {
  const dir = path.join(server.dir, 'logs');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-\d\d-\d\d\.log$/.test(f))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
}

// Waits until the log lines the server queued so far are written: a thread
// of its own writes them a moment after the answer. A request for a mark is
// logged after them, its daily-log line before its request line, in order;
// standard error's pipe is read on its own, hence the short pause after.
let markCounter = 0;
export async function logsWritten(server) {
  const mark = `/logs-written-${process.pid}-${++markCounter}`;
  await (await fetch(server.url + mark)).arrayBuffer();
  await waitFor(() => server.stdout().includes(`"${mark}"`), { what: 'the log lines to be written' });
  await sleep(50);
}

// Polls `fn` until it returns a truthy value; throws after `timeoutMs`.
export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    let v;
    try { v = await fn(); } catch { v = undefined; }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export async function healthOk(healthUrl) {
  const res = await fetch(healthUrl, { signal: AbortSignal.timeout(1000) });
  return res.status === 200 && (await res.text()) === 'ok';
}

// True when a connection to `port` on loopback is accepted.
export function portAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.setTimeout(1000);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
    s.once('timeout', () => { s.destroy(); resolve(false); });
  });
}

async function launch(wd, env, args, ports, stdoutFd) {
  const port = ports.port ?? await freePort();
  const healthPort = ports.healthPort ?? await freePort();
  const proc = spawn(BIN, ['server', '-p', String(port), ...args], {
    cwd: wd.dir,
    env: baseEnv({ TARVO_HEALTH_PORT: String(healthPort), ...env }),
    stdio: ['ignore', stdoutFd ?? 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  proc.stdout?.setEncoding('utf8').on('data', (d) => { stdout += d; });
  proc.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  // 'close' rather than 'exit', so that all output has been read by then.
  const exited = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  let exitInfo;
  exited.then((e) => { exitInfo = e; });

  const server = {
    url: `http://127.0.0.1:${port}`,
    healthUrl: `http://127.0.0.1:${healthPort}`,
    port,
    healthPort,
    dir: wd.dir,
    schema: wd.schema,
    // The agent-token key when the test chose one (else the server keeps its own in dir).
    tokenKey: env.TARVO_TOKEN_KEY,
    proc,
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    // Kills the server and waits for it; resolves to {code, signal}.
    async stop() {
      if (!exitInfo) proc.kill('SIGKILL');
      const e = await exited;
      servers.delete(server);
      return e;
    },
  };
  servers.add(server);

  const ready = async () => {
    if (exitInfo) throw Object.assign(new Error('exited'), { exited: true });
    return (await healthOk(server.healthUrl)) && (await portAccepts(port));
  };
  const end = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    let ok = false;
    try {
      ok = await ready();
    } catch (e) {
      if (e.exited) {
        servers.delete(server);
        return { server, failed: `exited with ${JSON.stringify(exitInfo)}` };
      }
    }
    if (ok) return { server };
    if (Date.now() > end) {
      await server.stop();
      return { server, failed: `did not answer within ${START_TIMEOUT_MS} ms`, final: true };
    }
    await sleep(50);
  }
}

// Starts `tarvo server` in a fresh working directory (see workdir) on two
// free ports and waits until both the health listener and the main port
// answer. Returns {url, healthUrl, port, healthPort, dir, schema, proc,
// stdout(), stderr(), exited, stop()}.
export async function startServer({ install = true, env = {}, files = {}, args = [], demoFirstLogin = false } = {}) {
  return startServerIn(await workdir({ install, files, demoFirstLogin }), { env, args });
}

// Starts `tarvo server` in a working directory made by workdir (or in the
// `dir` and `schema` of an earlier server, once that one is stopped), as
// startServer does; on the given `port` and `healthPort` if any (a server
// started again where a balancer expects it). `stdoutFd` gives the server
// that descriptor as its standard output instead of a pipe the test reads.
export async function startServerIn(wd, { env = {}, args = [], port, healthPort, stdoutFd } = {}) {
  // A free port can be taken by a parallel test file between the probe and
  // the bind; an early exit is retried a few times before it counts.
  let last;
  for (let attempt = 0; attempt < 3; attempt++) {
    last = await launch(wd, env, args, { port, healthPort }, stdoutFd);
    if (!last.failed) return last.server;
    if (last.final) break;
  }
  const s = last.server;
  throw new Error(`tarvo server ${last.failed}\nstdout:\n${s.stdout()}\nstderr:\n${s.stderr()}`);
}

// Process ids of running tarvo processes whose working directory is `dir`:
// daemon supervisors and workers are not our children and are found this way.
export function tarvoProcessesIn(dir) {
  const real = fs.realpathSync(dir);
  let bin;
  try { bin = fs.realpathSync(BIN); } catch { return []; }
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      if (!exe.startsWith(bin)) continue;
      if (fs.readlinkSync(`/proc/${name}/cwd`) !== real) continue;
      if (isAlive(Number(name))) pids.push(Number(name));
    } catch {
      // the process ended while we looked
    }
  }
  return pids;
}

// tarvo.sock of `dir` as {text, parent, own}, or undefined while it is missing.
export function readPidFile(dir) {
  try {
    const text = fs.readFileSync(path.join(dir, 'tarvo.sock'), 'utf8');
    const [parent, own] = text.split(',').map(Number);
    return { text, parent, own };
  } catch {
    return undefined;
  }
}

// True while `pid` runs; a zombie counts as ended.
export function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    return state !== undefined && state !== 'Z';
  } catch {
    return false;
  }
}

async function killAllIn(dir) {
  // A supervisor may start a new worker while we kill, so go round until
  // nothing is left.
  for (let round = 0; round < 20; round++) {
    const pids = tarvoProcessesIn(dir);
    if (pids.length === 0) return;
    for (const pid of pids) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await sleep(50);
  }
}

async function cleanup() {
  await Promise.all([...connections].map((c) => c.end().catch(() => {})));
  connections.clear();
  await Promise.all([...servers].map((s) => s.stop()));
  for (const wd of workdirs.splice(0)) {
    await killAllIn(wd.dir);
    if (KEEP) {
      console.log(`kept ${wd.dir} (schema ${wd.schema})`);
      continue;
    }
    await adminSql(`DROP DATABASE IF EXISTS \`${wd.schema}\``).catch(() => {});
    await fsp.rm(wd.dir, { recursive: true, force: true });
  }
}

// Sends the request bytes as they are (fetch would change some targets) and
// resolves to everything the server sent until it closed.
export function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let answer = '';
    s.setEncoding('utf8');
    s.on('data', (d) => { answer += d; });
    s.on('end', () => resolve(answer));
    s.on('error', reject);
    s.write(text);
  });
}
