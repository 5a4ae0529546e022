// The AI assistant against the real binary and MariaDB, with the fake
// Responses endpoint as the model: the first three messages on a connection
// are answered by the model, the fourth gets the hand-off text and reaches the
// agent; a failing model lets every message through.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startServer, db, waitFor, logsWritten } from './lib/server.mjs';
import { login, newAgent } from './lib/api.mjs';
import { visitorCredential } from './lib/chat.mjs';
import { startFakeResponses } from './lib/fake_responses.mjs';

const KEY = 'sk-e2e-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH';
const HAND_OFF = 'ai次数用完将进入人工坐席。。。';

// A WebSocket that keeps every frame it receives.
function socket(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const frames = [];
    ws.on('message', (d) => { try { frames.push(JSON.parse(String(d))); } catch { /* not JSON */ } });
    ws.once('open', () => resolve({
      ws,
      frames,
      messages: () => frames.filter((f) => f.type === 'message').map((f) => f.data.content),
      close: () => new Promise((r) => { ws.once('close', r); ws.close(); }),
    }));
    ws.once('error', reject);
  });
}

let ipCounter = 0;

describe('AI answers', () => {
  let fake;
  let server;
  let conn;
  let adminToken;
  let agentSocket;

  before(async () => {
    fake = await startFakeResponses();
    // Each post comes from an address of its own (through the trusted proxy),
    // so the per-address send limit does not slow the tests down.
    server = await startServer({
      env: { TARVO_AI_BASE_URL: `${fake.url}/v1/`, TARVO_AI_API_KEYS: KEY, TARVO_TRUSTED_PROXIES: '127.0.0.1' },
    });
    conn = await db(server.schema);
    adminToken = await login(server, 'admin');
    agentSocket = await socket(`${server.url.replace('http', 'ws')}/ws_kefu?quorel-token=${adminToken}`);
  });
  after(async () => {
    await agentSocket?.close();
    await fake?.close();
  });

  const addVisitor = async (id, kefu = 'admin') => {
    await conn.query(
      "INSERT INTO visitor (created_at, updated_at, name, avator, to_id, visitor_id, status) VALUES (NOW(), NOW(), ?, '/static/images/1.png', ?, ?, 0)",
      [`guest ${id}`, kefu, id]);
  };
  const openVisitor = (id) => socket(`${server.url.replace('http', 'ws')}/ws_visitor?visitor_id=${id}&visitor_token=${visitorCredential(server, id)}`);
  const post = async (from, content, to = 'admin') => {
    ipCounter += 1;
    const res = await fetch(`${server.url}/2/message`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Forwarded-For': `10.8.${ipCounter >> 8}.${ipCounter & 255}`,
        'X-Visitor-Token': visitorCredential(server, from) },
      body: new URLSearchParams({ from_id: from, to_id: to, content, type: 'visitor' }),
    });
    return { status: res.status, body: await res.json() };
  };
  const stored = async (visitorId) => {
    const [rows] = await conn.query('SELECT mes_type, content FROM message WHERE visitor_id = ? ORDER BY id', [visitorId]);
    return rows.map((r) => `${r.mes_type}:${r.content}`);
  };
  const modelCalls = () => fake.requests().filter((r) => r.path === '/v1/responses');
  const inputOf = (call) => call.body.input.map((i) => `${i.role}:${i.content}`);

  test('three AI answers, the hand-off, then the agent; a reconnect starts again', async () => {
    fake.reset();
    await addVisitor('v-road');
    let visitor = await openVisitor('v-road');
    const agentBefore = agentSocket.messages().length;

    for (const [i, text] of ['hello', 'price?', 'colours?'].entries()) {
      assert.deepEqual(await post('v-road', text), { status: 200, body: { code: 200, msg: 'ok' } });
      await waitFor(() => visitor.messages().length === i + 1, { what: `AI answer ${i + 1}` });
      assert.equal(visitor.messages()[i], `AI: ${text}`);
    }
    assert.equal(agentSocket.messages().length, agentBefore, 'the agent gets nothing live while the AI answers');

    await post('v-road', 'a human please');
    await waitFor(() => visitor.messages().length === 4, { what: 'hand-off text' });
    assert.equal(visitor.messages()[3], HAND_OFF);
    await waitFor(() => agentSocket.messages().includes('a human please'), { what: 'the agent gets the message' });
    await post('v-road', 'still there?');
    await waitFor(() => agentSocket.messages().includes('still there?'), { what: 'later messages reach the agent' });
    assert.equal(visitor.messages().length, 4, 'one hand-off only');

    assert.deepEqual(await stored('v-road'), [
      'visitor:hello', 'kefu:AI: hello', 'visitor:price?', 'kefu:AI: price?', 'visitor:colours?', 'kefu:AI: colours?',
      'visitor:a human please', `kefu:${HAND_OFF}`, 'visitor:still there?',
    ]);

    // What the model saw: the default prompt, then the window oldest first
    // without the stored copy of the new message, then the new message.
    const calls = modelCalls();
    assert.equal(calls.length, 3);
    for (const c of calls) {
      assert.equal(c.authorization, `Bearer ${KEY}`);
      assert.equal(c.body.model, 'gpt-5-mini');
      const prompt = c.body.input[0];
      assert.equal(prompt.role, 'system');
      assert.ok(prompt.content.startsWith('You are an AI customer support assistant.\n'));
      assert.equal(Buffer.byteLength(prompt.content), 1493);
    }
    assert.deepEqual(inputOf(calls[0]).slice(1), ['user:hello']);
    assert.deepEqual(inputOf(calls[2]).slice(1),
      ['user:hello', 'assistant:AI: hello', 'user:price?', 'assistant:AI: price?', 'user:colours?']);

    // A new connection has three AI answers again.
    await visitor.close();
    visitor = await openVisitor('v-road');
    await post('v-road', 'back again');
    await waitFor(() => visitor.messages().length === 1, { what: 'AI answer after reconnect' });
    assert.equal(visitor.messages()[0], 'AI: back again');
    assert.equal(modelCalls().length, 4);
    await visitor.close();
  });

  test('five messages posted at once: three AI answers and exactly one hand-off', async () => {
    fake.reset();
    // Every model call is still out when the last message arrives.
    fake.setMode({ delay_ms: 500 });
    await addVisitor('v-burst');
    const visitor = await openVisitor('v-burst');
    const agentBefore = agentSocket.messages().length;
    const texts = ['b1', 'b2', 'b3', 'b4', 'b5'];
    const answers = await Promise.all(texts.map((t) => post('v-burst', t)));
    assert.deepEqual(answers.map((a) => a.body.code), [200, 200, 200, 200, 200]);
    await waitFor(() => visitor.messages().length >= 4, { what: 'three answers and the hand-off' });
    await waitFor(() => agentSocket.messages().length - agentBefore >= 2, { what: `two messages at the agent (visitor: ${JSON.stringify(visitor.messages())}, agent: ${JSON.stringify(agentSocket.messages().slice(agentBefore))})` });
    await new Promise((r) => setTimeout(r, 300));
    const got = visitor.messages();
    assert.equal(got.filter((m) => m === HAND_OFF).length, 1, JSON.stringify(got));
    assert.equal(got.filter((m) => m.startsWith('AI: ')).length, 3, JSON.stringify(got));
    assert.equal(modelCalls().length, 3);
    assert.equal(agentSocket.messages().length - agentBefore, 2);
    const rows = await stored('v-burst');
    assert.equal(rows.filter((r) => r === `kefu:${HAND_OFF}`).length, 1);
    assert.equal(rows.filter((r) => r.startsWith('kefu:AI: ')).length, 3);
    await visitor.close();
  });

  test('the window holds six stored messages and leaves out repeats and other types', async () => {
    fake.reset();
    await addVisitor('v-window');
    for (const [type, content] of [['visitor', 'old 1'], ['kefu', 'old answer'], ['visitor', 'same'], ['note', 'internal'],
      ['kefu', 'answer to same'], ['visitor', 'old 2']]) {
      await conn.query("INSERT INTO message (created_at, kefu_id, visitor_id, content, mes_type, status) VALUES (NOW(), 'admin', 'v-window', ?, ?, 'read')",
        [content, type]);
    }
    const visitor = await openVisitor('v-window');
    await post('v-window', 'same');
    await waitFor(() => visitor.messages().length === 1, { what: 'AI answer' });
    const [call] = modelCalls();
    // Six newest: old answer, same, internal, answer to same, old 2, same(new).
    assert.deepEqual(inputOf(call).slice(1), ['assistant:old answer', 'assistant:answer to same', 'user:old 2', 'user:same']);
    await visitor.close();
  });

  test('the agent\'s prompt, the "admin" fallback and the knowledge text', async () => {
    const agent = await newAgent(server, adminToken, 'shopkeeper');
    assert.ok(agent.token);
    await addVisitor('v-prompt', 'shopkeeper');
    const visitor = await openVisitor('v-prompt');
    const ask = async (text) => {
      fake.reset();
      const before = visitor.messages().length;
      await post('v-prompt', text, 'shopkeeper');
      await waitFor(() => visitor.messages().length === before + 1, { what: `answer to ${text}` });
      return modelCalls()[0].body.input.filter((i) => i.role === 'system').map((i) => i.content);
    };
    const setting = (owner, key, value) => conn.query(
      'INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES (?, ?, ?, ?)', [key, key, value, owner]);

    await setting('admin', 'AIPrompt', 'You answer for the whole shop.');
    assert.deepEqual(await ask('q1'), ['You answer for the whole shop.']);

    await setting('shopkeeper', 'AIPrompt', 'You answer for the bakery.');
    await setting('shopkeeper', 'FrequentlyAskedQuestions', 'We open at 7. Bread is 3 <euro> & 50% off.');
    const [prompt, knowledge] = await ask('q2');
    assert.equal(prompt, 'You answer for the bakery.');
    assert.ok(knowledge.startsWith('\nThe following content is the official customer support knowledge base.\n'));
    assert.ok(knowledge.endsWith('\nCustomer Support Knowledge:\nWe open at 7. Bread is 3 <euro> & 50% off.'));
    assert.equal(Buffer.byteLength(knowledge), 860 - 2 + Buffer.byteLength('We open at 7. Bread is 3 <euro> & 50% off.'));
    await visitor.close();
  });

  test('pictures and files reach the model in words, never as upload paths', async () => {
    fake.reset();
    await addVisitor('v-upload');
    const picture = '/static/upload/2025March/0123456789abcdef0123456789abcdef.jpg';
    const pdf = '/static/upload/2025March/fedcba9876543210fedcba9876543210.pdf';
    await conn.query("INSERT INTO message (created_at, kefu_id, visitor_id, content, mes_type, status) VALUES (NOW(), 'admin', 'v-upload', ?, 'kefu', 'read')",
      [`img[${picture}]`]);
    const visitor = await openVisitor('v-upload');
    await post('v-upload', `img[${picture}]`);
    await waitFor(() => visitor.messages().length === 1, { what: 'AI answer to a picture' });
    await post('v-upload', `file[${pdf}|invoice 7.pdf]`);
    await waitFor(() => visitor.messages().length === 2, { what: 'AI answer to a file' });

    const calls = modelCalls();
    assert.equal(calls.length, 2);
    assert.deepEqual(inputOf(calls[0]).slice(1),
      ['assistant:[The agent sent a picture.]', 'user:[The visitor sent a picture. You cannot see it.]']);
    assert.deepEqual(inputOf(calls[1]).slice(1), [
      'assistant:[The agent sent a picture.]',
      'user:[The visitor sent a picture. You cannot see it.]',
      'assistant:AI: [The visitor sent a picture. You cannot see it.]',
      'user:[The visitor sent a file named "invoice 7.pdf". You cannot open it.]',
    ]);
    for (const c of calls) assert.ok(!c.raw.includes('static/upload'), c.raw);
    assert.deepEqual((await stored('v-upload')).filter((m) => m.startsWith('visitor:')),
      [`visitor:img[${picture}]`, `visitor:file[${pdf}|invoice 7.pdf]`], 'what is stored stays as sent');
    await visitor.close();
  });

  test('a failing model lets every message through to the agent without a hand-off', async () => {
    fake.reset();
    fake.setMode({ fail: true });
    try {
      await addVisitor('v-fail');
      const visitor = await openVisitor('v-fail');
      const texts = ['f1', 'f2', 'f3', 'f4', 'f5'];
      for (const text of texts) {
        assert.deepEqual((await post('v-fail', text)).body, { code: 200, msg: 'ok' });
        await waitFor(() => agentSocket.messages().includes(text), { what: `${text} at the agent` });
      }
      assert.deepEqual(await stored('v-fail'), texts.map((t) => `visitor:${t}`));
      assert.deepEqual(visitor.messages(), [], 'no AI answer and no hand-off');
      assert.equal(modelCalls().length, texts.length, 'each message asks the model once (no retry of a 503 the server says not to retry)');
      await visitor.close();
    } finally {
      fake.setMode({ fail: false });
    }
  });

  test('an error object quoting the key in an HTTP 200 answer lets the message through, and the key stays out of the logs', async () => {
    fake.reset();
    fake.setMode({ echo_key: true });
    try {
      await addVisitor('v-echo');
      const visitor = await openVisitor('v-echo');
      assert.deepEqual((await post('v-echo', 'e1')).body, { code: 200, msg: 'ok' });
      await waitFor(() => agentSocket.messages().includes('e1'), { what: 'e1 at the agent' });
      await waitFor(() => server.stdout().includes('Incorrect API key provided: ***'), { what: 'the error line' });
      assert.ok(!server.stdout().includes(KEY) && !server.stderr().includes(KEY));
      await visitor.close();
    } finally {
      fake.setMode({ echo_key: false });
    }
  });

  test('the API key never shows in the logs', async () => {
    await waitFor(() => server.stdout().includes('open ai result:'), { what: 'an AI log line' });
    await logsWritten(server);
    assert.ok(!server.stdout().includes(KEY));
    assert.ok(!server.stderr().includes(KEY));
    assert.ok(!server.stderr().includes('AI answers are off'));
  });
});

