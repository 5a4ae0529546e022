import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { png } from './lib/png.mjs';
import {
  startServer, db, waitFor, newContext, newPage, shot, agent, visitorIdOf, bubbles, registered, PHONE,
} from './lib/harness.mjs';
import { startFakeResponses } from '../e2e/lib/fake_responses.mjs';
import { visitorCredential } from '../e2e/lib/chat.mjs';

const HANDOFF = 'ai次数用完将进入人工坐席。。。';
const WELCOME = '您好，欢迎光临！有什么可以帮您？';
const NOTICE = '春节期间客服时间 9:00–18:00';
const XSS = '<img src=x onerror="window.__pwned=1">';

async function seedAgentTexts(server) {
  const conn = await db(server.schema);
  await conn.query("INSERT INTO config (conf_key, conf_value, user_id) VALUES ('WelcomeMessage', ?, 'admin'), ('AllNotice', ?, 'admin')", [WELCOME, NOTICE]);
  const [group] = await conn.query("INSERT INTO reply_group (group_name, user_id) VALUES ('常见问题', 'admin')");
  await conn.query("INSERT INTO reply_item (content, group_id, item_name, user_id) VALUES ('一般 24 小时内发货。', ?, '发货时间', 'admin'), ('七天内可以退货。', ?, '怎么退货', 'admin')", [group.insertId, group.insertId]);
}

// The page is open once its socket is, and the server has registered the
// connection (which it does just after the handshake) once the agent's list
// of visitors online names it.
async function openChat(server, { locale = 'zh-CN', device } = {}) {
  const context = await newContext({ locale, ...(device ? { device } : {}) });
  const page = await newPage(context);
  await page.goto(`${server.url}/livechat?kefu_id=admin`);
  await page.locator('#status[data-state="online"]').waitFor();
  await registered(server, await visitorIdOf(page));
  return { context, page };
}


// Waits until the visitor's message has an answer from the server; fails with its status text unless it was taken.
async function delivered(page, text) {
  const row = page.locator('.msg-visitor', { hasText: text }).last();
  await row.locator('xpath=self::*[@data-state="sent" or @data-state="failed" or @data-state="notlive"]').waitFor({ timeout: 30000 });
  assert.equal(await row.getAttribute('data-state'), 'sent', await row.locator('.msg-status').textContent());
}

