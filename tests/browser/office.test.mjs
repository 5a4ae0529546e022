import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { png } from './lib/png.mjs';
import { startServer, waitFor, newPage, shot, hostSite, registered, PHONE, DESKTOP } from './lib/harness.mjs';
import { signIn, visit, say, personContext, TRUSTED_PROXY_ENV } from './lib/office.mjs';

const EVIL = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';

// The server takes one message per address in a window of 2 seconds counted in
// whole seconds, so a second message from the same person passes only after 3.
const nextSendAllowed = () => new Promise((r) => setTimeout(r, 3100));

// The administrator's API, from the test itself (address 127.0.0.1).
async function adminApi(server) {
  const login = await (await fetch(`${server.url}/check`, { method: 'POST', body: new URLSearchParams({ username: 'admin', password: 'tarvo-demo' }) })).json();
  const headers = { 'quorel-token': login.result.token };
  const call = async (method, path, form) => (await fetch(`${server.url}${path}`, { method, headers, body: form ? new URLSearchParams(form) : undefined })).json();
  return { get: (path) => call('GET', path), post: (path, form) => call('POST', path, form) };
}

// Agent tokens of this file are signed with a key the test knows, so that it
// can make one that is past its day.
const TOKEN_KEY = 'office-browser-test-key';
function tokenFrom(claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const body = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${body}.${crypto.createHmac('sha256', TOKEN_KEY).update(body).digest('base64url')}`;
}

// Reads the visitor list of a workplace frame: names as shown.
const listNames = (chat) => chat.locator('#visitor-list .visitor-name').allTextContents();

describe('the back office', () => {
  let server;
  let admin;
  before(async () => {
    server = await startServer({ env: { ...TRUSTED_PROXY_ENV, TARVO_TOKEN_KEY: TOKEN_KEY } });
    admin = await adminApi(server);
    for (const [username, nickname] of [['mei', '小美'], ['li', '小李']]) {
      const r = await admin.post('/register', { username, password: `${username}-password`, nickname });
      assert.equal(r.code, 200, JSON.stringify(r));
    }
    const group = await admin.post('/reply', { group_name: '售后' });
    assert.equal(group.code, 200);
    const groups = await admin.get('/replys');
    await admin.post('/reply_content', { group_id: groups.result[0].group_id, item_name: '退货', content: '七天内可以无理由退货，运费我们承担。' });
  });

  test('a wrong password is refused in words; the right one opens the workplace', async () => {
    const context = await personContext({ address: '10.0.0.9' });
    const page = await newPage(context);
    await page.goto(`${server.url}/login`);
    assert.match(await page.locator('#captcha-img').evaluate((img) => img.src), /\/captcha/);
    await page.click('#lang-btn');
    await page.locator('h1', { hasText: 'Agent login' }).waitFor();
    await page.click('#lang-btn');
    await page.fill('#username', 'admin');
    await page.fill('#password', 'not-the-password');
    await page.click('#submit');
    await page.locator('#error', { hasText: '用户名或密码不正确' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/login');
    await shot(page, 'office-login-wrong-zh-desktop');

    await page.fill('#password', 'tarvo-demo');
    await page.click('#submit');
    await page.waitForURL(/\/main/);
    const chat = page.frameLocator('#frame-chat');
    await chat.locator('#conn[data-state="open"]').waitFor();
    assert.ok(await page.evaluate(() => localStorage.getItem('tarvo.token')), 'the token is kept for the API');

    // A token that no longer passes sends the agent back to the login page, saying why.
    const expired = tokenFrom({ create_time: Math.floor(Date.now() / 1000) - 86400 - 60, kefu_id: 1, kefu_name: 'admin' });
    for (const [token, reason, text] of [[expired, 'expired', '登录已过期'], ['not.a.token', 'invalid', '登录状态无效']]) {
      await page.evaluate((t) => localStorage.setItem('tarvo.token', t), token);
      await page.goto(`${server.url}/setting_welcome`);
      await page.waitForURL(new RegExp(`/login\\?reason=${reason}$`));
      await page.locator('#reason', { hasText: text }).waitFor();
    }
    // A token of the same making but of now opens the workplace: the refusals above were for age and form alone.
    const fresh = tokenFrom({ create_time: Math.floor(Date.now() / 1000), kefu_id: 1, kefu_name: 'admin' });
    await page.evaluate((t) => localStorage.setItem('tarvo.token', t), fresh);
    await page.goto(`${server.url}/main`);
    await page.frameLocator('#frame-chat').locator('#conn[data-state="open"]').waitFor();
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a visitor arrives and is announced, and the two chat live: typing, canned reply, picture', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    const v = await visit(server, { address: '10.0.1.1', name: 'Ann' });
    // Announced: a note in the workplace and a row in the online list.
    await a.chat.locator('.toast', { hasText: 'Ann 来了' }).waitFor();
    // The row says where the visitor is from and on what (the desktop browser's picture).
    assert.match(await a.chat.locator('#visitor-list .visitor', { hasText: 'Ann' }).locator('.visitor-meta').textContent(), /^电脑/);
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Ann' }).click();
    assert.equal(await a.chat.locator('#conv-name').textContent(), 'Ann');
    assert.equal(await a.chat.locator('#conv-status').textContent(), '在线');

    // The visitor types: the agent sees it.
    await v.page.locator('#input').pressSequentially('你好', { delay: 30 });
    await a.chat.locator('#typing:not([hidden])', { hasText: '正在输入' }).waitFor();
    await v.page.press('#input', 'Enter');
    await a.chat.locator('.msg-theirs .bubble', { hasText: '你好' }).waitFor();

    // The agent answers: the visitor sees it live.
    await a.chat.locator('#input').fill('您好，请问有什么可以帮您？');
    await a.chat.locator('#input').press('Enter');
    await v.page.locator('.msg-agent .bubble', { hasText: '请问有什么可以帮您' }).waitFor();
    assert.equal(await a.chat.locator('#input').inputValue(), '', 'the box is empty after sending');

    // A canned reply, found by searching.
    await nextSendAllowed();
    await a.chat.locator('#canned-btn').click();
    await a.chat.locator('#canned-search').fill('退');
    await a.chat.locator('.canned-item', { hasText: '退货' }).click();
    assert.equal(await a.chat.locator('#input').inputValue(), '七天内可以无理由退货，运费我们承担。');
    await a.chat.locator('#input').press('Enter');
    await v.page.locator('.msg-agent .bubble', { hasText: '七天内可以无理由退货' }).waitFor();

    // A picture.
    await nextSendAllowed();
    await a.chat.locator('#image-input').setInputFiles({ name: 'label.png', mimeType: 'image/png', buffer: png(48, 32, [22, 163, 74]) });
    const pic = v.page.locator('.msg-agent img.msg-image');
    await pic.waitFor();
    assert.match(await pic.getAttribute('src'), /^\/static\/upload\/\d{4}[A-Z][a-z]+\/[0-9a-f]{32}\.png$/);
    await a.chat.locator('.msg-mine img.msg-image').waitFor();

    // Each message once on the agent's side, in order.
    assert.deepEqual(await a.chat.locator('.msg .bubble').allTextContents(), ['你好', '您好，请问有什么可以帮您？', '七天内可以无理由退货，运费我们承担。', '']);
    await shot(a.page, 'office-workplace-conversation-zh-desktop');

    // The visitor leaves: the agent sees it.
    await v.context.close();
    await a.chat.locator('#conv-status', { hasText: '离线' }).waitFor();
    await a.chat.locator('#offline-note:not([hidden])', { hasText: '访客已离线' }).waitFor();

    // On a phone the conversation takes the screen, and "back" returns to the list.
    await a.page.setViewportSize(PHONE.viewport);
    await shot(a.page, 'office-workplace-conversation-zh-phone');
    await a.chat.locator('#back-btn').click();
    await a.chat.locator('#visitor-list').waitFor();
    assert.equal(await a.chat.locator('#conv').isVisible(), false);
    assert.deepEqual(a.page.errors, []);
    await a.context.close();
  });

  test('messages written while the agent was away count as unread when the inbox opens', async () => {
    const v = await visit(server, { address: '10.0.1.8', name: 'Eve' });
    await say(v.page, '在吗？');
    await v.page.locator('.msg-visitor .bubble', { hasText: '在吗？' }).waitFor();
    // Counted by the server, so the count is there again in the next session.
    const first = await signIn(server, { address: '10.0.0.1', locale: 'en-US' });
    await first.chat.locator('#visitor-list .visitor', { hasText: 'Eve' }).locator('.unread-badge', { hasText: '1' }).waitFor();
    await shot(first.page, 'office-workplace-unread-en-desktop');
    await first.context.close();
    const a = await signIn(server, { address: '10.0.0.1' });
    const row = a.chat.locator('#visitor-list .visitor', { hasText: 'Eve' });
    await row.locator('.unread-badge', { hasText: '1' }).waitFor();
    await shot(a.page, 'office-workplace-unread-zh-desktop');
    await row.click();
    await a.chat.locator('.msg-theirs .bubble', { hasText: '在吗？' }).waitFor();
    assert.equal(await row.locator('.unread-badge').count(), 0, 'read once opened');
    for (const c of [a, v]) await c.context.close();
  });

  test('while another view is open, new messages count in the title and on the rail', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    // The rail's language switch reaches the frames.
    await a.page.click('#lang-btn');
    await a.chat.locator('#inbox-title', { hasText: 'Inbox' }).waitFor();
    await a.page.locator('#nav a[href="/chat_main"]', { hasText: 'Inbox' }).waitFor();
    await a.page.click('#lang-btn');
    await a.chat.locator('#inbox-title', { hasText: '对话' }).waitFor();

    const v = await visit(server, { address: '10.0.1.7', name: 'Cleo' });
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Cleo' }).waitFor();
    await a.page.locator('#nav a[href="/setting_statistics"]').click();
    await a.page.frameLocator('#frame-view').locator('#chart-box svg').waitFor();

    await say(v.page, '有人吗？');
    await a.page.locator('[data-badge="chat"]:not([hidden])', { hasText: '1' }).waitFor();
    await waitFor(async () => /^\(1\) /.test(await a.page.title()), { what: 'the count in the title' });
    // The workplace kept its connection while hidden; back in it, the message is there.
    await a.page.locator('#nav a[href="/chat_main"]').click();
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Cleo' }).locator('.unread-badge', { hasText: '1' }).waitFor();
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Cleo' }).click();
    await a.chat.locator('.msg-theirs .bubble', { hasText: '有人吗？' }).waitFor();
    await a.page.locator('[data-badge="chat"][hidden]').waitFor({ state: 'attached' });
    await waitFor(async () => !/^\(/.test(await a.page.title()), { what: 'the count leaving the title' });

    // A second tab of the same agent takes the connection; the first one says so and can take it back.
    const second = await signIn(server, { address: '10.0.0.1' });
    await a.chat.locator('#conn-banner:not([hidden])', { hasText: '已在另一个窗口登录' }).waitFor();
    await shot(a.page, 'office-workplace-replaced-zh-desktop');
    await a.chat.locator('#take-back').click();
    await a.chat.locator('#conn[data-state="open"]').waitFor();
    await second.chat.locator('#conn-banner:not([hidden])').waitFor();
    for (const c of [a, v, second]) await c.context.close();
  });

  test('a transfer hands the visitor to a second agent, who sees it arrive', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    const b = await signIn(server, { username: 'mei', password: 'mei-password', address: '10.0.0.2', locale: 'en-US' });
    const v = await visit(server, { address: '10.0.1.2', name: 'Bob' });
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Bob' }).click();
    // The chat window learns its new agent when the transfer notice comes.
    const followed = v.page.waitForResponse((r) => r.url().includes('/kefu_idle'));
    await a.chat.locator('#transfer-btn').click();
    await a.chat.locator('#agent-list .agent[data-name="mei"]', { hasText: '小美' }).click();
    await a.chat.locator('.toast', { hasText: '已转接给 小美' }).waitFor();

    // Mei's workplace announces Bob and lists him online; admin's shows him offline.
    await b.chat.locator('.toast', { hasText: 'Bob arrived' }).waitFor();
    await b.chat.locator('#visitor-list .visitor', { hasText: 'Bob' }).waitFor();
    await waitFor(async () => !(await listNames(a.chat)).includes('Bob'), { what: 'Bob leaving the first agent\'s online list' });
    await v.page.locator('#notice-text', { hasText: '客服转接到小美' }).waitFor();
    await followed;

    // Bob's next message reaches Mei.
    await say(v.page, 'is anyone there?');
    await b.chat.locator('#visitor-list .visitor', { hasText: 'Bob' }).click();
    await b.chat.locator('.msg-theirs .bubble', { hasText: 'is anyone there?' }).waitFor();
    await shot(b.page, 'office-workplace-transferred-en-desktop');
    for (const c of [a, b, v]) await c.context.close();
  });

  test('blocking a visitor\'s address ends the chat and refuses the next login', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    const v = await visit(server, { address: '10.0.1.3', name: 'Spammer' });
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Spammer' }).click();
    // On a wide screen the details are open from the start.
    assert.equal(await a.chat.locator('#details-btn').getAttribute('aria-pressed'), 'true');
    await a.chat.locator('#details-list dd', { hasText: '10.0.1.3' }).waitFor();
    await a.chat.locator('#block-btn').click();
    await a.chat.locator('#block-ip', { hasText: '10.0.1.3' }).click();
    await a.chat.locator('.toast', { hasText: '已拉黑 10.0.1.3' }).waitFor();

    const listed = await admin.get('/ipblacks_all');
    assert.ok(listed.result.list.some((e) => e.ip === '10.0.1.3'));
    const refused = v.page.waitForResponse((r) => r.url().includes('/visitor_login'));
    await v.page.reload();
    assert.equal((await (await refused).json()).msg, 'IP已被加入黑名单');
    // Another address still gets in.
    const other = await visit(server, { address: '10.0.1.4' });
    for (const c of [a, v, other]) await c.context.close();
  });

  test('an address of /main opens the view it names, and never /main inside itself', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    await a.page.goto(`${server.url}/main#/setting_ipblack`);
    await a.page.frameLocator('#frame-view').locator('#settings-menu a[aria-current="page"][href="/setting_ipblack"]').waitFor();
    assert.equal(await a.page.locator('#nav a.active').getAttribute('href'), '/setting');
    await a.page.goto(`${server.url}/main#/main`);
    await a.chat.locator('#conn[data-state="open"]').waitFor();
    assert.equal(await a.page.locator('#frame-view').isHidden(), true);
    assert.equal(a.page.frames().length, 3, 'the page and its two frames, nothing nested');
    await a.context.close();
  });

  test('a greeting changed in the settings greets the next visitor', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    await a.page.locator('#nav a[href="/setting"]').click();
    const view = a.page.frameLocator('#frame-view');
    await view.locator('#settings-menu a[href="/setting_welcome"]').click();
    await view.locator('#settings-menu a[aria-current="page"][href="/setting_welcome"]').waitFor();
    await view.locator('#WelcomeMessage').fill('欢迎来到茶叶小店 🍵');
    await view.locator('#save-btn').click();
    await view.locator('#save-state', { hasText: '已保存' }).waitFor();

    const v = await visit(server, { address: '10.0.1.5' });
    await v.page.locator('.msg-agent .bubble', { hasText: '欢迎来到茶叶小店 🍵' }).waitFor();
    // Reloaded, the settings page shows what was stored.
    await a.page.goto(`${server.url}/setting_welcome`);
    await waitFor(async () => (await a.page.locator('#WelcomeMessage').inputValue()) === '欢迎来到茶叶小店 🍵', { what: 'the stored greeting' });
    for (const c of [a, v]) await c.context.close();
  });

  test('the sites that may show the chat window are set beside the embed snippet, by the administrator', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    await a.page.goto(`${server.url}/setting_deploy`);
    await a.page.locator('#ChatFrameAncestors:not([readonly])').fill('https://tea.example\nhttps://*.tea.example');
    await a.page.click('#frame-save');
    await a.page.locator('#frame-state', { hasText: '已保存' }).waitFor();
    const policy = (await fetch(`${server.url}/livechat?kefu_id=admin`)).headers.get('content-security-policy');
    assert.match(policy, /frame-ancestors 'self' https:\/\/tea\.example https:\/\/\*\.tea\.example$/);

    const li = await signIn(server, { username: 'li', password: 'li-password', address: '10.0.0.3' });
    await li.page.goto(`${server.url}/setting_deploy`);
    await li.page.locator('#frame-readonly:not([hidden])', { hasText: '只有管理员' }).waitFor();
    assert.equal(await li.page.locator('#ChatFrameAncestors').inputValue(), 'https://tea.example\nhttps://*.tea.example');
    assert.equal(await li.page.locator('#ChatFrameAncestors').evaluate((t) => t.readOnly), true);
    assert.equal(await li.page.locator('#frame-save').isHidden(), true);
    await admin.post('/config', { key: 'ChatFrameAncestors', value: '' });
    for (const c of [a, li]) await c.context.close();
  });

  test('only the administrator can change the AI prompt, and the page says so', async () => {
    const li = await signIn(server, { username: 'li', password: 'li-password', address: '10.0.0.3' });
    await li.page.goto(`${server.url}/setting_config`);
    await li.page.locator('#ai-readonly:not([hidden])', { hasText: '只有管理员' }).waitFor();
    assert.equal(await li.page.locator('#AIPrompt').evaluate((t) => t.readOnly), true);
    assert.equal(await li.page.locator('#ai-save').isHidden(), true);
    // The built-in prompt is shown while none is set.
    await li.page.locator('#default-prompt[open] #default-prompt-text').waitFor();
    assert.match(await li.page.locator('#default-prompt-text').textContent(), /^You are an AI customer support assistant\.\n/);
    await shot(li.page, 'office-config-agent-zh-desktop');

    const a = await signIn(server, { address: '10.0.0.1' });
    await a.page.goto(`${server.url}/setting_config`);
    await a.page.locator('#AIPrompt:not([readonly])').fill('你是茶叶小店的客服。');
    await a.page.click('#ai-save');
    await a.page.locator('#ai-state', { hasText: '已保存' }).waitFor();
    const stored = await admin.get('/configs');
    assert.equal(stored.result.find((c) => c.conf_key === 'AIPrompt')?.conf_value, '你是茶叶小店的客服。');
    // The mail password goes in, never comes back into the page.
    await a.page.fill('#NoticeEmailPassword', 'mail-secret');
    await a.page.click('#mail-save');
    await a.page.locator('#mail-state', { hasText: '已保存' }).waitFor();
    await a.page.reload();
    await a.page.locator('#mail-pass-help:not([hidden])').waitFor();
    assert.equal(await a.page.locator('#NoticeEmailPassword').inputValue(), '');
    assert.ok(!(await a.page.content()).includes('mail-secret'));
    for (const c of [li, a]) await c.context.close();
  });

  test('the statistics chart draws 46 days with today\'s visitors', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    await a.page.goto(`${server.url}/setting_statistics`);
    const bars = a.page.locator('#chart-box svg rect.bar');
    await waitFor(async () => (await bars.count()) === 46, { what: '46 bars' });
    const today = await bars.last().getAttribute('data-num');
    assert.ok(Number(today) >= 1, `today's bar counts the visitors of this file, got ${today}`);
    assert.ok(Number(await a.page.locator('#stat-visitors').textContent()) >= 1);
    await a.context.close();
  });

  test('a visitor named like markup shows as text in every list and panel', async () => {
    const a = await signIn(server, { address: '10.0.0.1' });
    // The visitor comes through the embed script of a site that knows the visitor's name.
    const site = await hostSite(server, { 'visitor-name': EVIL });
    const v = { context: await personContext({ address: '10.0.1.6' }) };
    v.page = await newPage(v.context);
    await v.page.goto(site);
    await v.page.evaluate(() => window.TarvoChat.open());
    const window_ = v.page.frameLocator('iframe[src*="/livechat"]').first();
    await window_.locator('#status[data-state="online"]').waitFor();
    const chatFrame = v.page.frames().find((f) => f.url().includes('/livechat'));
    await registered(server, await chatFrame.evaluate(() => localStorage.getItem('tarvo.visitor_id')));
    await a.chat.locator('.toast', { hasText: `${EVIL} 来了` }).waitFor();
    const row = a.chat.locator('#visitor-list .visitor', { hasText: EVIL });
    await row.click();
    await window_.locator('#input').fill(EVIL);
    await window_.locator('#input').press('Enter');
    await a.chat.locator('.msg-theirs .bubble', { hasText: EVIL }).waitFor();
    assert.equal(await a.chat.locator('#conv-name').textContent(), EVIL);
    assert.equal(await a.chat.locator('#details-name').textContent(), EVIL);
    assert.equal(await a.chat.locator('#details-list dd', { hasText: 'visitorName' }).textContent(), `visitorName: ${EVIL}`, 'the extra shows decoded, as text');
    await a.chat.locator('#tab-recent').click();
    await a.chat.locator('#visitor-list .visitor-name', { hasText: EVIL }).first().waitFor();

    await a.page.locator('#nav a[href="/pannel"]').click();
    const panel = a.page.frameLocator('#frame-view');
    await panel.locator('#online-list .visitor-name', { hasText: EVIL }).waitFor();
    await shot(a.page, 'office-markup-name-zh-desktop');
    // Picked in the overview, the visitor's conversation opens in the inbox.
    await panel.locator('#online-list .visitor', { hasText: EVIL }).click();
    await a.page.locator('#frame-chat:not([hidden])').waitFor();
    assert.equal(await a.chat.locator('#conv-name').textContent(), EVIL);

    // A referring page that looks like markup, in the details and as the row's host.
    const evilRefer = `https://shop.example/?q=${EVIL}`;
    const w = await visit(server, { address: '10.0.1.9', name: 'Referred', refer: evilRefer });
    await a.chat.locator('#visitor-list .visitor', { hasText: 'Referred' }).click();
    await a.chat.locator('#details-list dd', { hasText: 'shop.example' }).waitFor();
    assert.equal(await a.chat.locator('#details-list dd', { hasText: 'shop.example' }).textContent(), evilRefer);
    assert.match(await a.chat.locator('#visitor-list .visitor', { hasText: 'Referred' }).locator('.visitor-meta').textContent(), /shop\.example$/);
    await w.context.close();

    for (const frame of [a.page.mainFrame(), ...a.page.frames()]) {
      assert.equal(await frame.evaluate(() => window.__pwned), undefined, frame.url());
      assert.equal(await frame.evaluate(() => document.querySelectorAll('body script:not([src]), img[src="x"]').length), 0, frame.url());
    }
    for (const c of [a, v]) await c.context.close();
  });

  test('every page in Chinese and English, on a desktop and a phone', async () => {
    const token = (await (await fetch(`${server.url}/check`, { method: 'POST', body: new URLSearchParams({ username: 'admin', password: 'tarvo-demo' }) })).json()).result.token;
    const pages = ['/login', '/', '/main', '/pannel', '/setting', '/setting_welcome', '/setting_statistics', '/setting_config', '/setting_ipblack',
      '/setting_indexpage', '/setting_indexpages', '/setting_kefu_list', '/roles_list', '/setting_avator', '/setting_modifypass', '/setting_mysql', '/setting_deploy'];
    for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
      for (const [form, device] of [['desktop', DESKTOP], ['phone', PHONE]]) {
        const context = await personContext({ address: '10.0.0.1', locale, device });
        // Signed in from the start (not in the sandboxed frames, which have no storage).
        await context.addInitScript((t) => {
          try { if (!location.pathname.startsWith('/login')) localStorage.setItem('tarvo.token', t); } catch { /* sandboxed */ }
        }, token);
        const page = await newPage(context);
        for (const path of pages) {
          await page.goto(`${server.url}${path}`);
          await page.waitForLoadState('networkidle');
          if (path === '/main') await page.frameLocator('#frame-chat').locator('#conn[data-state="open"]').waitFor();
          await shot(page, `office-page${path === '/' ? '-index' : path.replace(/\//g, '-')}-${lang}-${form}`);
        }
        // Nothing sticks out sideways on a phone.
        if (form === 'phone') {
          await page.goto(`${server.url}/setting_config`);
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no sideways scrolling');
        }
        assert.deepEqual(page.errors, [], `${lang} ${form}`);
        await context.close();
      }
    }
  });
});
