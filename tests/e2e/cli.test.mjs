import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { ROOT, workdir, runTarvo, db, freePort } from './lib/server.mjs';

const DATE_TIME = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;

describe('command line', () => {
  test('no argument: parser error and usage on stderr, the error on stdout, status 1', async () => {
    const { dir } = await workdir();
    const r = await runTarvo([], { cwd: dir });
    assert.equal(r.code, 1, r.stderr);
    assert.equal(r.stdout, '至少需要一个参数!\n');
    assert.match(r.stderr, /Error: 至少需要一个参数!/);
    assert.match(r.stderr, /usage/i);
    for (const cmd of ['server', 'install', 'stop']) assert.match(r.stderr, new RegExp(`\\b${cmd}\\b`));
  });

  test('arguments that name no command do nothing, status 0', async () => {
    const { dir } = await workdir();
    for (const args of [['foo'], ['foo', 'bar'], ['servers']]) {
      const r = await runTarvo(args, { cwd: dir });
      assert.deepEqual(
        { code: r.code, stdout: r.stdout, stderr: r.stderr },
        { code: 0, stdout: '', stderr: '' },
        `tarvo ${args.join(' ')}`,
      );
    }
    assert.equal(fs.existsSync(path.join(dir, 'install.lock')), false);
    assert.equal(fs.existsSync(path.join(dir, 'tarvo.sock')), false);
  });

  test('help lists the commands in order with their short help', async () => {
    const { dir } = await workdir();
    const r = await runTarvo(['--help'], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    const pos = ['server', 'install', 'stop'].map((c) => r.stdout.search(new RegExp(`^\\s*${c}\\b`, 'm')));
    assert.ok(pos.every((p) => p >= 0), r.stdout);
    assert.deepEqual([...pos].sort((a, b) => a - b), pos, 'server, install, stop in that order');
    for (const text of ['启动http服务', 'Initialize database and import data', '停止http服务']) {
      assert.ok(r.stdout.includes(text), `help shows "${text}"\n${r.stdout}`);
    }

    const s = await runTarvo(['server', '--help'], { cwd: dir });
    assert.equal(s.code, 0, s.stderr);
    for (const text of ['-p', '--port', '监听端口号', '-d', '--daemon', '是否为守护进程模式', 'tarvo server -p 8082']) {
      assert.ok(s.stdout.includes(text), `server help shows "${text}"\n${s.stdout}`);
    }
  });
});

describe('database settings at process start', () => {
  // Each variant is checked with a command that would otherwise succeed
  // silently, so a connection that should fail cannot pass unnoticed.
  const variants = [
    { name: 'file missing', ok: false, text: () => null },
    { name: 'port nobody listens on', ok: false, text: (c, closed) => JSON.stringify({ ...c, Port: String(closed) }) },
    { name: 'port as a JSON number', ok: false, text: (c) => JSON.stringify({ ...c, Port: Number(c.Port) }) },
    { name: 'stray text after the object', ok: false, text: (c) => `${JSON.stringify(c)}\nx` },
    { name: 'not JSON at all', ok: false, text: () => 'Server=127.0.0.1' },
    { name: 'member names in lower case', ok: true, text: (c) => JSON.stringify(lowerKeys(c, (k) => k.toLowerCase())) },
    { name: 'member names in upper case', ok: true, text: (c) => JSON.stringify(lowerKeys(c, (k) => k.toUpperCase())) },
    { name: 'unknown and non-string members beside the five', ok: true, text: (c) => JSON.stringify({ ...c, Extra: 1, Charset: 'x' }) },
  ];

  for (const v of variants) {
    test(`${v.name}: ${v.ok ? 'connects' : '"数据库连接失败!", status 2'}`, async () => {
      const { dir } = await workdir();
      const confPath = path.join(dir, 'config', 'mysql.json');
      const conf = JSON.parse(fs.readFileSync(confPath, 'utf8'));
      const text = v.text(conf, await freePort());
      if (text === null) fs.rmSync(confPath);
      else fs.writeFileSync(confPath, text);

      const r = await runTarvo(['foo'], { cwd: dir });
      if (v.ok) {
        assert.deepEqual({ code: r.code, stderr: r.stderr }, { code: 0, stderr: '' });
        return;
      }
      assert.equal(r.code, 2, r.stderr);
      assert.match(r.stderr, /数据库连接失败!/);
      assert.match(r.stderr.split('\n')[0], new RegExp(`^${DATE_TIME} \\S`), 'the cause first, in the plain log form');
    });
  }

  test('every command stops before it runs when the database is unreachable', async () => {
    const { dir } = await workdir({ files: { 'config/mysql.json': null } });
    const bystander = spawn('sleep', ['60'], { stdio: 'ignore' });
    try {
      fs.writeFileSync(path.join(dir, 'tarvo.sock'), `${bystander.pid},${bystander.pid}`);
      for (const args of [[], ['server', '-p', String(await freePort())], ['install'], ['stop']]) {
        const r = await runTarvo(args, { cwd: dir });
        assert.equal(r.code, 2, `tarvo ${args.join(' ')}: ${r.stderr}`);
        assert.match(r.stderr, /数据库连接失败!/);
        assert.doesNotMatch(r.stdout, /至少需要一个参数/);
      }
      assert.equal(fs.existsSync(path.join(dir, 'install.lock')), false);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(bystander.exitCode ?? bystander.signalCode, null, 'stop signalled nobody');
    } finally {
      bystander.kill('SIGKILL');
    }
  });
});

function lowerKeys(obj, f) {
  return Object.fromEntries(Object.entries(obj).map(([k, v]) => [f(k), v]));
}

describe('install', () => {
  const SQL = [
    'CREATE TABLE t1 (id INT PRIMARY KEY, s VARCHAR(20))',
    "INSERT INTO t1 VALUES (1, 'x'), (2, '中文')",
  ];

  test('runs each statement, writes the lock, and refuses a second run', async () => {
    const { dir, schema } = await workdir({ files: { 'import.sql': `${SQL[0]};\n\n  ${SQL[1]}  ;\n ;\n\n` } });
    const r = await runTarvo(['install'], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    for (const stmt of SQL) assert.ok(r.stderr.includes(`Executed successfully: ${stmt}\n`), r.stderr);
    assert.equal(r.stderr.match(/Executed successfully:/g).length, 2, 'empty pieces are skipped');
    assert.match(r.stderr, /Database initialization completed successfully/);
    assert.equal(fs.readFileSync(path.join(dir, 'install.lock'), 'utf8'), 'tarvo live chat installation complete');

    const conn = await db(schema);
    const [rows] = await conn.query('SELECT id, s FROM t1 ORDER BY id');
    assert.deepEqual(rows.map((x) => ({ ...x })), [{ id: 1, s: 'x' }, { id: 2, s: '中文' }]);

    const again = await runTarvo(['install'], { cwd: dir });
    assert.equal(again.code, 1);
    assert.match(again.stderr, /Please remove \.\/install\.lock file to reinstall/);
    assert.doesNotMatch(again.stderr, /Executed successfully/);
  });

  test('refusals before any statement runs', async () => {
    const cases = [
      { name: 'import.sql empty', files: { 'import.sql': '' }, msg: 'Configuration file config/mysql.json or database import file import.sql not found' },
      { name: 'import.sql missing', files: { 'import.sql': null }, msg: 'Configuration file config/mysql.json or database import file import.sql not found' },
      { name: 'lock present, import.sql empty', files: { 'import.sql': '', 'install.lock': 'x' }, msg: 'Please remove ./install.lock file to reinstall' },
    ];
    for (const c of cases) {
      const { dir } = await workdir({ files: c.files });
      const r = await runTarvo(['install'], { cwd: dir });
      assert.equal(r.code, 1, c.name);
      assert.ok(r.stderr.includes(c.msg), `${c.name}: ${r.stderr}`);
      assert.doesNotMatch(r.stderr, /Executed successfully/, c.name);
      if (!('install.lock' in c.files)) assert.equal(fs.existsSync(path.join(dir, 'install.lock')), false, c.name);
    }
  });

  test('a ";" inside a quoted text cuts the statement; earlier statements stay done', async () => {
    const { dir, schema } = await workdir({
      files: { 'import.sql': "CREATE TABLE t2 (s VARCHAR(20));\nINSERT INTO t2 VALUES ('a;b');\nCREATE TABLE t3 (id INT);\n" },
    });
    const r = await runTarvo(['install'], { cwd: dir });
    assert.equal(r.code, 1, r.stderr);
    assert.ok(r.stderr.includes("SQL execution failed: INSERT INTO t2 VALUES ('a\nError: "), r.stderr);
    assert.match(r.stderr, /Database initialization failed - please check SQL statements/);
    assert.equal(fs.existsSync(path.join(dir, 'install.lock')), false);

    const conn = await db(schema);
    const [tables] = await conn.query('SHOW TABLES');
    assert.deepEqual(tables.map((t) => Object.values(t)[0]), ['t2']);
  });

  test('a refused statement leaves no lock, and the next run with a good file installs', async () => {
    const good = 'DROP TABLE IF EXISTS t4;\nCREATE TABLE t4 (id INT);\nINSERT INTO t4 VALUES (1);\n';
    const { dir, schema } = await workdir({ files: { 'import.sql': good.replace('INSERT', 'this is no SQL;\nINSERT') } });
    const failed = await runTarvo(['install'], { cwd: dir });
    assert.equal(failed.code, 1, failed.stderr);
    assert.ok(failed.stderr.includes('SQL execution failed: this is no SQL\nError: Error 1064'), failed.stderr);
    assert.doesNotMatch(failed.stderr, /Executed successfully: INSERT/);
    assert.equal(fs.existsSync(path.join(dir, 'install.lock')), false);

    fs.writeFileSync(path.join(dir, 'import.sql'), good);
    const r = await runTarvo(['install'], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(fs.readFileSync(path.join(dir, 'install.lock'), 'utf8'), 'tarvo live chat installation complete');
    const conn = await db(schema);
    const [rows] = await conn.query('SELECT id FROM t4');
    assert.deepEqual(rows.map((x) => x.id), [1]);
  });

  test('the shipped import.sql installs and seeds the demo login that scripts/run prints', async (t) => {
    if (!fs.existsSync(path.join(ROOT, 'import.sql'))) return t.skip('no import.sql in the repository yet');
    const run = fs.readFileSync(path.join(ROOT, 'scripts', 'run'), 'utf8');
    const user = run.match(/^DEMO_USER=(\S+)$/m)[1];
    const password = run.match(/^DEMO_PASSWORD=(\S+)$/m)[1];

    const { dir, schema } = await workdir();
    const r = await runTarvo(['install'], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    const conn = await db(schema);
    const [rows] = await conn.query('SELECT password FROM user WHERE name = ? AND deleted_at IS NULL', [user]);
    assert.equal(rows.length, 1, `one live account "${user}"`);
    assert.equal(rows[0].password, crypto.createHash('md5').update(password).digest('hex'));
  });
});