async function say(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

// The server takes one message per address in a window of 2 seconds counted in
// whole seconds, so the next one is sure to pass only after 3.
const nextSendAllowed = () => new Promise((r) => setTimeout(r, 3100));


describe('the chat window', () => {
  let server;
  let model;
  let kefu;
  before(async () => {
    model = await startFakeResponses();
    server = await startServer({ env: { TARVO_AI_BASE_URL: `${model.url}/v1`, TARVO_AI_API_KEYS: 'sk-browser-0123456789abcdefghijklmnopqrstuvwxyz' } });
    await seedAgentTexts(server);
    kefu = await agent(server);
  });
  after(() => model?.close());

  test('a visitor gets three AI answers, then the hand-off text, then chats with the agent', async () => {
    const { context, page } = await openChat(server);
    await page.locator('.msg-agent .bubble', { hasText: WELCOME }).waitFor();
    assert.equal(await page.locator('#notice-text').textContent(), NOTICE);
    assert.deepEqual(await page.locator('#quick .chip').allTextContents(), ['发货时间', '怎么退货']);
    assert.equal(await page.locator('#agent-name').textContent(), '在线客服');
    await shot(page, 'chat-start-zh-desktop');

    for (let i = 1; i <= 3; i++) {
      await say(page, `问题 ${i}`);
      await page.locator('.msg-agent .bubble', { hasText: `AI: 问题 ${i}` }).waitFor({ timeout: 20000 });
    }
    assert.equal(kefu.messages().length, 0, 'the agent hears nothing while the AI answers');
    await shot(page, 'chat-ai-zh-desktop');

    await say(page, '我想找人工客服');
    await page.locator('.msg-agent .bubble', { hasText: HANDOFF }).waitFor({ timeout: 20000 });
    const visitorId = await visitorIdOf(page);
    const heard = await waitFor(() => kefu.messages().find((m) => m.content === '我想找人工客服'), { what: 'the visitor message at the agent' });
    assert.equal(heard.id, visitorId);

    // The agent's answer arrives live, with the agent's name.
    const sent = await kefu.send(visitorId, '您好，我是人工客服，请问有什么可以帮您？');
    assert.equal(sent.json.code, 200);
    const reply = page.locator('.msg-agent', { hasText: '我是人工客服' });
    await reply.waitFor();
    assert.equal(await reply.locator('.msg-name').textContent(), '在线客服');
    await shot(page, 'chat-agent-zh-desktop');

    // Typing is announced to the agent; a broadcast notice shows as the banner.
    await page.type('#input', '正在输入');
    const typing = await waitFor(() => kefu.frames.find((f) => f.type === 'inputing'), { what: 'the typing signal at the agent' });
    assert.deepEqual([typing.data.from, typing.data.to], [visitorId, 'admin']);
    const broadcast = await kefu.get(`/message_notice?msg=${encodeURIComponent('系统将于今晚 22:00 维护')}`);
    assert.equal(broadcast.json.code, 200);
    await page.locator('#notice-text', { hasText: '系统将于今晚 22:00 维护' }).waitFor();

    // Every bubble on the visitor's side is one of the visitor's messages, in order.
    assert.deepEqual(await bubbles(page, 'visitor'), ['问题 1', '问题 2', '问题 3', '我想找人工客服']);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('pictures travel both ways and show as pictures; other files as downloads', async () => {
    const { context, page } = await openChat(server);
    const visitorId = await visitorIdOf(page);
    await page.setInputFiles('#image-input', { name: 'Photo.PNG', mimeType: 'image/png', buffer: png(60, 40, [37, 99, 235]) });
    const mine = page.locator('.msg-visitor img.msg-image');
    await mine.waitFor();
    const src = await mine.getAttribute('src');
    assert.match(src, /^\/static\/upload\/\d{4}[A-Z][a-z]+\/[0-9a-f]{32}\.png$/);
    assert.ok(await mine.evaluate((img) => img.complete && img.naturalWidth === 60), 'the uploaded picture loads');

    const path = await kefu.uploadImage('reply.png', png(30, 30, [22, 163, 74]));
    await nextSendAllowed();
    await kefu.send(visitorId, `img[/${path}]`);
    const theirs = page.locator('.msg-agent img.msg-image');
    await theirs.waitFor();
    assert.equal(await theirs.getAttribute('src'), `/${path}`);
    assert.ok(await theirs.evaluate((img) => new Promise((ok) => (img.complete ? ok(img.naturalWidth === 30) : img.addEventListener('load', () => ok(img.naturalWidth === 30))))));
    await shot(page, 'chat-pictures-zh-desktop');

    // Any other file becomes a download link under its own name.
    await nextSendAllowed();
    await page.setInputFiles('#file-input', { name: '报价单 v2.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 test') });
    const link = page.locator('.msg-visitor .bubble-file a.file-link');
    await link.waitFor();
    assert.equal(await page.locator('.msg-visitor .file-name').textContent(), '报价单 v2.pdf');
    assert.match(await link.getAttribute('href'), /^\/static\/upload\/\d{4}[A-Z][a-z]+\/[0-9a-f]{32}\.pdf$/);
    assert.equal(await link.getAttribute('download'), '报价单 v2.pdf');
    // Stored in the conversation in the agreed form (the AI answers this new connection's first messages).
    const conn = await db(server.schema);
    const stored = await waitFor(async () => {
      const [rows] = await conn.query("SELECT content FROM message WHERE visitor_id = ? AND mes_type = 'visitor' AND content LIKE 'file[%'", [visitorId]);
      return rows[0]?.content;
    }, { what: 'the stored file message' });
    assert.equal(stored, `file[${await link.getAttribute('href')}|报价单 v2.pdf]`);
    await context.close();
  });

  test('markup in messages, names and addresses shows as text and runs nothing', async () => {
    const { context, page } = await openChat(server);
    const visitorId = await visitorIdOf(page);
    await say(page, XSS);
    await page.locator('.msg-visitor .bubble', { hasText: XSS }).waitFor();
    await nextSendAllowed();
    // Forms of the picture convention with a foreign address stay text too.
    for (const content of [XSS, 'img[https://evil.example/x.png]', 'file[javascript:alert(1)|x]']) {
      const sent = await kefu.send(visitorId, content);
      assert.equal(sent.json?.code, 200, JSON.stringify(sent));
      await page.locator('.msg-agent .bubble').filter({ hasText: content }).first().waitFor();
      await nextSendAllowed();
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#messages img:not(.avatar)').count(), 0);
    assert.equal(await page.locator('#messages a[href^="javascript"]').count(), 0);
    await context.close();
  });

  test('a reload keeps the visitor and shows the earlier conversation', async () => {
    const { context, page } = await openChat(server);
    const before = await visitorIdOf(page);
    await say(page, '重新加载之前的消息');
    await delivered(page, '重新加载之前的消息');
    await page.reload();
    await page.locator('#status[data-state="online"]').waitFor();
    assert.equal(await visitorIdOf(page), before);
    // From the history: stored with an id, not typed on this page.
    await page.locator('.msg-visitor[data-id]', { hasText: '重新加载之前的消息' }).waitFor();
    await context.close();
  });

  test('earlier visits load page by page when scrolled up, oldest last', async () => {
    const conn = await db(server.schema);
    // 45 messages of earlier days: three pages of at most 20.
    const rows = Array.from({ length: 45 }, (_, i) => [`2026-11-${String(1 + Math.floor(i / 10)).padStart(2, '0')} 10:${String(i).padStart(2, '0')}:00`, i % 2 ? 'kefu' : 'visitor', `old ${i + 1}`]);
    await conn.query(
      "INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status) VALUES " + rows.map(() => "(?, ?, 'admin', 'v-history', ?, ?, 'read')").join(', '),
      rows.flatMap(([at, type, text]) => [at, at, text, type]),
    );
    const context = await newContext({ locale: 'en-US' });
    // A visitor of earlier days, whose window kept its id and credential.
    const credential = visitorCredential(server, 'v-history');
    await context.addInitScript((token) => {
      if (localStorage.getItem('tarvo.visitor_id')) return;
      localStorage.setItem('tarvo.visitor_id', 'v-history');
      localStorage.setItem('tarvo.visitor_token', token);
    }, credential);
    const page = await newPage(context);
    await page.goto(`${server.url}/livechat?kefu_id=admin`);
    await page.locator('#status[data-state="online"]').waitFor();
    const texts = () => page.locator('#messages .bubble').allTextContents();
    const old = async () => (await texts()).filter((t) => t.startsWith('old '));
    assert.deepEqual(await old(), rows.slice(25).map((r) => r[2]), 'the newest page first');

    for (const shown of [40, 45]) {
      await page.locator('#list').evaluate((list) => { list.scrollTop = 0; });
      await page.waitForFunction((n) => [...document.querySelectorAll('#messages .bubble')].filter((b) => b.textContent.startsWith('old ')).length === n, shown);
    }
    assert.deepEqual(await old(), rows.map((r) => r[2]), 'every message once, in order');
    await page.locator('#history-end').waitFor();
    // Days apart are marked as such.
    assert.ok((await page.locator('#messages .day').allTextContents()).includes('2026-11-01'));
    await context.close();
  });

  test('the English switch changes every text and is kept for the next visit', async () => {
    const { context, page } = await openChat(server, { locale: 'zh-CN' });
    assert.equal(await page.getAttribute('#input', 'placeholder'), '输入消息…');
    await page.click('#lang-btn');
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Type a message…');
    assert.equal(await page.locator('#status-text').textContent(), 'Online, here to help');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.reload();
    await page.locator('#status[data-state="online"]').waitFor();
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Type a message…');
    await shot(page, 'chat-en-desktop');
    await context.close();

    // An English browser starts in English without any switch.
    const en = await openChat(server, { locale: 'en-GB' });
    assert.equal(await en.page.locator('#hint').textContent(), 'Enter to send, Shift+Enter for a new line');
    await en.context.close();
  });

  test('on a phone the window fills the screen and Shift+Enter breaks the line', async () => {
    for (const locale of ['zh-CN', 'en-US']) {
      const { context, page } = await openChat(server, { locale, device: PHONE });
      const box = await page.locator('#chat').boundingBox();
      assert.equal(Math.round(box.width), 390);
      assert.equal(Math.round(box.height), 844);
      const composer = await page.locator('#composer').boundingBox();
      assert.ok(composer.y + composer.height <= 844, 'the send box is on screen');
      await page.fill('#input', 'line one');
      await page.press('#input', 'Shift+Enter');
      await page.type('#input', 'line two');
      assert.equal(await page.inputValue('#input'), 'line one\nline two');
      await shot(page, `chat-${locale.slice(0, 2)}-phone`);
      // The emoji picker puts its character at the caret; Escape closes it.
      await page.click('#emoji-btn');
      await page.locator('#emoji-panel .emoji').first().waitFor();
      await shot(page, `chat-emoji-${locale.slice(0, 2)}-phone`);
      await page.locator('#emoji-panel .emoji', { hasText: '👍' }).click();
      assert.equal(await page.inputValue('#input'), 'line one\nline two👍');
      await page.click('#emoji-btn');
      await page.keyboard.press('Escape');
      assert.ok(await page.locator('#emoji-panel').isHidden());
      await context.close();
    }
  });

  test('a too fast message is refused in words and can be sent again', async () => {
    const { context, page } = await openChat(server, { locale: 'en-US' });
    // Another request from the same address uses up the budget of the next two seconds.
    await page.evaluate(() => fetch('/2/message', { method: 'POST', body: new URLSearchParams({ content: 'x', type: 'none' }) }));
    await say(page, 'quick one');
    const row = page.locator('.msg-visitor', { hasText: 'quick one' });
    await row.locator('.msg-status', { hasText: 'You are sending too fast' }).waitFor();
    await nextSendAllowed();
    await row.locator('.link-btn').click();
    await delivered(page, 'quick one');
    // An empty message never leaves the page.
    await page.fill('#input', '   ');
    await page.press('#input', 'Enter');
    await page.locator('.toast', { hasText: 'The message is empty' }).waitFor();
    await context.close();
  });

  test('a message refused for want of a connection is sent again, and stored once', async () => {
    const { context, page } = await openChat(server, { locale: 'en-US' });
    const visitorId = await visitorIdOf(page);
    // The server's answer while it had not yet seen the connection.
    let refused = 0;
    await page.route('**/2/message', (route) => {
      if (refused++) return route.continue();
      return route.fulfill({ status: 400, contentType: 'application/json; charset=utf-8', body: '{"code":400,"msg":"guest not found"}' });
    });
    await nextSendAllowed();
    await say(page, 'sent once it can be');
    await delivered(page, 'sent once it can be');
    const conn = await db(server.schema);
    const [rows] = await conn.query("SELECT content FROM message WHERE visitor_id = ? AND mes_type = 'visitor'", [visitorId]);
    assert.deepEqual(rows.map((r) => r.content), ['sent once it can be']);
    assert.equal(refused, 2);
    await context.close();
  });

  test('a lost connection comes back by itself, also when the server forgot the visitor', async () => {
    const context = await newContext({ locale: 'en-US' });
    const page = await newPage(context);
    // The page's connection runs through a relay that the test can cut.
    let relay;
    await page.routeWebSocket(/\/ws_visitor/, (ws) => {
      ws.connectToServer();
      relay = ws;
    });
    await page.goto(`${server.url}/livechat?kefu_id=admin`);
    await page.locator('#status[data-state="online"]').waitFor();
    const visitorId = await visitorIdOf(page);

    const conn = await db(server.schema);
    await conn.query('DELETE FROM visitor WHERE visitor_id = ?', [visitorId]);
    const cut = relay;
    await cut.close();
    await page.locator('#status[data-state="reconnecting"]').waitFor();
    await page.locator('#status[data-state="online"]').waitFor({ timeout: 20000 });
    assert.notEqual(relay, cut, 'a new connection');
    const [rows] = await conn.query('SELECT status FROM visitor WHERE visitor_id = ?', [visitorId]);
    assert.deepEqual(rows.map((r) => r.status), [1], 'logged in again under the same id');

    // The new connection carries pushes again.
    await registered(server, visitorId);
    await kefu.send(visitorId, 'Are you still there?');
    await page.locator('.msg-agent .bubble', { hasText: 'Are you still there?' }).waitFor();
    await context.close();
  });

  test('closed and replaced conversations say so and can start again', async () => {
    const first = await openChat(server, { locale: 'en-US' });
    const visitorId = await visitorIdOf(first.page);

    // The agent's side ends the conversation.
    const closed = await kefu.get(`/2/message_close?visitor_id=${encodeURIComponent(visitorId)}`);
    assert.equal(closed.json.code, 200);
    await first.page.locator('#state-text', { hasText: 'The agent ended this chat.' }).waitFor();
    assert.ok(await first.page.locator('#composer').isHidden());
    await shot(first.page, 'chat-closed-en-desktop');
    await first.page.click('#state-btn');
    await first.page.locator('#status[data-state="online"]').waitFor();
    assert.ok(await first.page.locator('#composer').isVisible());

    // The same visitor opens a second tab: the first one steps aside and stays quiet.
    const second = await newPage(first.context);
    await second.goto(`${server.url}/livechat?kefu_id=admin`);
    await second.locator('#status[data-state="online"]').waitFor();
    await first.page.locator('#state-text', { hasText: 'This chat continued in another window.' }).waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await first.page.locator('#status').getAttribute('data-state'), 'offline', 'no reconnect loop');
    assert.equal(await second.locator('#status').getAttribute('data-state'), 'online');
    await shot(first.page, 'chat-replaced-en-desktop');
    await first.context.close();
  });
});
