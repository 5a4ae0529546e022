import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, startServer, startServerIn, adminSql, dbEnv, db, logsWritten } from './lib/server.mjs';
import { call, login } from './lib/api.mjs';

const LOCK_TEXT = 'tarvo live chat';
// A double quote and a backslash, which the settings file must escape.
const QUOTED_PASSWORD = 'pa"ss\\word';

const mode = (file) => fs.statSync(file).mode & 0o777;
const read = (dir, rel) => fs.readFileSync(path.join(dir, rel), 'utf8');
const exists = (dir, rel) => fs.existsSync(path.join(dir, rel));

function settingsText({ Server, Port, Database, Username, Password }) {
  const esc = (v) => v.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
  return `{\n\t"Server":"${esc(Server)}",\n\t"Port":"${esc(Port)}",\n\t"Database":"${esc(Database)}",\n` +
    `\t"Username":"${esc(Username)}",\n\t"Password":"${esc(Password)}"\n}\n`;
}

const install = (server, form) => call(server, 'POST', '/install', { form });

const SHIPPED = fs.readdirSync(path.join(ROOT, 'migrations')).filter((f) => f.endsWith('.sql')).map((f) => Number(f.split('_')[0])).sort((a, b) => a - b);
// A migration numbered after every shipped one.
const NEXT = String(SHIPPED.at(-1) + 1).padStart(4, '0');

