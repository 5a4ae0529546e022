// POST /visitor_login: who the visitor is, its name, avatar and place, the row
// it leaves and the pushes the agent gets.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { db, logsWritten } from './lib/server.mjs';
import { startPeer, PEER_PASSWORD } from './lib/smtp.mjs';
import crypto from 'node:crypto';
import {
  startChatServer, addAgent, openAgent, openVisitor, visitorLogin, visitorSays, login, post, get, identityToken, PLACES,
  nextIp, sleep,
} from './lib/chat.mjs';

const ZWSP = '\u200b';
const UNKNOWN_REGION = `${ZWSP}${ZWSP}Unrecognized Region${ZWSP}${ZWSP}`;
// The chat page sends extra as unpadded base64.
const b64 = (value) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64')
  .replace(/=+$/, '');

describe('visitor login', () => {
  let server;
  let conn;
  let agent;
  before(async () => {
    server = await startChatServer();
    conn = await db(server.schema);
    agent = await addAgent(server, 'desk', { nickname: 'Desk' });
  });

  async function row(visitorId) {
    const [[r]] = await conn.execute('SELECT * FROM visitor WHERE visitor_id = ?', [visitorId]);
    return r;
  }

  test('name and place come from the client address', async () => {
    const cases = [
      [PLACES.local, 'local visitor', 'local address'],
      [PLACES.beijing, '中国北京北京', '中国北京北京'],
      [PLACES.unknown, 'visitor', UNKNOWN_REGION],
    ];
    for (const [ip, name, city] of cases) {
      const r = await visitorLogin(server, { to_id: 'desk', visitor_id: '', refer: 'https://a.example/' }, { ip });
      assert.equal(r.body.code, 200, ip);
      const id = r.body.result.visitor_id;
      assert.equal(r.body.result.name, name, ip);
      assert.equal(r.body.result.city, '', 'a new visitor is answered with an empty city');
      const stored = await row(id);
      assert.deepEqual([stored.name, stored.city, stored.client_ip, stored.source_ip, stored.status],
        [name, city, ip, ip, 1], ip);
    }
    assert.equal(Buffer.byteLength(UNKNOWN_REGION), 31);
  });

  test('required values: no refer, a nameless place, an unknown agent', async () => {
    // An agent of its own: the announcements of earlier logins, pushed in the
    // background after their answers, cannot reach it.
    const refusals = await addAgent(server, 'refusals');
    const cases = [
      [{ to_id: 'refusals', visitor_id: 'v-no-refer' }, PLACES.unknown, { code: 400, msg: 'error' }],
      [{ to_id: 'refusals', visitor_id: 'v-nameless', refer: 'r' }, PLACES.nameless, { code: 400, msg: 'error' }],
      [{ to_id: '', visitor_id: 'v-no-agent', refer: 'r' }, PLACES.unknown, { code: 400, msg: 'error' }],
      [{ to_id: 'nobody', visitor_id: 'v-bad-agent', refer: 'r' }, PLACES.unknown, { code: 400, msg: '客服不存在' }],
    ];
    const kefu = await openAgent(server, refusals);
    const rows = async () => (await conn.query('SELECT COUNT(*) AS n FROM visitor'))[0][0].n;
    for (const [form, ip, answer] of cases) {
      const before = await rows();
      const r = await visitorLogin(server, form, { ip });
      assert.deepEqual([r.status, r.body], [200, answer], JSON.stringify(form));
      assert.equal(await rows(), before, `nothing stored for ${form.visitor_id}`);
    }
    await sleep(300);
    assert.deepEqual(kefu.pushes, [], 'nothing pushed for a refused login');
    await kefu.close();
  });

  test('extra names the visitor and its avatar; a known visitor keeps its avatar', async () => {
    const extra = b64({ visitorName: 'Ann', visitorAvatar: '/static/images/ann.png', other: 1 });
    const first = await visitorLogin(server, { to_id: 'desk', visitor_id: '', refer: 'r1', extra }, { ip: nextIp() });
    const { visitor_id: id, visitor_token: credential } = first.body.result;
    assert.equal(first.body.result.name, 'Ann');
    assert.equal(first.body.result.avator, '/static/images/ann.png');
    assert.equal(first.body.result.id, 0);
    const stored = await row(id);
    assert.equal(stored.extra, extra, 'extra is stored as received, still encoded');

    // Member names match without regard to case; the stored avatar wins.
    const again = b64({ VISITORNAME: 'Anna', visitoravatar: '/static/images/other.png' });
    const ip = nextIp();
    const second = await visitorLogin(server, { to_id: 'desk', visitor_id: id, refer: 'r2', extra: again },
      { ip, visitorToken: credential });
    const r = second.body.result;
    assert.equal(r.id, stored.id, 'a known visitor is answered with its stored row');
    assert.equal(r.name, 'Anna');
    assert.equal(r.avator, '/static/images/ann.png');
    assert.equal(r.refer, 'r1', 'the other fields are the stored ones from before the update');
    assert.equal(r.client_ip, ip);
    const updated = await row(id);
    assert.deepEqual([updated.name, updated.avator, updated.refer, updated.extra, updated.client_ip],
      ['Anna', '/static/images/ann.png', 'r2', again, ip]);
  });

  test('extra encoded by a browser\'s btoa, padded or not, names the visitor', async () => {
    // {"visitorName":"Ann"} is 21 bytes; one or two spaces more need "==" or "=".
    const cases = [
      ['', '{"visitorName":"Ann"}'],
      ['==', '{ "visitorName":"Ann"}'],
      ['=', '{ "visitorName": "Ann"}'],
    ];
    for (const [padding, json] of cases) {
      const extra = btoa(json);
      assert.equal(extra.slice(extra.replace(/=+$/, '').length), padding, extra);
      const r = await visitorLogin(server, { to_id: 'desk', visitor_id: '', refer: 'r', extra }, { ip: PLACES.unknown });
      assert.equal(r.body.result.name, 'Ann', extra);
      assert.equal((await row(r.body.result.visitor_id)).extra, extra, 'stored as received');
    }
  });

  test('extra that is not such JSON changes nothing', async () => {
    const cases = [
      ['garbage', b64('not json')],
      ['array', b64(['visitorName', 'X'])],
      ['other-members', b64({ name: 'X', avatar: '/x.png' })],
      ['wrong-type', b64({ visitorName: 5 })],
      ['not-base64', '%%%'],
    ];
    for (const [id, extra] of cases) {
      const r = await visitorLogin(server, { to_id: 'desk', visitor_id: `extra-${id}`, refer: 'r', extra },
        { ip: PLACES.unknown });
      assert.equal(r.body.code, 200, id);
      assert.deepEqual([r.body.result.name, r.body.result.avator], ['visitor', '/static/images/2.png'], id);
    }
  });

  test('a mobile browser gets the mobile avatar', async () => {
    const ua = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148';
    const r = await visitorLogin(server, { to_id: 'desk', visitor_id: 'phone', refer: 'r' }, { ip: nextIp(), userAgent: ua });
    assert.equal(r.body.result.avator, '/static/images/1.png');
  });

  test('a login naming another agent announces the visitor there but keeps the stored agent', async () => {
    const other = await addAgent(server, 'other');
    const first = (await visitorLogin(server, { to_id: 'desk', visitor_id: '', refer: 'r' }, { ip: nextIp() })).body.result;
    const id = first.visitor_id;
    const kefu = await openAgent(server, other);
    const r = await visitorLogin(server, { to_id: 'other', visitor_id: id, refer: 'r' },
      { ip: nextIp(), visitorToken: first.visitor_token });
    assert.equal(r.body.result.to_id, 'other');
    assert.equal((await kefu.next('userOnline')).data.uid, id);
    assert.equal((await row(id)).to_id, 'desk');
    await kefu.close();
  });

  test('every login announces "userOnline", the arrival notice is limited per visitor', async () => {
    const kefu = await openAgent(server, agent);
    let id = '';
    let credential = '';
    for (let i = 0; i < 4; i++) {
      const r = await visitorLogin(server, { to_id: 'desk', visitor_id: id, refer: 'r' }, { ip: PLACES.beijing, visitorToken: credential });
      assert.equal(r.body.code, 200);
      if (id) assert.equal(r.body.result.visitor_id, id, 'the visitor logs in again as itself');
      ({ visitor_id: id, visitor_token: credential } = r.body.result);
      await kefu.next('userOnline', { where: (p) => p.data.uid === id });
    }
    await sleep(500);
    // A new key: the first login is allowed uncounted, the second counted, later ones refused for 120 s.
    const notices = kefu.all('notice').filter((p) => p.data.username === '中国北京北京');
    assert.equal(notices.length, 2);
    assert.deepEqual(notices[0].data, { avator: '/static/images/2.png', content: '中国北京北京 incoming!', username: '中国北京北京' });
    await logsWritten(server);
    assert.match(server.stderr(), /SendVisitorLoginNotice limit/);
    await kefu.close();
  });
});

