// The main port at the server's open-file limit: a crowd of connections that
// never send a request does not keep a new client out, and the health port
// still answers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The helpers start whatever TARVO_BIN names: here the binary under a small
// open-file limit, so that a thousand connections reach it.
const LIMIT = 600;
const real = path.resolve(process.env.TARVO_BIN || new URL('../../build/tarvo', import.meta.url).pathname);
const wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-nofile-'));
fs.writeFileSync(path.join(wrapperDir, 'tarvo'),
  `#!/bin/sh\nexec prlimit --nofile=${LIMIT}:${LIMIT} -- '${real}' "$@"\n`, { mode: 0o755 });
process.env.TARVO_BIN = path.join(wrapperDir, 'tarvo');
const { startServer, healthOk, waitFor } = await import('./lib/server.mjs');

// A connection from `from` that sends nothing: {socket, connected, closed}.
function silentConnection(port, from) {
  const c = { closed: false };
  c.socket = net.connect({ port, host: '127.0.0.1', localAddress: from });
  c.connected = new Promise((resolve) => {
    c.socket.once('connect', resolve);
    c.socket.once('error', resolve);
  });
  c.socket.on('error', () => {});
  c.socket.on('close', () => { c.closed = true; });
  return c;
}

describe('a main port at the open-file limit', () => {
  let server;
  const held = [];
  before(async () => {
    server = await startServer();
  });
  after(() => {
    for (const c of held) c.socket.destroy();
    fs.rmSync(wrapperDir, { recursive: true, force: true });
  });

  test('the oldest connections that never sent a request make room for a new client', async () => {
    // Fewer from each address than its cap of connections without a request.
    for (let a = 1; a <= 4; a++) {
      for (let i = 0; i < 250; i++) held.push(silentConnection(server.port, `127.0.3.${a}`));
    }
    await Promise.all(held.map((c) => c.connected));
    await waitFor(() => held.some((c) => c.closed), { what: 'the server to close a waiting connection' });
    // The first ones went: they waited longest.
    assert.ok(held[0].closed, 'the oldest connection is still open');
    assert.ok(!held.at(-1).closed, 'the newest connection was closed');

    const answer = await fetch(`${server.url}/notice?kefu_id=nobody`);
    assert.equal(answer.status, 200);
    assert.equal((await answer.json()).code, 400);
    assert.ok(await healthOk(server.healthUrl));
  });
});
