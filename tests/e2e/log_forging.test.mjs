// Outside text with control bytes (a visitor id, a frame) cannot end a log
// line and forge another one, on standard error or output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib/server.mjs';
import { startChatServer, addAgent, newVisitor, visitorCredential } from './lib/chat.mjs';

test('a visitor id and a frame with line breaks stay inside their log lines', async () => {
  const server = await startChatServer();
  await addAgent(server, 'forgery');
  const forged = '2026/01/01 00:00:00 forged';
  // A visitor id that came from outside once (an older page, an import),
  // with its credential.
  const id = `v-1\n${forged}\r\x1b[2J`;
  const v = await newVisitor(server, 'forgery', { visitorId: id, token: visitorCredential(server, id) });
  assert.ok(v.id.includes('\n'), `the login kept the id as given: ${JSON.stringify(v.id)}`);
  // JSON allows a line break between its tokens. (Pings are only counted in
  // the log, so the frame is of another type.)
  v.peer.send(`{"type":"hello",\n"data":"${forged}"}`);
  v.peer.send('{"type":"ping","data":""}');
  await v.peer.next('pong');
  await v.peer.close();
  await waitFor(() => server.stderr().includes('read: visitor connection of v-1'), { what: 'the disconnect line' });

  const lines = (server.stderr() + server.stdout()).split('\n');
  assert.deepEqual(lines.filter((l) => l.startsWith(forged) || l.includes('\x1b')), []);
  const ended = lines.filter((l) => l.includes('read: visitor connection of v-1'));
  assert.deepEqual(ended.map((l) => l.replace(/^\S+ \S+ /, '')),
    [`read: visitor connection of v-1\\n${forged}\\r\\x1b[2J ended`]);
  assert.ok(lines.some((l) => l.endsWith(`客户端:{"type":"hello",\\n"data":"${forged}"}`)), server.stderr());
  await server.stop();
});
