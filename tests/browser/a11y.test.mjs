// axe-core over every page of the chat window and the back office, in both
// languages, on a desktop and a phone, in the light and the dark scheme:
// no serious or critical finding. The pages carry what an owner sees after a
// day: visitors with unread messages, canned replies, a blocked address.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, browser, newPage, agent, OUTPUT, PHONE, DESKTOP } from './lib/harness.mjs';
import { axeFindings } from './lib/axe.mjs';
import { TRUSTED_PROXY_ENV } from './lib/office.mjs';
import { newVisitor, visitorSaysOk, nextIp } from '../e2e/lib/chat.mjs';

const PAGES = [
  '/', '/login', '/livechat?kefu_id=admin', '/main', '/chat_main', '/pannel',
  '/setting', '/setting_welcome', '/setting_config', '/setting_ipblack', '/setting_statistics',
  '/setting_indexpages', '/setting_indexpage', '/setting_kefu_list', '/roles_list',
  '/setting_avator', '/setting_modifypass', '/setting_mysql', '/setting_deploy',
];

describe('accessibility of every page', () => {
  let server;
  let token;
  before(async () => {
    server = await startServer({ env: TRUSTED_PROXY_ENV });
    const admin = await agent(server, { socket: false });
    token = admin.token;
    await admin.post('/reply', { group_name: '售后 After-sales' });
    const groups = await admin.get('/replys');
    await admin.post('/reply_content', { group_id: groups.json.result[0].group_id, item_name: '退货 Returns', content: '七天内可以无理由退货。' });
    await admin.post('/ipblack', { ip: '203.0.113.9' });
    // Visitors online with messages the agent has not read: times and badges in the inbox.
    for (const name of ['Ann', 'Bob']) {
      const v = await newVisitor(server, 'admin', { ip: nextIp() });
      await visitorSaysOk(server, v, 'admin', `hello from ${name}, with a question about an order`);
    }
  });

  test('no serious or critical finding in Chinese and English, desktop and phone, light and dark', async () => {
    const b = await browser();
    const all = [];
    const combos = [];
    for (const locale of ['zh-CN', 'en-US']) {
      for (const [form, device] of [['desktop', DESKTOP], ['phone', PHONE]]) {
        for (const colorScheme of ['light', 'dark']) combos.push({ locale, form, device, colorScheme });
      }
    }
    // The eight forms at once, each going through the pages in turn.
    await Promise.all(combos.map(async ({ locale, form, device, colorScheme }) => {
      const context = await b.newContext({ locale, colorScheme, ...device });
      await context.addInitScript((t) => {
        // Also runs in the sandboxed preview frame, which has no storage.
        try { if (!localStorage.getItem('tarvo.token')) localStorage.setItem('tarvo.token', t); } catch { /* no storage */ }
      }, token);
      const page = await newPage(context);
      for (const p of PAGES) {
        await page.goto(`${server.url}${p}`);
        await page.waitForLoadState('networkidle');
        const where = `${p} [${locale} ${form} ${colorScheme}]`;
        for (const f of await axeFindings(page)) all.push(`${where} ${f}`);
        if (colorScheme === 'dark') {
          const name = `a11y-${p.replace(/\?.*/, '').replace(/\W+/g, '') || 'start'}-${locale.slice(0, 2)}-${form}-dark`;
          await page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
        }
      }
      for (const e of page.errors) all.push(`script error [${locale} ${form} ${colorScheme}]: ${e}`);
      await context.close();
    }));
    all.sort();
    const pages = new Set(all.map((f) => f.split(' ')[0]));
    if (all.length) console.log(`${all.length} findings over ${pages.size} pages:\n${all.join('\n')}`);
    assert.deepEqual(all, []);
  });
});
