import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { dailyLog, rawRequest, startServer, waitFor } from './lib/server.mjs';

function requestWithHeaders(server, method, target, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${server.url}${target}`, { method, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('secrets stay out of the logs', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('an agent token behind a "#" in the request target is masked in the daily log', async () => {
    const token = 'eyJhbGciOiJIUzI1NiJ9.eyJrZWZ1X25hbWUiOiJhZG1pbiJ9.hash-marked-secret';
    const answer = await rawRequest(server.port,
      `GET /review-nowhere?a=1#&quorel-token=${token} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
    assert.match(answer, /^HTTP\/1\.1 404 /);
    const log = await waitFor(() => {
      const text = dailyLog(server);
      return text.includes('/review-nowhere') && text;
    }, { what: 'the request line in the daily log' });
    assert.match(log, /\| GET \| \/review-nowhere\?a=1#&quorel-token=\*\*\* \|/);
    assert.equal(log.includes('hash-marked-secret'), false);
  });

  test('an identity token inside a Referer that does not parse is masked in the structured log', async () => {
    const token = 'eyJhbGciOiJSUzI1NiJ9.eyJVc2Vybm8iOiJ1LTEifQ.referer-secret';
    const referer = `http://shop.example/%zz?page=2&Authorization=Bearer%20${token}`;
    // Only the visitor login looks for an identity token.
    assert.equal(await requestWithHeaders(server, 'POST', '/visitor_login', { Referer: referer }), 200);
    const line = await waitFor(() => server.stdout().split('\n').find((l) => l.includes('err invalid Referer')),
      { what: 'the identity error line' });
    assert.match(line, / error \S+\/auth_jwt\.cpp:\d+ \S+ parse claims failederr invalid Referer http:\/\/shop\.example\/%zz\?page=2&Authorization=\*\*\*$/);
    assert.equal(server.stdout().includes('referer-secret'), false);
  });
});
