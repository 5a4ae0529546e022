// Bytes of log per chat message with default settings: a visitor message
// (POST /2/message, pushed to the connected agent) and an agent's answer
// (POST /kefu/message, pushed to the visitor), by log: standard output (the
// statement log, the request line, the structured log), standard error (the
// plain process log) and the day's request log under logs/.
//   node bench/log_volume.mjs [messages]     (database from scripts/db)
import fs from 'node:fs';
import path from 'node:path';
import { startChatServer, addAgent, openAgent, newVisitor, visitorSaysOk, agentSaysOk, sleep } from '../tests/e2e/lib/chat.mjs';

const n = Number(process.argv[2] ?? 200);
const server = await startChatServer();
const agent = await addAgent(server, 'volume');
const kefu = await openAgent(server, agent);
const v = await newVisitor(server, 'volume');

const dailyBytes = () => fs.readdirSync(path.join(server.dir, 'logs'))
  .reduce((sum, f) => sum + fs.statSync(path.join(server.dir, 'logs', f)).size, 0);
const snapshot = async () => {
  await sleep(500);  // the writer's queue is written
  return { stdout: Buffer.byteLength(server.stdout()), stderr: Buffer.byteLength(server.stderr()), daily: dailyBytes() };
};
const per = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, Math.round((b[k] - a[k]) / n)]));

const before = await snapshot();
for (let i = 0; i < n; i++) {
  await visitorSaysOk(server, v, 'volume', `visitor message ${i}`);
  await kefu.next('message');
}
const afterVisitor = await snapshot();
for (let i = 0; i < n; i++) {
  await agentSaysOk(server, agent, v.id, `agent answer ${i}`);
  await v.peer.next('message');
}
const afterAgent = await snapshot();

const show = (what, bytes) => {
  const total = bytes.stdout + bytes.stderr + bytes.daily;
  console.log(`${what}: ${total} bytes (standard output ${bytes.stdout}, standard error ${bytes.stderr}, request log ${bytes.daily})`);
};
show('visitor message', per(before, afterVisitor));
show('agent answer', per(afterVisitor, afterAgent));
await Promise.all([kefu.close(), v.peer.close()]);
await server.stop();
process.exit(0);
