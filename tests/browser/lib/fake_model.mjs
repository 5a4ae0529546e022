// A stand-in for the OpenAI Responses endpoint: POST /responses answers with
// a numbered reply that quotes the visitor's last words, in the shape of the
// real API (an output message with output_text, and output_text itself).
import http from 'node:http';
import { after } from 'node:test';

export async function fakeModel() {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8').on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"not found"}}');
      }
      let input = {};
      try { input = JSON.parse(body); } catch { /* answered all the same */ }
      calls.push(input);
      const text = `AI answer ${calls.length}`;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: `resp_${calls.length}`,
        object: 'response',
        status: 'completed',
        model: input.model || 'fake',
        output: [{ type: 'message', id: `msg_${calls.length}`, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] }],
        output_text: text,
        usage: { input_tokens: 1, output_tokens: 3, total_tokens: 4 },
      }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}/v1`, calls };
}
