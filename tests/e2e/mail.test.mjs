// Alert mails from the real binary to a real SMTP server (npm smtp-server,
// tests/e2e/lib/smtp_peer.mjs): a visitor's message while the agent is not
// connected goes out over STARTTLS with AUTH PLAIN; a certificate that the
// server does not trust stops the mail before the password is sent.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startServer, db, waitFor, logsWritten } from './lib/server.mjs';
import { call, login } from './lib/api.mjs';
import { visitorCredential } from './lib/chat.mjs';
import { startPeer, PEER_PASSWORD } from './lib/smtp.mjs';

const ALERTS = 'alerts@example.com';

const decodeSubject = (data) => {
  const m = data.match(/^Subject: =\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=\r$/m);
  return m && Buffer.from(m[1], 'base64').toString('utf8');
};

async function openVisitor(server, conn, visitorId, name) {
  await conn.query(
    'INSERT INTO visitor (created_at, updated_at, name, avator, source_ip, to_id, visitor_id, status, refer, city, client_ip, extra)' +
    " VALUES (NOW(), NOW(), ?, '/static/images/2.png', '127.0.0.1', 'admin', ?, 0, 'https://example.com/', 'local address', '127.0.0.1', '')",
    [name, visitorId]);
  const credential = encodeURIComponent(visitorCredential(server, visitorId));
  const ws = new WebSocket(`${server.url.replace('http', 'ws')}/ws_visitor?visitor_id=${encodeURIComponent(visitorId)}&visitor_token=${credential}`);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return ws;
}

const visitorSays = (server, visitorId, content) => call(server, 'POST', '/2/message',
  { form: { from_id: visitorId, to_id: 'admin', content, type: 'visitor' }, visitorToken: visitorCredential(server, visitorId) });

async function setMailSettings(server, admin, port) {
  for (const [key, value] of [['NoticeEmailSmtp', `localhost:${port}`], ['NoticeEmailAddress', ALERTS],
    ['NoticeEmailPassword', PEER_PASSWORD]]) {
    const r = await call(server, 'POST', '/config', { token: admin, form: { key, value } });
    assert.equal(r.body?.code, 200, r.text);
  }
}

describe('mail alerts', () => {
  let peer;
  before(async () => { peer = await startPeer(); });
  after(async () => { await peer?.stop(); });

  test('a message while the agent is away: STARTTLS, AUTH PLAIN, escaped body, plain subject', async () => {
    const server = await startServer({ env: { TARVO_SMTP_CA_FILE: peer.ca } });
    const conn = await db(server.schema);
    const admin = await login(server, 'admin');
    await setMailSettings(server, admin, peer.port);

    const name = 'Bob <i>';
    const content = 'hi <b>there</b> & "bye"';
    const ws = await openVisitor(server, conn, 'visitor-mail-1', name);
    const r = await visitorSays(server, 'visitor-mail-1', content);
    assert.equal(r.text, '{"code":200,"msg":"ok"}');

    const auth = await peer.next('the log-in');
    assert.deepEqual(auth, { event: 'auth', method: 'PLAIN', username: ALERTS, password: PEER_PASSWORD, secure: true });
    const mail = await peer.next('the mail');
    assert.equal(mail.from, ALERTS);
    assert.deepEqual(mail.to, [ALERTS]);
    assert.equal(mail.secure, true);
    const data = mail.data;
    assert.equal(decodeSubject(data), `[通知]${content}|${name}`);
    assert.equal(data.split('\r\n\r\n')[1], 'hi &lt;b&gt;there&lt;/b&gt; &amp; &#34;bye&#34;\r\n');
    assert.match(data, /^From: alerts@example\.com\r\nTo: alerts@example\.com\r\nSubject: /);
    await logsWritten(server);
    assert.doesNotMatch(server.stdout() + server.stderr(), new RegExp(PEER_PASSWORD));

    ws.close();
    await conn.end();
    await server.stop();
  });

  test('a certificate the server does not trust: no log-in, the reason in the process log', async () => {
    // No TARVO_SMTP_CA_FILE: the system's authorities know nothing of the peer's.
    const server = await startServer();
    const conn = await db(server.schema);
    const admin = await login(server, 'admin');
    await setMailSettings(server, admin, peer.port);

    const ws = await openVisitor(server, conn, 'visitor-mail-2', 'Ann');
    assert.equal((await visitorSays(server, 'visitor-mail-2', 'hello')).body?.code, 200);
    await waitFor(() => /smtp: certificate of localhost not trusted/.test(server.stderr()),
      { timeoutMs: 15000, what: 'the refusal in the process log' });
    assert.equal(peer.pending(), 0, 'the peer saw a log-in or a mail');
    await logsWritten(server);
    assert.doesNotMatch(server.stdout() + server.stderr(), new RegExp(PEER_PASSWORD));

    ws.close();
    await conn.end();
    await server.stop();
  });

  test('a burst of visitor logins brings one arrival mail, not one each', async () => {
    const server = await startServer({ env: { TARVO_SMTP_CA_FILE: peer.ca, TARVO_TRUSTED_PROXIES: '127.0.0.1' } });
    const admin = await login(server, 'admin');
    await setMailSettings(server, admin, peer.port);
    for (let i = 0; i < 20; i++) {
      const r = await fetch(`${server.url}/visitor_login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Forwarded-For': `10.77.0.${i + 1}` },
        body: new URLSearchParams({ to_id: 'admin', visitor_id: '', refer: 'r' }),
      });
      assert.equal((await r.json()).code, 200);
    }
    const mails = [];
    await waitFor(async () => {
      while (peer.pending()) {
        const e = await peer.next('an event');
        if (e.event === 'mail') mails.push(e);
      }
      return mails.length > 0;
    }, { timeoutMs: 15000, what: 'the first mail' });
    await new Promise((r) => setTimeout(r, 3000));
    while (peer.pending()) {
      const e = await peer.next('an event');
      if (e.event === 'mail') mails.push(e);
    }
    assert.equal(mails.length, 1, 'the others wait for the summary a minute later');
    await server.stop();
  });
});