describe('without an API key', () => {
  test('no model call: messages go straight to the agent, and the start says so once', async () => {
    const fake = await startFakeResponses();
    try {
      const server = await startServer({ env: { TARVO_AI_BASE_URL: `${fake.url}/v1`, TARVO_AI_API_KEYS: '' } });
      const conn = await db(server.schema);
      const token = await login(server, 'admin');
      const agent = await socket(`${server.url.replace('http', 'ws')}/ws_kefu?quorel-token=${token}`);
      await conn.query("INSERT INTO visitor (created_at, updated_at, name, to_id, visitor_id) VALUES (NOW(), NOW(), 'g', 'admin', 'v-off')");
      const visitor = await socket(`${server.url.replace('http', 'ws')}/ws_visitor?visitor_id=v-off&visitor_token=${visitorCredential(server, 'v-off')}`);
      const res = await fetch(`${server.url}/2/message`, {
        method: 'POST',
        body: new URLSearchParams({ from_id: 'v-off', to_id: 'admin', content: 'anyone?', type: 'visitor', visitor_token: visitorCredential(server, 'v-off') }),
      });
      assert.deepEqual(await res.json(), { code: 200, msg: 'ok' });
      await waitFor(() => agent.messages().includes('anyone?'), { what: 'the message at the agent' });
      assert.deepEqual(visitor.messages(), []);
      assert.deepEqual(fake.requests(), []);
      await logsWritten(server);
      assert.equal(server.stderr().split('AI answers are off').length - 1, 1, server.stderr());
      await visitor.close();
      await agent.close();
    } finally {
      await fake.close();
    }
  });
});