describe('web installer', () => {
  let env;
  // A schema and an account of its own, so that the installed system is
  // visibly another database than the one the server started on.
  const schema = `tarvo_e2e_${process.pid}_installed`;
  const user = `tarvo_q${process.pid}`;
  before(async () => {
    env = await dbEnv();
    await adminSql(`DROP DATABASE IF EXISTS \`${schema}\`; CREATE DATABASE \`${schema}\` CHARACTER SET utf8mb4;
      DROP USER IF EXISTS '${user}'@'127.0.0.1';
      CREATE USER '${user}'@'127.0.0.1' IDENTIFIED BY '${QUOTED_PASSWORD.replace(/\\/g, '\\\\')}';
      GRANT ALL PRIVILEGES ON \`${schema}\`.* TO '${user}'@'127.0.0.1';`);
  });
  after(async () => {
    await adminSql(`DROP DATABASE IF EXISTS \`${schema}\`; DROP USER IF EXISTS '${user}'@'127.0.0.1';`);
  });

  test('installs once into the given database, and the next start reads the settings back', async () => {
    const server = await startServer({ install: false });
    const settings = path.join(server.dir, 'config/mysql.json');
    // A longer old file must not leave a tail behind.
    fs.appendFileSync(settings, ' '.repeat(4096) + '\n');
    const oldSettings = read(server.dir, 'config/mysql.json');
    const form = { server: '127.0.0.1', port: env.TARVO_DB_PORT, database: schema, username: user };

    const wrong = await install(server, { ...form, password: 'wrong' });
    assert.equal(wrong.status, 200);
    assert.equal(wrong.body.code, 400);
    assert.match(wrong.body.msg, /^数据库连接失败:.*Access denied/);
    assert.deepEqual(Object.keys(wrong.body), ['code', 'msg']);
    assert.equal(read(server.dir, 'config/mysql.json'), oldSettings);
    assert.ok(!exists(server.dir, 'install.lock'));

    const ok = await install(server, { ...form, password: QUOTED_PASSWORD });
    assert.equal(ok.text, '{"code":200,"msg":"安装成功"}');
    const expected = settingsText({ Server: '127.0.0.1', Port: env.TARVO_DB_PORT, Database: schema, Username: user, Password: QUOTED_PASSWORD });
    assert.equal(read(server.dir, 'config/mysql.json'), expected);
    assert.equal(mode(settings), 0o600);
    assert.equal(read(server.dir, 'install.lock'), LOCK_TEXT);
    assert.equal(mode(path.join(server.dir, 'install.lock')), 0o600);

    // The running server now uses the new database: its tables and seed rows.
    await login(server, 'admin');
    const conn = await db(schema);
    const [[{ n }]] = await conn.query("SELECT COUNT(*) AS n FROM user WHERE name = 'admin'");
    assert.equal(n, 1, 'every statement ran once');
    const [[{ digest }]] = await conn.query("SELECT password AS digest FROM user WHERE name = 'admin'");
    const [migrated] = await conn.query('SELECT version FROM schema_migration ORDER BY version');
    assert.deepEqual(migrated.map((r) => r.version), SHIPPED, 'the import is followed by the migrations');
    await logsWritten(server);
    assert.match(server.stderr(), /\t success!/);
    for (const secret of [digest, QUOTED_PASSWORD]) {
      assert.ok(!server.stderr().includes(secret) && !server.stdout().includes(secret), `no ${secret} in the logs`);
    }

    const statsBefore = [fs.statSync(settings).mtimeMs, fs.statSync(path.join(server.dir, 'install.lock')).mtimeMs];
    const second = await install(server, { ...form, database: 'elsewhere', password: QUOTED_PASSWORD });
    assert.equal(second.text, '{"code":400,"msg":"系统已经安装过了"}');
    assert.equal(read(server.dir, 'config/mysql.json'), expected);
    assert.deepEqual([fs.statSync(settings).mtimeMs, fs.statSync(path.join(server.dir, 'install.lock')).mtimeMs], statsBefore);
    assert.equal(await install(server, {}).then((r) => r.body.code), 400);

    await server.stop();
    const again = await startServerIn({ dir: server.dir, schema: server.schema });
    await login(again, 'admin');
  });

  test('a refused statement stops the import and marks nothing installed; the next run, and only one of two at once, installs', async () => {
    const digest = '0123456789abcdef0123456789abcdef';
    const bad = `DROP TABLE IF EXISTS t|\nCREATE TABLE t (id int)|\nINSERT INTO t VALUES (, '${digest}')|\nINSERT INTO t VALUES (1)|\n`;
    // Ends with the "|" right after its last statement, then with a line feed after it.
    const good = ['DROP TABLE IF EXISTS t|CREATE TABLE t (id int)|INSERT INTO t VALUES (1)|INSERT INTO t VALUES (2)|',
      'DROP TABLE IF EXISTS t|CREATE TABLE t (id int)|INSERT INTO t VALUES (1)|INSERT INTO t VALUES (2)|\n'];
    const server = await startServer({ install: false, files: { 'config/tarvo.sql': bad } });
    const form = {
      server: env.TARVO_DB_HOST, port: env.TARVO_DB_PORT, database: server.schema,
      username: env.TARVO_DB_USER, password: env.TARVO_DB_PASSWORD,
    };
    const conn = await db(server.schema);
    const ids = async () => (await conn.query('SELECT id FROM t ORDER BY id'))[0].map((r) => r.id);

    const failed = await install(server, form);
    assert.equal(failed.status, 200);
    assert.equal(failed.body.code, 500);
    assert.match(failed.body.msg, /^导入失败:config\/tarvo\.sql第3条语句\(第3行\)出错:Error 1064 .*near ' '\*\*\*'\)'/);
    assert.ok(!exists(server.dir, 'install.lock'));
    assert.deepEqual(await ids(), [], 'nothing after the refused statement ran');
    await logsWritten(server);
    assert.match(server.stderr(), /INSERT INTO t VALUES \(, '\*\*\*'\) .*\t failed!/);
    assert.doesNotMatch(server.stderr(), /INSERT INTO t VALUES \(1\)/);
    for (const secret of [digest, env.TARVO_DB_PASSWORD].filter(Boolean)) {
      assert.ok(!failed.text.includes(secret) && !server.stderr().includes(secret), `no ${secret} in the answer or the log`);
    }

    // A lock file that cannot be created leaves the system open to the next run too.
    fs.symlinkSync(path.join(server.dir, 'no-such-dir', 'lock'), path.join(server.dir, 'install.lock'));
    fs.writeFileSync(path.join(server.dir, 'config/tarvo.sql'), good[0]);
    const unmarked = await install(server, form);
    assert.equal(unmarked.text, '{"code":500,"msg":"安装标记写入失败:open ./install.lock: No such file or directory"}');
    fs.unlinkSync(path.join(server.dir, 'install.lock'));

    fs.writeFileSync(path.join(server.dir, 'config/tarvo.sql'), good[1]);
    const answers = await Promise.all([install(server, form), install(server, form)]);
    assert.deepEqual(answers.map((r) => r.body.msg).sort(), ['安装成功', '系统已经安装过了']);
    assert.equal(read(server.dir, 'install.lock'), LOCK_TEXT);
    assert.deepEqual(await ids(), [1, 2]);
    await logsWritten(server);
    assert.match(server.stderr(), /INSERT INTO t VALUES \(2\) \t success!/);
    assert.doesNotMatch(server.stderr(), /^\s* \t failed!/m, 'the blank piece after the last "|" is not sent');
  });

  test('a migration that fails after the import marks nothing installed; mended, the installer runs again', async () => {
    const server = await startServer({ install: false, files: { [`migrations/${NEXT}_broken.sql`]: 'ALTER TABLE nowhere ADD x int' } });
    const form = {
      server: env.TARVO_DB_HOST, port: env.TARVO_DB_PORT, database: server.schema,
      username: env.TARVO_DB_USER, password: env.TARVO_DB_PASSWORD,
    };
    const failed = await install(server, form);
    assert.equal(failed.body.code, 500);
    assert.match(failed.body.msg, new RegExp(`^数据库迁移失败:Migration ${NEXT} broken \\(migrations/${NEXT}_broken\\.sql\\): statement 1 of 1 failed: Error 1146`));
    assert.ok(!exists(server.dir, 'install.lock'));

    fs.writeFileSync(path.join(server.dir, `migrations/${NEXT}_broken.sql`), 'ALTER TABLE visitor ADD COLUMN IF NOT EXISTS x int');
    assert.equal((await install(server, form)).text, '{"code":200,"msg":"安装成功"}');
    const conn = await db(server.schema);
    const [migrated] = await conn.query('SELECT version FROM schema_migration ORDER BY version');
    assert.deepEqual(migrated.map((r) => r.version), [...SHIPPED, Number(NEXT)]);
  });

  test('without the import file nothing is marked installed, and the installer runs once the file is there', async () => {
    const server = await startServer({ install: false });
    const get = await call(server, 'GET', '/install');
    assert.equal(get.status, 404, 'only POST reaches the installer');
    // The running server needs no file of config/ any more.
    fs.rmSync(path.join(server.dir, 'config'), { recursive: true });
    const form = {
      server: env.TARVO_DB_HOST, port: env.TARVO_DB_PORT, database: server.schema,
      username: env.TARVO_DB_USER, password: env.TARVO_DB_PASSWORD,
    };
    const r = await install(server, form);
    assert.equal(r.text, '{"code":200,"msg":"config/mysql.json 数据库配置文件或者数据库文件tarvo.sql不存在"}');
    assert.ok(!exists(server.dir, 'install.lock'));
    assert.equal(mode(path.join(server.dir, 'config')), 0o700);
    assert.equal(mode(path.join(server.dir, 'config/mysql.json')), 0o600);

    fs.copyFileSync(path.join(ROOT, 'config/tarvo.sql'), path.join(server.dir, 'config/tarvo.sql'));
    assert.equal((await install(server, form)).text, '{"code":200,"msg":"安装成功"}');
    assert.equal(read(server.dir, 'install.lock'), LOCK_TEXT);
    await login(server, 'admin');
  });
});
