import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer, db, newContext, newPage, shot, agent, hostSite, waitFor, registered, PHONE } from './lib/harness.mjs';

// An RS256 token of the sign-in platform, signed with `privateKey`.
function identityToken(privateKey, claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'RS256', typ: 'JWT' })}.${part(claims)}`;
  return `${body}.${crypto.sign('sha256', Buffer.from(body), privateKey).toString('base64url')}`;
}

// The widget's parts live in a shadow root; the tests reach them as a
// visitor would, by position and role, and the frame by its address.
const chatFrame = (page) => page.frameLocator('iframe[src*="/livechat"]').first();

describe('the embed script', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('a site that embeds the script gets a button that opens the chat window', async () => {
    const url = await hostSite(server, { color: '#0f766e', text: '在线咨询', lang: 'zh' });
    const context = await newContext({ locale: 'zh-CN' });
    const page = await newPage(context);
    await page.goto(url);
    const launcher = page.getByRole('button', { name: '打开在线客服' });
    await launcher.waitFor();
    await shot(page, 'embed-closed-zh-desktop');

    // One global, and the host page's styles reach neither the button nor the frame.
    const globals = await page.evaluate(() => Object.keys(window).filter((k) => k !== '__globalsBefore' && !window.__globalsBefore.includes(k)));
    assert.deepEqual(globals, ['TarvoChat']);
    const look = await launcher.evaluate((b) => {
      const s = getComputedStyle(b);
      return { background: s.backgroundColor, border: s.borderTopStyle, radius: s.borderTopLeftRadius, font: s.fontFamily };
    });
    assert.equal(look.background, 'rgb(15, 118, 110)');
    assert.notEqual(look.border, 'dashed');
    assert.equal(look.radius, '28px');
    assert.doesNotMatch(look.font, /Georgia/);
    assert.equal(await page.locator('#own').evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(255, 0, 0)');

    await launcher.click();
    const frame = chatFrame(page);
    await frame.locator('#status[data-state="online"]').waitFor();
    // The window knows which page the visitor is on, and speaks the site's language.
    const refer = await frame.locator('body').getAttribute('data-refer');
    assert.equal(refer, url);
    assert.equal(await frame.locator('#input').getAttribute('placeholder'), '输入消息…');
    const panel = await page.locator('iframe[src*="/livechat"]').boundingBox();
    assert.ok(panel.width >= 360 && panel.width <= 400, `a side panel, ${panel.width}px wide`);
    await shot(page, 'embed-open-zh-desktop');

    // The minimise button inside the window closes it again.
    await frame.locator('#minimize-btn').click();
    await waitFor(() => page.evaluate(() => !window.TarvoChat.isOpen()), { what: 'the window to close' });
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a message while the window is closed shows an unread badge, reaches the callback and chimes', async () => {
    const kefu = await agent(server);
    const url = await hostSite(server, { position: 'left', 'offset-bottom': 90, lang: 'en', load: 'idle' });
    const context = await newContext({ locale: 'en-US' });
    // Counts the notes that the chat window plays.
    await context.addInitScript(() => {
      window.__tones = 0;
      const create = AudioContext.prototype.createOscillator;
      AudioContext.prototype.createOscillator = function countedOscillator() {
        window.__tones += 1;
        return create.call(this);
      };
    });
    const page = await newPage(context);
    await page.goto(url);
    await page.evaluate(() => {
      window.counts = [];
      window.TarvoChat.onUnread((n) => window.counts.push(n));
    });
    const launcher = page.getByRole('button', { name: 'Open live chat' });
    const box = await launcher.boundingBox();
    assert.equal(Math.round(box.x), 20, 'left corner');
    assert.equal(Math.round(800 - box.y - box.height), 90, 'raised above the footer');

    // Loaded when the page is idle, the frame makes the visitor known before opening.
    const frame = chatFrame(page);
    await frame.locator('#status[data-state="online"]').waitFor();
    const visitorId = await frame.locator('body').evaluate(() => localStorage.getItem('tarvo.visitor_id'));
    await registered(server, visitorId);
    await kefu.send(visitorId, 'Hello, can I help you?');
    await waitFor(() => page.evaluate(() => window.counts.includes(1)), { what: 'the unread callback' });
    assert.equal(await launcher.locator('.badge').textContent(), '1');
    await shot(page, 'embed-unread-en-desktop');

    // A visitor who has used the window hears a chime for a message that comes while it is closed.
    await launcher.click();
    await frame.locator('#input').click();
    await frame.locator('#minimize-btn').click();
    const tones = () => frame.locator('body').evaluate(() => window.__tones);
    assert.equal(await tones(), 0);
    await new Promise((r) => setTimeout(r, 3100));
    await kefu.send(visitorId, 'Are you there?');
    await waitFor(() => page.evaluate(() => window.counts.at(-1) === 1), { what: 'the second unread message' });
    assert.equal(await tones(), 2, 'two notes');

    await page.evaluate(() => window.TarvoChat.open());
    await frame.locator('.msg-agent .bubble', { hasText: 'Are you there?' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Close live chat' }).locator('.badge').isHidden());
    assert.equal(await page.evaluate(() => window.counts.at(-1)), 0);
    await context.close();
  });

  test('the site names the visitor and its signed-in identity, which never shows in a request line', async () => {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 4096 });
    const signed = await startServer({ files: { 'config/identity_public.pem': publicKey.export({ type: 'spki', format: 'pem' }) } });
    const token = identityToken(privateKey, { Id: 42, Userno: 'member-42', NickName: 'Ann', Jti: 'j1' });
    const url = await hostSite(signed, { 'visitor-name': 'Ann Lee', 'visitor-avatar': 'https://cdn.example/ann.png', token, load: 'idle' });
    const context = await newContext({ locale: 'en-US' });
    const page = await newPage(context);
    await page.goto(url);
    const frame = chatFrame(page);
    await frame.locator('#status[data-state="online"]').waitFor();
    assert.equal(await frame.locator('body').evaluate(() => localStorage.getItem('tarvo.visitor_id')), 'member-42');
    const conn = await db(signed.schema);
    const [rows] = await conn.query("SELECT name, avator FROM visitor WHERE visitor_id = 'member-42'");
    assert.deepEqual(rows.map((r) => [r.name, r.avator]), [['Ann Lee', 'https://cdn.example/ann.png']]);
    // The frame's address no longer carries the fragment, and no log saw the token.
    assert.doesNotMatch(await frame.locator('body').evaluate(() => location.href), /#/);
    assert.ok(!signed.stdout().includes(token.split('.')[2]), 'the token is in no request line');
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a site with its own button opens and closes the window through the global', async () => {
    const url = await hostSite(server, { button: 'none', lang: 'en' });
    const context = await newContext({ locale: 'en-US' });
    const page = await newPage(context);
    await page.goto(url);
    await page.waitForFunction(() => window.TarvoChat);
    assert.equal(await page.getByRole('button', { name: 'Open live chat' }).count(), 0);
    await page.evaluate(() => window.TarvoChat.open());
    await chatFrame(page).locator('#status[data-state="online"]').waitFor();
    assert.ok(await page.getByRole('dialog', { name: 'Live chat' }).isVisible());
    await page.evaluate(() => window.TarvoChat.toggle());
    assert.equal(await page.evaluate(() => window.TarvoChat.isOpen()), false);
    await context.close();
  });

  test('on a phone the window takes the whole screen; it may open by itself', async () => {
    const url = await hostSite(server, { 'open-after': 1, lang: 'en' });
    const context = await newContext({ locale: 'en-US', device: PHONE });
    const page = await newPage(context);
    await page.goto(url);
    await waitFor(() => page.evaluate(() => window.TarvoChat?.isOpen()), { what: 'the window to open by itself' });
    const frame = chatFrame(page);
    await frame.locator('#status[data-state="online"]').waitFor();
    // Once the opening animation has ended, the frame covers the screen.
    const frameBox = page.locator('iframe[src*="/livechat"]');
    await waitFor(async () => {
      const b = await frameBox.boundingBox();
      return [b.x, b.y, b.width, b.height].map(Math.round).join() === '0,0,390,844';
    }, { what: 'a frame of the whole screen' });
    await shot(page, 'embed-open-en-phone');

    // Closed by the visitor, it does not open by itself again in this visit.
    await frame.locator('#minimize-btn').click();
    await page.reload();
    await page.getByRole('button', { name: 'Open live chat' }).waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page.evaluate(() => window.TarvoChat.isOpen()), false);
    await context.close();
  });

  test('the chat window shows only in sites the administrator names, the back office in none', async () => {
    // hostSite lists the sites of 127.0.0.1; the same site under another name
    // is another origin, not listed.
    const listed = await hostSite(server, { lang: 'en' });
    const unlisted = listed.replace('127.0.0.1', 'localhost');
    const context = await newContext({ locale: 'en-US' });
    const page = await newPage(context);
    const refused = [];
    page.on('console', (m) => { if (/frame-ancestors/.test(m.text())) refused.push(m.text()); });
    await page.goto(unlisted);
    await page.getByRole('button', { name: 'Open live chat' }).click();
    await waitFor(() => refused.length > 0, { what: 'the frame refused by its policy' });
    assert.equal(await chatFrame(page).locator('#input').count(), 0);

    // A page of another site that frames the back office gets nothing either.
    await page.setContent(`<iframe src="${server.url}/login"></iframe><iframe src="${server.url}/main"></iframe>`);
    await waitFor(() => refused.length >= 3, { what: 'both back office frames refused' });
    const [login, main] = page.frames().slice(1);
    assert.equal(await login.locator('#username').count(), 0);
    assert.equal(await main.locator('#frame-view').count(), 0);

    // The listed site shows the window.
    await page.goto(listed);
    await page.getByRole('button', { name: 'Open live chat' }).click();
    await chatFrame(page).locator('#status[data-state="online"]').waitFor();
    await context.close();
  });
});