// A signed-in visitor's login and connection: {id, token, peer}.
async function newVisitorAs(server, headers) {
  const r = await visitorLogin(server, { to_id: 'member-desk', visitor_id: '', refer: 'r' }, { ip: nextIp(), headers });
  const { visitor_id: id, visitor_token: token } = r.body.result;
  return { id, token, peer: await openVisitor(server, id, { token }) };
}

describe('a visitor signed in on the identity platform', () => {
  test('is known by its user number on every device; the second device\'s connection replaces the first', async () => {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const server = await startChatServer({
      files: { 'config/identity_public.pem': publicKey.export({ type: 'spki', format: 'pem' }) },
    });
    await addAgent(server, 'member-desk');
    const forged = identityToken(crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey, { Userno: 'member-42' });
    const identityLines = () => server.stdout().split('\n').filter((l) => /parse claims failed|identity token captured|parse dovra user season/.test(l));

    // An anonymous login is no failure, and other routes do not look for a token at all.
    const guest = await visitorLogin(server, { to_id: 'member-desk', visitor_id: '', refer: 'r' }, { ip: nextIp() });
    assert.equal(guest.body.code, 200);
    const notice = await fetch(new URL('/notice?kefu_id=member-desk', server.url), { headers: { Authorization: `Bearer ${forged}` } });
    assert.equal(notice.status, 200);
    await notice.text();
    await logsWritten(server);
    assert.deepEqual(identityLines(), []);

    const token = identityToken(privateKey, { Id: 42, Userno: 'member-42', NickName: 'Ann', Jti: 'j1' });
    const auth = { Authorization: `Bearer ${token}` };
    const phone = await visitorLogin(server, { to_id: 'member-desk', visitor_id: 'phone-id', refer: 'r' },
      { ip: nextIp(), headers: auth });
    const laptop = await visitorLogin(server, { to_id: 'member-desk', visitor_id: '', refer: 'r' },
      { ip: nextIp(), headers: auth });
    assert.deepEqual([phone.body.result.visitor_id, laptop.body.result.visitor_id], ['member-42', 'member-42']);
    assert.equal(laptop.body.result.id > 0, true, 'the second device finds the stored visitor');
    await logsWritten(server);
    assert.match(server.stdout(), /parse dovra user season success us:\{42 member-42 Ann j1\}/);

    const first = await openVisitor(server, 'member-42', { token: phone.body.result.visitor_token });
    const second = await openVisitor(server, 'member-42', { token: laptop.body.result.visitor_token });
    assert.equal((await first.next('close')).data, 'member-42');
    await Promise.all([first.close(), second.close()]);

    // A token that does not verify leaves the login anonymous, and the failure is logged.
    const anonymous = await visitorLogin(server, { to_id: 'member-desk', visitor_id: '', refer: 'r' },
      { ip: nextIp(), headers: { Authorization: `Bearer ${forged}` } });
    assert.equal(anonymous.body.code, 200);
    assert.notEqual(anonymous.body.result.visitor_id, 'member-42');
    await logsWritten(server);
    assert.match(server.stdout(), /parse dovra user season failed/);
    assert.match(server.stdout(), / error \S+\/auth_jwt\.cpp:\d+ \S+ parse claims failed/);
  });

  test('a user number is only ever taken with that user\'s identity token', async () => {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const server = await startChatServer({
      files: { 'config/identity_public.pem': publicKey.export({ type: 'spki', format: 'pem' }) },
    });
    await addAgent(server, 'member-desk');
    const signedIn = (userno) => ({ Authorization: `Bearer ${identityToken(privateKey, { Id: 1, Userno: userno })}` });
    const forged = identityToken(crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey, { Userno: 'U1001' });

    const alice = await newVisitorAs(server, signedIn('U1001'));
    assert.equal(alice.id, 'U1001');
    assert.equal((await visitorSays(server, alice, 'member-desk', 'my card ends 4242')).body.code, 200);
    await alice.peer.close();

    const history = (visitorToken) => get(server, '/2/messages', { visitor_id: 'U1001' }, { visitorToken });
    const attempts = [
      ['no credential', {}],
      ['a forged identity token', { headers: { Authorization: `Bearer ${forged}` } }],
      // As on a shared computer after Alice signed out: the page still holds her credential.
      ['her own credential without her identity token', { visitorToken: alice.token }],
    ];
    for (const [what, options] of attempts) {
      const r = await visitorLogin(server, { to_id: 'member-desk', visitor_id: 'U1001', refer: 'r' }, { ip: nextIp(), ...options });
      assert.equal(r.body.code, 200, what);
      assert.notEqual(r.body.result.visitor_id, 'U1001', what);
      assert.deepEqual((await history(r.body.result.visitor_token)).body, { code: 400, msg: '验证失败' }, what);
    }
    // A number nobody has used yet cannot be claimed before its user's first visit.
    const early = await visitorLogin(server, { to_id: 'member-desk', visitor_id: 'U2002', refer: 'r' }, { ip: nextIp() });
    assert.notEqual(early.body.result.visitor_id, 'U2002');
    const bob = await newVisitorAs(server, signedIn('U2002'));
    assert.equal(bob.id, 'U2002');
    await bob.peer.close();
    const bobs = await get(server, '/2/messages', { visitor_id: 'U2002' }, { visitorToken: early.body.result.visitor_token });
    assert.deepEqual(bobs.body, { code: 400, msg: '验证失败' });

    const again = await history(alice.token);
    assert.deepEqual(again.body.result.map((m) => m.content), ['my card ends 4242']);
  });
});

