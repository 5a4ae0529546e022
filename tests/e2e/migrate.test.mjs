// Schema migrations on a database that the plain import.sql made (what every
// installation before migrations has), on several nodes at once, and against
// a schema newer than the binary's migrations.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ROOT, workdir, adminSql, db, runTarvo, startServerIn, freePort, tarvoProcessesIn,
} from './lib/server.mjs';
import { call, login } from './lib/api.mjs';
import { md5 } from './lib/chat.mjs';

const IMPORT_SQL = fs.readFileSync(path.join(ROOT, 'import.sql'), 'utf8');
const SHIPPED = fs.readdirSync(path.join(ROOT, 'migrations')).filter((f) => f.endsWith('.sql')).sort();
const NEWEST = Number(SHIPPED.at(-1).split('_')[0]);
const SHIPPED_VERSIONS = SHIPPED.map((f) => Number(f.split('_')[0]));
// A migration numbered after every shipped one.
const NEXT = String(NEWEST + 1).padStart(4, '0');

// The rows of the tables and columns that `like` has: what migrations that
// add tables and columns must leave as it was.
const projected = (rows, like) => Object.fromEntries(Object.entries(like).map(([table, list]) => [table,
  (rows[table] ?? []).map((row, i) => Object.fromEntries(Object.keys(list[i] ?? row).map((k) => [k, row[k]])))]));

// A working directory whose schema holds version 1 and rows of every kind:
// accounts, settings, conversations (one message deleted), replies, a ban.
async function versionOneWithRows() {
  const wd = await workdir();
  await adminSql(IMPORT_SQL, wd.schema);
  await adminSql(`
    INSERT INTO user (id, created_at, updated_at, name, password, nickname, avator, role)
      VALUES (7, NOW(), NOW(), 'kefu7', '${md5('pw-kefu7')}', '客服七', '/static/images/4.jpg', 1);
    INSERT INTO user_role (user_id, role_id) VALUES (7, 1);
    INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES ('欢迎语', 'WelcomeMessage', '你好; welcome', 'kefu7');
    INSERT INTO visitor (created_at, updated_at, name, avator, source_ip, to_id, visitor_id, status, refer, city, client_ip, extra)
      VALUES (NOW(), NOW(), '访客a', '/a.png', '10.0.0.1', 'kefu7', 'va', 1, 'https://shop.example/', '上海', '10.0.0.1', ''),
             (NOW(), NOW(), '访客b', '/b.png', '10.0.0.2', 'kefu7', 'vb', 0, '', '', '10.0.0.2', NULL);
    INSERT INTO message (created_at, updated_at, deleted_at, kefu_id, visitor_id, content, mes_type, status) VALUES
      (NOW(), NOW(), NULL, 'kefu7', 'va', 'hello', 'visitor', 'unread'),
      (NOW(), NOW(), NULL, 'kefu7', 'va', 'anyone?', 'visitor', 'unread'),
      (NOW(), NOW(), NULL, 'kefu7', 'va', 'here', 'kefu', 'unread'),
      (NOW(), NOW(), NOW(), 'kefu7', 'va', 'deleted', 'visitor', 'unread'),
      (NOW(), NOW(), NULL, 'kefu7', 'vb', 'read already', 'visitor', 'read'),
      (NOW(), NOW(), NULL, 'kefu7', 'vb', '在吗', 'visitor', 'unread');
    INSERT INTO reply_group (group_name, user_id) VALUES ('常用', 'kefu7');
    INSERT INTO reply_item (content, group_id, user_id, item_name) VALUES ('稍等', '1', 'kefu7', 'wait');
    INSERT INTO ipblack (ip, create_at, kefu_id) VALUES ('10.9.9.9', NOW(), 'kefu7');
  `, wd.schema);
  return wd;
}

// Every row of every table but the migration table, and every table's definition.
async function snapshot(conn) {
  const rows = {};
  const tables = {};
  const [list] = await conn.query('SHOW TABLES');
  for (const r of list) {
    const t = Object.values(r)[0];
    tables[t] = (await conn.query(`SHOW CREATE TABLE \`${t}\``))[0][0]['Create Table'];
    if (t !== 'schema_migration') rows[t] = (await conn.query(`SELECT * FROM \`${t}\` ORDER BY 1`))[0];
  }
  return { rows, tables };
}

