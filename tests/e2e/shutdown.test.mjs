// A server told to stop (SIGTERM, SIGINT) refuses new connections at once,
// lets the requests under way finish up to its deadline, closes the pages'
// sockets with 1001 "going away" and exits with status 0.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { db, portAccepts as accepts, waitFor } from './lib/server.mjs';
import { startFakeResponses } from './lib/fake_responses.mjs';
import { addAgent, openAgent, newVisitor, visitorSays, startChatServer } from './lib/chat.mjs';

const KEY = 'sk-e2e-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';

// The code and reason of the close that ends the peer's socket.
const closeOf = (peer) => new Promise((resolve) => peer.ws.once('close', (code, reason) =>
  resolve({ code, reason: reason.toString() })));

describe('stopping a server', () => {
  let fake;
  before(async () => { fake = await startFakeResponses(); });
  after(async () => { await fake?.close(); });

  const chatServer = (env = {}) => startChatServer({
    env: { TARVO_AI_BASE_URL: `${fake.url}/v1/`, TARVO_AI_API_KEYS: KEY, ...env },
  });
  // A visitor message whose AI answer takes `delayMs`: its request is under
  // way until then. Once the model has been asked: {answer}, which resolves
  // to {r} or {error}, and answered() telling whether it did.
  async function slowMessage(server, visitor, delayMs) {
    fake.reset();
    fake.setMode({ delay_ms: delayMs });
    let done = false;
    const answer = visitorSays(server, visitor, 'stopper', 'a question for the model')
      .then((r) => ({ r }), (error) => ({ error }))
      .finally(() => { done = true; });
    await waitFor(() => fake.requests().some((q) => q.path.endsWith('/responses')), { what: 'the model call' });
    return { answer, answered: () => done };
  }

  test('SIGTERM: refused at once, the AI answer under way is given and pushed, sockets get 1001, status 0',
    async () => {
      const server = await chatServer();
      const agent = await addAgent(server, 'stopper');
      const kefu = await openAgent(server, agent);
      const v = await newVisitor(server, 'stopper');
      const closes = [closeOf(kefu), closeOf(v.peer)];
      const { answer, answered } = await slowMessage(server, v, 1500);

      const signalled = Date.now();
      server.proc.kill('SIGTERM');
      await waitFor(async () => !(await accepts(server.port)), { timeoutMs: 1000, what: 'the main port to refuse' });
      assert.equal(await accepts(server.healthPort), false, 'the health port refuses too');
      assert.equal(answered(), false, 'refused while the answer is still under way');
      assert.equal(v.peer.isOpen(), true, 'the pages keep their sockets while requests finish');

      const { r, error } = await answer;
      assert.equal(error, undefined);
      assert.deepEqual(r.body, { code: 200, msg: 'ok' });
      assert.ok(Date.now() - signalled >= 1000, 'the answer came after the signal');
      const pushed = await v.peer.next('message', { timeoutMs: 3000 });
      assert.match(pushed.data.content, /^AI: /);

      for (const close of await Promise.all(closes)) assert.deepEqual(close, { code: 1001, reason: 'going away' });
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      assert.match(server.stderr(), /SIGTERM: stopping; new connections are refused, requests under way get up to 10 s/);
      assert.match(server.stderr(), /stopped after \d+ ms: 2 WebSocket connections closed with 1001 going away/);
      assert.doesNotMatch(server.stderr(), /cut/);
      // The request's line was written before the end.
      assert.match(server.stdout(), /\/2\/message/);
      const conn = await db(server.schema);
      const [rows] = await conn.execute('SELECT mes_type, content FROM message WHERE visitor_id = ? ORDER BY id', [v.id]);
      assert.deepEqual(rows.map((row) => row.mes_type), ['visitor', 'kefu']);
    });

  test('SIGINT with TARVO_SHUTDOWN_SECONDS=1: a request longer than that is cut, the exit is still 0', async () => {
    const server = await chatServer({ TARVO_SHUTDOWN_SECONDS: '1' });
    const agent = await addAgent(server, 'stopper');
    const kefu = await openAgent(server, agent);
    const v = await newVisitor(server, 'stopper');
    const { answer } = await slowMessage(server, v, 8000);

    const signalled = Date.now();
    server.proc.kill('SIGINT');
    assert.deepEqual(await server.exited, { code: 0, signal: null });
    const took = Date.now() - signalled;
    assert.ok(took >= 900 && took < 4000, `ended ${took} ms after the signal`);
    const { error } = await answer;
    assert.ok(error, 'the request was cut');
    assert.match(server.stderr(), /SIGINT: stopping;[^\n]*up to 1 s/);
    assert.match(server.stderr(), /requests still under way after 1 s, cut: 1/);
    assert.equal(await kefu.closed, 1001);
  });
});
