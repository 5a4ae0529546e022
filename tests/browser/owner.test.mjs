// What a site owner and a visitor meet around safety: the first login with
// the demo password, the administrator's edit of an agent, a visitor blocked
// by id.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, db, newPage, shot, agent, PHONE, DESKTOP } from './lib/harness.mjs';
import { signIn, visit, say, personContext, TRUSTED_PROXY_ENV } from './lib/office.mjs';
import { newAgent } from '../e2e/lib/api.mjs';
import { axeFindings } from './lib/axe.mjs';

const COMBOS = [['zh', 'zh-CN', 'desktop', DESKTOP], ['zh', 'zh-CN', 'phone', PHONE], ['en', 'en-US', 'desktop', DESKTOP], ['en', 'en-US', 'phone', PHONE]];
const rectOf = (locator) => locator.evaluate((n) => n.getBoundingClientRect().toJSON());
const onScreen = (r, width) => r.left >= 0 && r.right <= width + 0.5 && r.width > 0;

describe('the owner and the visitor', () => {
  let server;
  let conn;
  before(async () => {
    server = await startServer({ env: TRUSTED_PROXY_ENV, demoFirstLogin: true });
    conn = await db(server.schema);
  });

  // The demo account as installed: its password and the flag the install sets.
  const demoAgain = () => conn.query("UPDATE user SET password = MD5('tarvo-demo'), password_change_required = 1 WHERE name = 'admin'");
  const demoChanged = () => conn.query("UPDATE user SET password = MD5('tarvo-demo'), password_change_required = 0 WHERE name = 'admin'");

  test('the demo password must be changed before the back office opens', async () => {
    const texts = {
      zh: { banner: '请先设置您自己的密码', short: '密码至少需要 8 个字符', same: '新密码不能与当前密码相同' },
      en: { banner: 'First, choose your own password', short: 'A password needs at least 8 characters', same: 'The new password must differ from the current one' },
    };
    for (const [lang, locale, form, device] of COMBOS) {
      await demoAgain();
      const context = await personContext({ address: '10.7.0.1', locale, device });
      const page = await newPage(context);
      await page.goto(`${server.url}/login`);
      await page.fill('#username', 'admin');
      await page.fill('#password', 'tarvo-demo');
      await page.click('#submit');
      await page.waitForURL(/\/setting_modifypass$/);
      await page.locator('#first-login', { hasText: texts[lang].banner }).waitFor();
      assert.equal(await page.locator('#settings-menu').isHidden(), true, 'no way around the change');
      // The workplace is not reachable by its address either.
      await page.goto(`${server.url}/main`);
      await page.waitForURL(/\/setting_modifypass$/);
      await page.goto(`${server.url}/setting_kefu_list`);
      await page.waitForURL(/\/setting_modifypass$/);

      await page.fill('#old_pass', 'tarvo-demo');
      for (const [pw, text] of [['short1', texts[lang].short], ['tarvo-demo', texts[lang].same]]) {
        await page.fill('#new_pass', pw);
        await page.fill('#confirm_new_pass', pw);
        await page.click('#pass-save');
        await page.locator('#pass-state.error', { hasText: text }).waitFor();
      }
      await shot(page, `owner-first-login-${lang}-${form}`);
      assert.deepEqual(await axeFindings(page), [], `${lang} ${form}: the change page`);
      await page.fill('#old_pass', 'tarvo-demo');
      await page.fill('#new_pass', 'my-own-password');
      await page.fill('#confirm_new_pass', 'my-own-password');
      await page.click('#pass-save');
      await page.waitForURL(/\/main$/);
      await page.frameLocator('#frame-chat').locator('#conn[data-state="open"]').waitFor();
      const [[row]] = await conn.query("SELECT password = MD5('my-own-password') AS mine, password_change_required AS flag FROM user WHERE name = 'admin'");
      assert.deepEqual([row.mine, row.flag], [1, 0]);
      assert.deepEqual(page.errors, []);
      await context.close();
    }
    await demoChanged();
  });

  test('the administrator edits an agent and resets its password, which the agent must replace', async () => {
    await demoChanged();
    const admin = await agent(server, { socket: false });
    await newAgent(server, admin.token, 'mei', 'mei-password');
    const texts = { zh: { edit: '编辑', short: '密码至少需要 8 个字符', admin: '管理员' }, en: { edit: 'Edit', short: 'A password needs at least 8 characters', admin: 'Administrator' } };
    for (const [lang, locale, form, device] of COMBOS) {
      const nickname = `小美 ${lang} ${form}`;
      const a = await signIn(server, { address: '10.7.1.1', locale, device });
      await a.page.goto(`${server.url}/setting_kefu_list`);
      const row = a.page.locator('#rows tr[data-name="mei"]');
      await row.getByRole('button', { name: `${texts[lang].edit} mei` }).click();
      const dialog = a.page.locator('#edit-dialog');
      await dialog.waitFor();
      await a.page.fill('#edit-nickname', nickname);
      await a.page.selectOption('#edit-role', '1');
      await a.page.fill('#edit-password', 'short');
      await a.page.click('#edit-save');
      await a.page.locator('#edit-state.error', { hasText: texts[lang].short }).waitFor();
      await shot(a.page, `owner-edit-agent-${lang}-${form}`);
      assert.deepEqual(await axeFindings(a.page), [], `${lang} ${form}: the edit dialog`);
      const box = await rectOf(dialog);
      assert.ok(onScreen(box, device.viewport.width), `${form}: the dialog fits the screen`);
      await a.page.fill('#edit-password', `reset-${lang}-${form}`);
      await a.page.click('#edit-save');
      await dialog.waitFor({ state: 'hidden' });
      // The table shows the new role; a phone hides the nickname column.
      await row.locator('.tag', { hasText: texts[lang].admin }).waitFor();
      if (form === 'desktop') await row.locator('td', { hasText: nickname }).waitFor();
      const [[stored]] = await conn.query('SELECT nickname, role, password_change_required AS flag FROM user WHERE name = ?', ['mei']);
      assert.deepEqual([stored.nickname, stored.role, stored.flag], [nickname, 1, 1]);
      // The administrator's own row offers no reset and no role change.
      await a.page.locator('#rows tr[data-name="admin"]').getByRole('button', { name: `${texts[lang].edit} admin` }).click();
      assert.equal(await a.page.locator('#edit-role').isDisabled(), true);
      assert.equal(await a.page.locator('#edit-password').isDisabled(), true);
      await a.page.click('#edit-cancel');
      assert.deepEqual(a.page.errors, []);
      await a.context.close();

      // Mei signs in with the reset password and is asked for an own one first.
      const context = await personContext({ address: '10.7.1.2', locale, device });
      const page = await newPage(context);
      await page.goto(`${server.url}/login`);
      await page.fill('#username', 'mei');
      await page.fill('#password', `reset-${lang}-${form}`);
      await page.click('#submit');
      await page.waitForURL(/\/setting_modifypass$/);
      await page.locator('#first-login').waitFor();
      await context.close();
    }
  });

  test('a visitor blocked by id sees a clear state; another visitor at the same address chats on', async () => {
    await demoChanged();
    const texts = {
      zh: { choice: '拉黑这位访客', done: '已拉黑这位访客', blocked: '抱歉，您无法在这里发起对话。', status: '无法对话', connecting: '正在连接', earlier: '查看更早的消息', unblock: '取消拉黑' },
      en: { choice: 'Block this visitor', done: 'The visitor is blocked', blocked: 'Sorry, you cannot start a chat here.', status: 'Chat unavailable', connecting: 'Connecting', earlier: 'Show earlier messages', unblock: 'Unblock' },
    };
    for (const [i, [lang, locale, form, device]] of COMBOS.entries()) {
      const t = texts[lang];
      const office = `10.7.${10 + i}`;
      const a = await signIn(server, { address: `${office}.1`, locale, device: DESKTOP });
      const spam = await visit(server, { address: `${office}.50`, name: `Spam-${lang}-${form}`, locale, device });
      const colleague = await visit(server, { address: `${office}.50`, name: `Colleague-${lang}-${form}`, locale, device });
      const spamId = await spam.page.evaluate(() => localStorage.getItem('tarvo.visitor_id'));
      await a.chat.locator('#visitor-list .visitor', { hasText: `Spam-${lang}-${form}` }).click();
      await a.chat.locator('#block-btn').click();
      await a.chat.locator('#block-ip', { hasText: `${office}.50` }).waitFor();
      await shot(a.page, `owner-block-choice-${lang}-desktop`);
      assert.deepEqual(await axeFindings(a.page.frame({ url: /\/chat_main/ })), [], `${lang}: the block dialog`);
      await a.chat.getByRole('button', { name: t.choice }).click();
      await a.chat.locator('.toast', { hasText: t.done }).waitFor();

      // The open window ends at once; after a reload it says why, and nothing else.
      for (const step of ['ended', 'reloaded']) {
        if (step === 'reloaded') await spam.page.reload();
        if (step === 'ended') await spam.page.locator('#state:not([hidden])').waitFor();
        if (step === 'ended') await spam.page.locator('#state-btn').click();
        await spam.page.locator('#state-text', { hasText: t.blocked }).waitFor();
        await spam.page.locator('#status-text', { hasText: t.status }).waitFor();
        assert.equal(await spam.page.locator('#state-btn').isHidden(), true, `${step}: no button that cannot help`);
        assert.equal(await spam.page.locator('#history-more').isHidden(), true, `${step}: no earlier messages offered`);
        assert.equal(await spam.page.locator('#composer').isHidden(), true);
        assert.doesNotMatch(await spam.page.locator('#status-text').textContent(), new RegExp(t.connecting));
      }
      await shot(spam.page, `owner-visitor-blocked-${lang}-${form}`);
      assert.deepEqual(await axeFindings(spam.page), [], `${lang} ${form}: the blocked window`);

      // The colleague behind the same address is not touched.
      await say(colleague.page, `still here ${lang} ${form}`);
      await colleague.page.locator('.msg-visitor[data-state="sent"]').waitFor();

      // Listed in the settings; lifted there, the visitor chats again.
      await a.page.goto(`${server.url}/setting_ipblack`);
      const listed = a.page.locator('#vb-rows tr', { hasText: spamId });
      await listed.waitFor();
      assert.deepEqual(await axeFindings(a.page), [], `${lang}: the blocked visitors`);
      await listed.getByRole('button', { name: `${t.unblock} ${spamId}` }).click();
      await listed.waitFor({ state: 'detached' });
      await spam.page.reload();
      await spam.page.locator('#status[data-state="online"]').waitFor();
      assert.equal(await spam.page.locator('#composer').isVisible(), true);
      for (const c of [a, spam, colleague]) {
        assert.deepEqual(c.page.errors, []);
        await c.context.close();
      }
    }
  });
});
