// A local stand-in for an OpenAI-compatible Responses endpoint that speaks
// the real wire format: complete answers (JSON), streamed answers
// (server-sent events, written in small pieces that split events) and the
// model listing. Every request is recorded for the tests to inspect.
//
// What it answers is chosen by the request's model name (unit tests name a
// scenario) or, for any other model, by the mode set through the control
// routes (end-to-end tests):
//   GET  /__requests          the recorded requests, oldest first
//   POST /__reset             forget the requests, counters and mode
//   POST /__mode {json}       {fail: bool, delay_ms: n, reply_prefix: text,
//                              reply_text: text (the answer to everything),
//                              echo_key: bool (HTTP 200 with an error object
//                              that quotes the caller's key)}
//
// Run alone (`node fake_responses.mjs [port]`) it prints "listening PORT".
import http from 'node:http';
import { fileURLToPath } from 'node:url';

const BAD_KEY_PREFIX = 'bad-';

// An error object in an HTTP 200 answer, as some compatible endpoints send, quoting the key.
const keyError = (key) => ({ code: 'invalid_api_key', message: `Incorrect API key provided: ${key}` });

function lastUserText(input) {
  if (!Array.isArray(input)) return '';
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item?.role !== 'user') continue;
    if (typeof item.content === 'string') return item.content;
    if (Array.isArray(item.content)) {
      const t = item.content.find((c) => c && typeof c.text === 'string');
      if (t) return t.text;
    }
  }
  return '';
}

function completion(model, output) {
  return { id: `resp_${Math.random().toString(36).slice(2, 10)}`, object: 'response', model, output };
}

function messageItem(...texts) {
  return {
    type: 'message',
    role: 'assistant',
    content: texts.map((text) => ({ type: 'output_text', text, annotations: [] })),
  };
}