const recorded = async (conn) => (await conn.query(
  'SELECT version, name, checksum, applied_at FROM schema_migration ORDER BY version'))[0];

describe('schema migrations', () => {
  test('a database of version 1 with rows in it is migrated without losing a row, and a second run changes nothing', async () => {
    const wd = await versionOneWithRows();
    const conn = await db(wd.schema);
    const before = await snapshot(conn);
    assert.ok(before.rows.message.length === 6 && before.rows.user.length >= 2 && before.rows.config.length >= 1);

    const pending = await runTarvo(['migrate', '--status'], { cwd: wd.dir });
    assert.equal(pending.code, 0, pending.stderr);
    const lines = pending.stdout.trimEnd().split('\n');
    assert.equal(lines[0], `Schema version 1, ${SHIPPED.length} pending`);
    assert.match(lines[1], /^version +state +applied at +name$/);
    assert.match(lines[2], /^0001 +base +- +import\.sql$/);
    assert.match(lines[3], /^0002 +pending +- +message_unread_index$/);
    assert.equal(lines.length, 3 + SHIPPED.length);
    assert.deepEqual(await snapshot(conn), before, '--status changes nothing');

    const first = await runTarvo(['migrate'], { cwd: wd.dir });
    assert.equal(first.code, 0, first.stderr);
    assert.match(first.stderr, /Applied migration 0002 message_unread_index in \d+ ms/);
    const after = await snapshot(conn);
    assert.deepEqual(projected(after.rows, before.rows), before.rows, 'every row as it was');
    // The search copies every message and visitor that was there.
    assert.deepEqual(after.rows.search_doc.map((r) => [r.kind, r.body]).sort(), [
      ...before.rows.message.map((m) => [1, m.content]),
      ...before.rows.visitor.map((v) => [2, `${v.name} ${v.visitor_id}`]),
    ].sort());
    assert.match(after.tables.message,
      /KEY `idx_message_kefu_unread` \(`kefu_id`,`status`,`mes_type`,`deleted_at`,`visitor_id`\)/);
    const applied = await recorded(conn);
    assert.deepEqual(applied.map((r) => [r.version, r.name]), SHIPPED.map((f) => [Number(f.split('_')[0]), f.slice(5, -4)]));
    assert.match(applied[0].checksum, /^[0-9a-f]{64}$/);

    const second = await runTarvo(['migrate'], { cwd: wd.dir });
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stderr, new RegExp(`Schema version ${NEWEST}: nothing to apply`));
    assert.doesNotMatch(second.stderr, /Applied/);
    assert.deepEqual(await snapshot(conn), after);
    assert.deepEqual(await recorded(conn), applied);

    const status = await runTarvo(['migrate', '--status'], { cwd: wd.dir });
    assert.equal(status.code, 0, status.stderr);
    assert.match(status.stdout, new RegExp(`^Schema version ${NEWEST}, 0 pending\n`));
    assert.match(status.stdout, /\n0002 +applied +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +message_unread_index\n/);

    // The queries of the server work on the migrated schema: the agent's
    // unread counts leave out its own, read and deleted messages.
    const server = await startServerIn(wd);
    const token = await login(server, 'kefu7', 'pw-kefu7');
    const counts = await call(server, 'GET', '/2/unread_counts', { token });
    assert.deepEqual(counts.body.result, { va: 2, vb: 1 });
    const settings = await call(server, 'GET', '/configs', { token });
    assert.ok(JSON.stringify(settings.body).includes('你好; welcome'), settings.text);
  });

  test('three nodes started at once on one database migrate it once, the others wait and then serve', async () => {
    // A slow step, so that the three starts surely overlap.
    const extra = `${String(NEWEST + 1).padStart(4, '0')}_slow_step.sql`;
    const files = { [`migrations/${extra}`]: 'DO SLEEP(2)' };
    const first = await workdir({ files });
    await adminSql(IMPORT_SQL, first.schema);
    const settings = fs.readFileSync(path.join(first.dir, 'config/mysql.json'));
    const others = await Promise.all([1, 2].map(() => workdir({ files: { ...files, 'config/mysql.json': settings } })));

    const servers = await Promise.all([first, ...others].map((wd) => startServerIn(wd)));
    const output = servers.map((s) => s.stderr());
    const applied = output.filter((o) => o.includes(`Applied migration ${extra.slice(0, 4)} slow_step`));
    assert.equal(applied.length, 1, output.join('\n----\n'));
    assert.ok(output.filter((o) => o.includes('Another process is migrating this database: waiting')).length >= 1,
      output.join('\n----\n'));
    const conn = await db(first.schema);
    assert.deepEqual((await recorded(conn)).map((r) => r.version),
      [...SHIPPED.map((f) => Number(f.split('_')[0])), NEWEST + 1]);
    for (const s of servers) await login(s, 'admin');
  });

  test('a schema with a migration the node does not have makes it refuse to start and to migrate', async () => {
    const wd = await workdir({ install: true });
    const conn = await db(wd.schema);
    await conn.query("INSERT INTO schema_migration VALUES (99, 'from_a_newer_release', REPEAT('a', 64), '2030-01-02 03:04:05')");

    const server = await runTarvo(['server', '-p', String(await freePort())], {
      cwd: wd.dir, env: { TARVO_HEALTH_PORT: String(await freePort()) }, timeoutMs: 15000,
    });
    assert.equal(server.code, 1);
    assert.match(server.stderr, new RegExp(
      'The database schema is newer than this tarvo: it has migration 0099 from_a_newer_release \\(applied 2030-01-02 03:04:05\\), and' +
      ` this tarvo knows migrations up to ${String(NEWEST).padStart(4, '0')} only`));
    assert.match(server.stderr, /The server does not start while the schema is not at the version of this tarvo/);
    // In daemon mode the refusal comes from the launcher, in the shell, before any supervisor.
    const daemon = await runTarvo(['server', '-d', '-p', String(await freePort())], {
      cwd: wd.dir, env: { TARVO_HEALTH_PORT: String(await freePort()) }, timeoutMs: 15000,
    });
    assert.equal(daemon.code, 1);
    assert.match(daemon.stderr, /newer than this tarvo/);
    assert.deepEqual(tarvoProcessesIn(wd.dir), []);

    const migrate = await runTarvo(['migrate'], { cwd: wd.dir });
    assert.equal(migrate.code, 1);
    assert.match(migrate.stderr, /newer than this tarvo/);
    const status = await runTarvo(['migrate', '--status'], { cwd: wd.dir });
    assert.equal(status.code, 1);
    assert.match(status.stdout, /\n0099 +unknown +2030-01-02 03:04:05 +from_a_newer_release\n/);
    assert.match(status.stderr, /newer than this tarvo/);

    // An applied migration whose file was edited is refused the same way.
    await conn.query('DELETE FROM schema_migration WHERE version = 99');
    fs.appendFileSync(path.join(wd.dir, 'migrations', SHIPPED[0]), '\n-- edited\n');
    const edited = await runTarvo(['migrate'], { cwd: wd.dir });
    assert.equal(edited.code, 1);
    assert.match(edited.stderr, /Migration 0002 message_unread_index changed after it was applied/);
  });

  test('tarvo install migrates after the import and writes its lock only when the migrations succeeded', async () => {
    const bad = { [`migrations/${NEXT}_broken.sql`]: 'ALTER TABLE nowhere ADD COLUMN x int' };
    const wd = await workdir({ files: bad });
    const failed = await runTarvo(['install'], { cwd: wd.dir });
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, new RegExp(`Migration ${NEXT} broken \\(migrations/${NEXT}_broken\\.sql\\): statement 1 of 1 failed: Error 1146`));
    assert.match(failed.stderr, /Database initialization failed - the schema migrations did not complete/);
    assert.ok(!fs.existsSync(path.join(wd.dir, 'install.lock')));

    fs.rmSync(path.join(wd.dir, `migrations/${NEXT}_broken.sql`));
    const ok = await runTarvo(['install'], { cwd: wd.dir });
    assert.equal(ok.code, 0, ok.stderr);
    assert.ok(fs.existsSync(path.join(wd.dir, 'install.lock')));
    const conn = await db(wd.schema);
    assert.deepEqual((await recorded(conn)).map((r) => r.version), SHIPPED_VERSIONS);

    // A reinstall replaces the tables of version 1 and so runs the migrations again.
    fs.rmSync(path.join(wd.dir, 'install.lock'));
    const again = await runTarvo(['install'], { cwd: wd.dir });
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /Applied migration 0002 message_unread_index/);
    assert.match((await snapshot(conn)).tables.message, /idx_message_kefu_unread/);
  });
});
