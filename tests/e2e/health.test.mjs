import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startServer, workdir, runTarvo, freePort } from './lib/server.mjs';

describe('health listener', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('answers 200 "ok" to any method and path', async () => {
    const cases = [
      ['GET', '/'],
      ['GET', '/login'],
      ['GET', '/static/does-not-exist.css'],
      ['POST', '/2/message', 'type=visitor&content=hi'],
      ['PUT', '/a/b/c?x=1&y=2'],
      ['DELETE', '/kefu'],
      ['PATCH', '/%2e%2e/%2e%2e/etc/passwd'],
      ['OPTIONS', '/'],
      ['PROPFIND', '/anything'],
    ];
    for (const [method, p, body] of cases) {
      const res = await fetch(server.healthUrl + p, { method, body, headers: { Origin: 'http://example.test' } });
      assert.equal(res.status, 200, `${method} ${p}`);
      assert.equal(await res.text(), 'ok', `${method} ${p}`);
      // None of the main engine's steps run here.
      assert.equal(res.headers.get('access-control-allow-origin'), null, `${method} ${p}`);
    }
    const head = await fetch(server.healthUrl + '/x', { method: 'HEAD' });
    assert.equal(head.status, 200);
  });

  test('tarvo.sock holds the parent id and the server id', () => {
    const text = fs.readFileSync(path.join(server.dir, 'tarvo.sock'), 'utf8');
    assert.equal(text, `${process.pid},${server.proc.pid}`);
  });
});

test('a health port that is taken ends the server with "health server failed", status 1', async () => {
  const blocker = net.createServer((s) => s.destroy());
  await new Promise((r) => blocker.listen(0, '0.0.0.0', r));
  try {
    const { dir } = await workdir();
    const r = await runTarvo(['server', '-p', String(await freePort())], {
      cwd: dir,
      env: { TARVO_HEALTH_PORT: String(blocker.address().port) },
    });
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /health server failed: \S/);
  } finally {
    blocker.close();
  }
});