const reasoningItem = { type: 'reasoning', summary: [] };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startFakeResponses({ port = 0 } = {}) {
  const requests = [];
  const attempts = new Map();
  let mode = { fail: false, delay_ms: 0, reply_prefix: 'AI: ' };

  const sendJson = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  };

  // Writes the events in pieces of a few bytes with pauses, so that events
  // and lines arrive split across TCP writes.
  async function sse(res, events, { done = true } = {}) {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    let text = '';
    for (const ev of events) text += typeof ev === 'string' ? ev : `event: ${ev.type}\ndata: ${JSON.stringify(ev)}\n\n`;
    if (done) text += 'data: [DONE]\n\n';
    for (let i = 0; i < text.length;) {
      const n = 1 + Math.floor(Math.random() * 40);
      res.write(text.slice(i, i + n));
      i += n;
      await sleep(1);
    }
    res.end();
  }

  function streamEvents(answer, usage = 5) {
    const pieces = [answer.slice(0, 3), '', answer.slice(3)];
    return [
      { type: 'response.created', response: { id: 'resp_s', status: 'in_progress' } },
      ...pieces.map((delta) => ({ type: 'response.output_text.delta', item_id: 'msg_1', output_index: 0, content_index: 0, delta })),
      { type: 'response.completed', response: { id: 'resp_s', status: 'completed', usage: { output_tokens: usage } } },
    ];
  }

  async function responses(req, res, body, key) {
    const model = body.model ?? '';
    const text = lastUserText(body.input);
    const count = (attempts.get(`${model}|${text}`) ?? 0) + 1;
    attempts.set(`${model}|${text}`, count);
    const streamed = body.stream === true || (req.headers.accept ?? '').includes('text/event-stream');

    if (key.startsWith(BAD_KEY_PREFIX)) {
      return sendJson(res, 401, { error: { message: `Incorrect API key provided: ${key}.`, type: 'invalid_request_error', code: 'invalid_api_key' } });
    }
    if (streamed) return stream(res, model, text, count, key);

    const slow = /^slow-(\d+)$/.exec(model);
    if (slow) await sleep(Number(slow[1]));
    switch (model) {
      case 'multi-output':
        return sendJson(res, 200, completion(model, [reasoningItem, messageItem('first'), reasoningItem, messageItem('second', 'third')]));
      case 'no-output':
        return sendJson(res, 200, completion(model, [reasoningItem]));
      case 'error-member':
        return sendJson(res, 200, { ...completion(model, []), error: { code: 'server_error', message: 'The server had an error' } });
      case 'error-member-key':
        return sendJson(res, 200, { ...completion(model, []), error: keyError(key) });
      case 'retry-after':
        if (count === 1) return sendJson(res, 429, { error: { message: 'Rate limit reached' } }, { 'retry-after': '1' });
        break;
      case 'retry-after-ms':
        if (count === 1) return sendJson(res, 429, { error: { message: 'Rate limit reached' } }, { 'retry-after-ms': '50' });
        break;
      case '500-then-ok':
        if (count === 1) return sendJson(res, 500, { error: { message: 'try again' } });
        break;
      case 'always-500':
        return sendJson(res, 500, { error: { message: 'down' } }, { 'retry-after-ms': '10' });
      case 'no-retry-500':
        return sendJson(res, 500, { error: { message: 'do not retry' } }, { 'x-should-retry': 'false' });
      case 'retry-400':
        if (count === 1) return sendJson(res, 400, { error: { message: 'odd' } }, { 'x-should-retry': 'true', 'retry-after-ms': '10' });
        break;
      case 'bad-request':
        return sendJson(res, 400, { error: { message: `Invalid request from key ${key}` } });
      case 'drop':
        return req.socket.destroy();
      case 'drop-once':
        if (count === 1) return req.socket.destroy();
        break;
      default:
        if (!slow) {
          if (mode.delay_ms) await sleep(mode.delay_ms);
          if (mode.fail) return sendJson(res, 503, { error: { message: 'the model is away' } }, { 'x-should-retry': 'false' });
          if (mode.echo_key) return sendJson(res, 200, { ...completion(model, []), error: keyError(key) });
        }
    }
    const reply = mode.reply_text ?? `${mode.reply_prefix}${text}`;
    return sendJson(res, 200, completion(model, [reasoningItem, messageItem(reply)]));
  }

  async function stream(res, model, text, count, key) {
    const answer = `${mode.reply_prefix}${text}`;
    switch (model) {
      case 'stream-error-key':
        return sse(res, [{ type: 'response.error', error: keyError(key) }]);
      case 'stream-error':
        return sse(res, [streamEvents(answer)[1], { type: 'response.error', error: { code: 'server_error', message: 'stream broke' } }]);
      case 'stream-error-once':
        if (count === 1) return sse(res, [streamEvents(answer)[1], { type: 'response.error', error: { code: 'server_error', message: 'stream broke' } }]);
        return sse(res, streamEvents(answer));
      case 'stream-failed':
        return sse(res, [{ type: 'response.failed', response: { id: 'resp_f', status: 'failed', error: { code: 'x', message: 'inside' } } }]);
      case 'stream-junk':
        return sse(res, [
          ': keep-alive comment\n\n',
          'event: response.output_text.delta\n',
          `data:${JSON.stringify({ type: 'response.output_text.delta', delta: 'NOSPACE' })}\n\n`,
          'data: not json at all\n\n',
          ...streamEvents(answer),
        ]);
      case 'stream-no-final-newline':
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(`data: ${JSON.stringify({ type: 'response.output_text.delta', delta: 'one' })}\n`);
        return res.end(`data: ${JSON.stringify({ type: 'response.output_text.delta', delta: 'two' })}`);
      case 'stream-500':
        return sendJson(res, 500, { error: { message: 'stream down' } });
      default:
        return sse(res, streamEvents(answer, 7));
    }
  }

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/__requests') return sendJson(res, 200, requests);
      if (url.pathname === '/__reset') {
        requests.length = 0;
        attempts.clear();
        mode = { fail: false, delay_ms: 0, reply_prefix: 'AI: ' };
        return sendJson(res, 200, {});
      }
      if (url.pathname === '/__mode') {
        mode = { ...mode, ...JSON.parse(raw || '{}') };
        return sendJson(res, 200, mode);
      }
      const auth = req.headers.authorization ?? '';
      const key = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      requests.push({ method: req.method, path: url.pathname, authorization: auth, accept: req.headers.accept ?? '', body, raw, at: Date.now() });
      try {
        if (req.method === 'POST' && url.pathname.endsWith('/responses')) return await responses(req, res, body ?? {}, key);
        if (req.method === 'GET' && url.pathname.endsWith('/models')) {
          if (key.startsWith(BAD_KEY_PREFIX)) return sendJson(res, 401, { error: { message: 'Incorrect API key provided' } });
          return sendJson(res, 200, {
            object: 'list',
            data: [
              { id: 'gpt-5-mini', object: 'model', created: 1700000000, owned_by: 'openai' },
              { id: 'gpt-4o', object: 'model', created: 1700000001, owned_by: 'system' },
            ],
          });
        }
        sendJson(res, 404, { error: { message: `no route ${url.pathname}` } });
      } catch (e) {
        if (!res.headersSent) sendJson(res, 500, { error: { message: String(e) } });
      }
    });
  });
  server.keepAliveTimeout = 120000;
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const address = `http://127.0.0.1:${server.address().port}`;

  return {
    port: server.address().port,
    url: address,
    requests: () => requests.slice(),
    reset: () => { requests.length = 0; attempts.clear(); mode = { fail: false, delay_ms: 0, reply_prefix: 'AI: ' }; },
    setMode: (m) => { mode = { ...mode, ...m }; },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fake = await startFakeResponses({ port: Number(process.argv[2] ?? 0) });
  process.stdout.write(`listening ${fake.port}\n`);
  // Ends with its parent: a closed standard input means the test is gone.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
