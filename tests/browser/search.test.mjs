// The inbox search in the workplace: hits under the search field with the
// words marked, as text; a hit opens the visitor's conversation at its
// message, marked there too, on a desktop and on a phone, in both languages.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, db, waitFor, shot, PHONE } from './lib/harness.mjs';
import { signIn, TRUSTED_PROXY_ENV } from './lib/office.mjs';

const EVIL = '<img src=x onerror="window.__pwned=1"> order AC-1042 <b>late</b>';
const TARGET = '您好，我想申请退款，订单三天了还没有发货';

describe('the inbox search', () => {
  let server;
  before(async () => {
    server = await startServer({ env: TRUSTED_PROXY_ENV });
    const conn = await db(server.schema);
    // An old conversation the inbox does not list (no visitor online, older
    // than the recent page): the search must still open it.
    await conn.execute("INSERT INTO visitor (created_at, updated_at, name, avator, to_id, visitor_id, status, refer, city, client_ip, source_ip, extra) VALUES (NOW() - INTERVAL 30 DAY, NOW() - INTERVAL 30 DAY, 'Old Wang 老王', '', 'admin', 'old-wang-1', 0, '', '', '203.0.113.7', '203.0.113.7', '')");
    const lines = [];
    for (let i = 0; i < 30; i++) lines.push(`第 ${i} 条：请问尺码偏大还是偏小`);
    lines.splice(5, 0, TARGET, EVIL);
    for (const [i, text] of lines.entries()) {
      await conn.execute("INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status) VALUES (NOW() - INTERVAL 30 DAY + INTERVAL ? MINUTE, NOW(), 'admin', 'old-wang-1', ?, ?, 'read')",
        [i, text, i % 2 ? 'kefu' : 'visitor']);
    }
    // Rows written by hand reach the search at the server's next sweep.
    await waitFor(async () => (await conn.query('SELECT COUNT(*) AS n FROM search_queue'))[0][0].n === 0,
      { timeoutMs: 20000, what: 'the search queue done' });
  });

  for (const { name, device, locale, placeholder } of [
    { name: 'desktop-zh', locale: 'zh-CN', placeholder: '搜索访客和消息' },
    { name: 'phone-en', locale: 'en-US', device: PHONE, placeholder: 'Search visitors and messages' },
  ]) {
    test(`a Chinese phrase found inside a sentence opens the conversation at it (${name})`, async () => {
      const a = await signIn(server, { address: '10.0.0.1', locale, device });
      assert.equal(await a.chat.locator('#search').getAttribute('placeholder'), placeholder);
      await a.chat.locator('#search').fill('申请退款');
      const hit = a.chat.locator('.search-hit', { hasText: '申请退款' });
      await hit.waitFor();
      assert.deepEqual(await a.chat.locator('.search-hit mark').allTextContents(), ['申请退款']);
      assert.equal(await hit.locator('.search-hit-name').textContent(), 'Old Wang 老王');
      await shot(a.page, `office-search-hits-${name}`);
      await hit.click();

      const opened = a.chat.locator('.msg.is-hit');
      await opened.waitFor();
      assert.equal(await a.chat.locator('#conv-name').textContent(), 'Old Wang 老王');
      assert.equal(await opened.locator('.bubble').textContent(), TARGET);
      assert.deepEqual(await opened.locator('.bubble mark').allTextContents(), ['申请退款']);
      // Shown where it is, not at the end of the conversation (30 lines later).
      assert.ok(await opened.evaluate((n) => {
        const box = n.closest('#messages').getBoundingClientRect();
        const r = n.getBoundingClientRect();
        return r.top >= box.top && r.bottom <= box.bottom;
      }), 'the hit is in view');
      await shot(a.page, `office-search-opened-${name}`);
      assert.deepEqual(a.page.errors, []);
      await a.context.close();
    });
  }

  test('markup in a message and in the search text stays text', async () => {
    const a = await signIn(server, { address: '10.0.0.2' });
    await a.chat.locator('#search').fill('AC-1042 <b>');
    const hit = a.chat.locator('.search-hit', { hasText: 'AC-1042' });
    await hit.waitFor();
    assert.equal(await hit.locator('.search-hit-text').textContent(), EVIL);
    assert.deepEqual(await hit.locator('mark').allTextContents(), ['AC-1042', '<b>']);
    assert.equal(await a.chat.locator('#search-results img, #search-results b').count(), 0);
    await hit.click();
    await a.chat.locator('.msg.is-hit').waitFor();
    assert.equal(await a.chat.locator('#messages img[src="x"], #messages b').count(), 0);
    assert.equal(await a.chat.locator('body').evaluate(() => window.__pwned), undefined);

    // No match says so; clearing the field hides the results.
    await a.chat.locator('#search').fill('zzqxjv');
    await a.chat.locator('#search-note', { hasText: '没有找到消息' }).waitFor();
    await a.chat.locator('#search').fill('');
    await a.chat.locator('#search-results[hidden]').waitFor({ state: 'attached' });
    assert.deepEqual(a.page.errors, []);
    await a.context.close();
  });
});
