import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startServerIn, adminSql, dbEnv, db } from './lib/server.mjs';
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

  test('an import file with separators at its end, a failing statement, and two installers at once', async () => {
    const sql = 'CREATE TABLE t (id int)|this is no SQL|INSERT INTO t VALUES (1)|INSERT INTO t VALUES (2)|';
    const server = await startServer({ install: false, files: { 'config/tarvo.sql': sql } });
    const form = {
      server: env.TARVO_DB_HOST, port: env.TARVO_DB_PORT, database: server.schema,
      username: env.TARVO_DB_USER, password: env.TARVO_DB_PASSWORD,
    };
    const answers = await Promise.all([install(server, form), install(server, form)]);
    assert.deepEqual(answers.map((r) => r.body.msg).sort(), ['安装成功', '系统已经安装过了']);

    const conn = await db(server.schema);
    const [rows] = await conn.query('SELECT id FROM t ORDER BY id');
    assert.deepEqual(rows.map((r) => r.id), [1, 2]);
    assert.match(server.stderr(), /this is no SQL .*\t failed!/);
    assert.match(server.stderr(), /INSERT INTO t VALUES \(2\) \t success!/);
  });

  test('without the import file the system is still marked installed', async () => {
    const server = await startServer({ install: false });
    const get = await call(server, 'GET', '/install');
    assert.equal(get.status, 404, 'only POST reaches the installer');
    // The running server needs no file of config/ any more.
    fs.rmSync(path.join(server.dir, 'config'), { recursive: true });
    const r = await install(server, {
      server: env.TARVO_DB_HOST, port: env.TARVO_DB_PORT, database: server.schema,
      username: env.TARVO_DB_USER, password: env.TARVO_DB_PASSWORD,
    });
    assert.equal(r.text, '{"code":200,"msg":"config/mysql.json 数据库配置文件或者数据库文件tarvo.sql不存在"}');
    assert.equal(read(server.dir, 'install.lock'), LOCK_TEXT);
    assert.equal(mode(path.join(server.dir, 'config')), 0o700);
    assert.equal(mode(path.join(server.dir, 'config/mysql.json')), 0o600);
  });
});
