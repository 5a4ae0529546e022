import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newContext, newPage, shot, PHONE } from './lib/harness.mjs';

describe('start and login pages', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('the start page offers the login and the chat, with the chat button of the site itself', async () => {
    for (const [locale, device, name] of [['zh-CN', undefined, 'start-zh-desktop'], ['en-US', PHONE, 'start-en-phone']]) {
      const context = await newContext({ locale, ...(device ? { device } : {}) });
      const page = await newPage(context);
      await page.goto(`${server.url}/`);
      await page.getByRole('link', { name: locale.startsWith('zh') ? '客服登录' : 'Agent login' }).first().waitFor();
      await page.getByRole('button', { name: locale.startsWith('zh') ? '打开在线客服' : 'Open live chat' }).waitFor();
      await shot(page, name);
      assert.deepEqual(page.errors, []);
      await context.close();
    }
  });

  test('an agent logs in: a wrong password is said in words, the right one leads to the back office', async () => {
    const context = await newContext({ locale: 'en-US' });
    const page = await newPage(context);
    await page.goto(`${server.url}/login`);
    await page.fill('#username', 'admin');
    await page.fill('#password', 'wrong');
    await page.press('#password', 'Enter');
    await page.locator('#error', { hasText: 'Wrong user name or password' }).waitFor();
    await shot(page, 'login-error-en-desktop');
    await page.fill('#password', 'tarvo-demo');
    await Promise.all([page.waitForURL(`${server.url}/main`), page.click('button[type="submit"]')]);
    const token = await page.evaluate(() => localStorage.getItem('tarvo.token'));
    const check = await fetch(`${server.url}/userinfo`, { headers: { 'quorel-token': token } });
    assert.equal((await check.json()).code, 200, 'the kept token is accepted by the API');
    await context.close();
  });
});