describe('the arrival mail', () => {
  let peer;
  before(async () => { peer = await startPeer(); });
  after(async () => { await peer?.stop(); });

  test('a visitor named Bob arriving sends "[通知]Bob" with the body " incoming!"', async () => {
    const server = await startChatServer({ env: { TARVO_SMTP_CA_FILE: peer.ca } });
    await addAgent(server, 'mailer');
    const admin = await login(server, 'admin');
    for (const [key, value] of [['NoticeEmailSmtp', `localhost:${peer.port}`], ['NoticeEmailAddress', 'alerts@shop.example'],
      ['NoticeEmailPassword', PEER_PASSWORD]]) {
      assert.equal((await post(server, '/config', { key, value }, { token: admin })).body.code, 200, key);
    }
    const extra = Buffer.from(JSON.stringify({ visitorName: 'Bob' })).toString('base64').replace(/=+$/, '');
    const r = await visitorLogin(server, { to_id: 'mailer', visitor_id: 'bob', refer: 'r', extra }, { ip: nextIp() });
    assert.equal(r.body.code, 200);
    const auth = await peer.next('the log-in');
    assert.deepEqual([auth.event, auth.method, auth.username, auth.secure], ['auth', 'PLAIN', 'alerts@shop.example', true]);
    const mail = await peer.next('the mail');
    assert.deepEqual([mail.event, mail.from, mail.to], ['mail', 'alerts@shop.example', ['alerts@shop.example']]);
    const subject = `=?UTF-8?B?${Buffer.from('[通知]Bob').toString('base64')}?=`;
    // The message as the server received it, the CR LF of its last line included.
    assert.equal(mail.data, `From: alerts@shop.example\r\nTo: alerts@shop.example\r\nSubject: ${subject}\r\n` +
      'Content-Type: text/html; charset=UTF-8\r\n\r\n incoming!\r\n');
  });
});
