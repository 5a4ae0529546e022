// The look of the pages as a visitor and an owner meet it: the focus when
// the window opens, the dark scheme, the phone inbox, the canned-reply form
// and the home-page entry of the settings.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, waitFor, newPage, shot, hostSite, agent, PHONE, DESKTOP } from './lib/harness.mjs';
import { signIn, visit, say, personContext, TRUSTED_PROXY_ENV } from './lib/office.mjs';

const COMBOS = [['zh', 'zh-CN', 'desktop', DESKTOP], ['zh', 'zh-CN', 'phone', PHONE], ['en', 'en-US', 'desktop', DESKTOP], ['en', 'en-US', 'phone', PHONE]];
const rectOf = (locator) => locator.evaluate((n) => n.getBoundingClientRect().toJSON());
const onScreen = (r, width) => r.left >= 0 && r.right <= width + 0.5 && r.width > 0;

describe('the look of the pages', () => {
  let server;
  before(async () => {
    server = await startServer({ env: TRUSTED_PROXY_ENV });
  });

  test('opening the embedded window puts the keyboard in its input', async () => {
    for (const [lang, locale, form, device] of COMBOS) {
      const url = await hostSite(server, { lang });
      const context = await personContext({ address: `10.7.20.${lang === 'zh' ? 1 : 2}${form === 'phone' ? 1 : 0}`, locale, device });
      const page = await newPage(context);
      await page.goto(url);
      const launcher = page.getByRole('button', { name: lang === 'zh' ? '打开在线客服' : 'Open live chat' });
      await launcher.click();
      const frame = page.frameLocator('iframe[src*="/livechat"]').first();
      await frame.locator('#status[data-state="online"]').waitFor();
      await waitFor(() => frame.locator('#input').evaluate((n) => document.activeElement === n && document.hasFocus()),
        { what: `${lang} ${form}: the focus in the input` });
      // Typed keys land in the input.
      await page.keyboard.type('hi');
      assert.equal(await frame.locator('#input').inputValue(), 'hi');
      assert.deepEqual(page.errors, []);
      await context.close();
    }
  });

  test('the look: dark by the system setting, the phone inbox, the canned-reply form, the home-page entry', async () => {
    const admin = await agent(server, { socket: false });
    const group = await admin.post('/reply', { group_name: 'After-sales' });
    assert.equal(group.json.code, 200);
    // A long name and message: the inbox must cut them, not widen.
    const long = await visit(server, { address: '10.7.30.9', name: `A visitor with a very long name ${'x'.repeat(60)}` });
    await say(long.page, `A question without any space in it: ${'y'.repeat(120)}`);
    await long.page.locator('.msg-visitor[data-state="sent"]').waitFor();

    for (const [lang, locale, form, device] of COMBOS) {
      for (const colorScheme of ['light', 'dark']) {
        const a = await signIn(server, { address: '10.7.30.1', locale, device });
        await a.page.emulateMedia({ colorScheme });
        const dark = colorScheme === 'dark';
        const surface = (frame) => frame.locator('body').evaluate((b) => getComputedStyle(b).backgroundColor);
        const isDark = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((x, y) => x + y) < 150;
        assert.equal(isDark(await surface(a.chat)), dark, `${form} ${colorScheme}: the workplace`);

        // The inbox on a phone fits its width: times, badges and the bell on screen.
        if (form === 'phone') {
          const width = device.viewport.width;
          assert.ok(await a.chat.locator('html').evaluate((h) => h.scrollWidth <= h.clientWidth), 'no sideways scrolling');
          for (const selector of ['#notify-btn', '#sound-btn', '#visitor-list .visitor-time', '#visitor-list .unread-badge']) {
            for (const r of await a.chat.locator(selector).evaluateAll((ns) => ns.map((n) => n.getBoundingClientRect().toJSON()))) {
              assert.ok(onScreen(r, width), `${selector} at ${r.left}–${r.right} of ${width}`);
            }
          }
          assert.ok((await a.chat.locator('#visitor-list .visitor-time').count()) > 0);
          assert.ok((await a.chat.locator('#visitor-list .unread-badge').count()) > 0);
          await shot(a.page, `owner-inbox-${lang}-phone-${colorScheme}`);
        }

        // The canned-reply form: the add button keeps a button's height beside the tall text field.
        await a.page.goto(`${server.url}/setting`);
        const add = a.page.locator('.reply-add button[type="submit"]').first();
        await add.waitFor();
        const r = await rectOf(add);
        assert.ok(r.height <= 40, `${form}: the add button is ${r.height}px high`);
        assert.equal(isDark(await surface(a.page.mainFrame())), dark, `${form} ${colorScheme}: the settings`);
        await shot(a.page, `owner-replies-${lang}-${form}-${colorScheme}`);

        // The home-page entry of the menu opens the list of home pages, with the menu; its edit button the editor.
        if (colorScheme === 'light') {
          const entry = a.page.locator('#settings-menu a[data-i18n="menuIndexpage"]');
          await entry.click();
          await a.page.waitForURL(/\/setting_indexpages$/);
          await a.page.locator('#settings-menu a[aria-current="page"][href="/setting_indexpages"]').waitFor();
          await a.page.locator('#rows a.btn').click();
          await a.page.waitForURL(/\/setting_indexpage$/);
          await a.page.locator('#about-form').waitFor();
          await a.page.locator('#settings-menu').waitFor();
        }
        assert.deepEqual(a.page.errors, []);
        await a.context.close();
      }
    }

    // The visitor's window follows the scheme too.
    for (const colorScheme of ['light', 'dark']) {
      const context = await personContext({ address: '10.7.31.1', device: PHONE });
      const page = await newPage(context);
      await page.emulateMedia({ colorScheme });
      await page.goto(`${server.url}/livechat?kefu_id=admin`);
      await page.locator('#status[data-state="online"]').waitFor();
      const bg = await page.locator('.chat').evaluate((n) => getComputedStyle(n).backgroundColor);
      assert.equal(bg.match(/\d+/g).slice(0, 3).map(Number).reduce((x, y) => x + y) < 150, colorScheme === 'dark', `the window in ${colorScheme}: ${bg}`);
      await context.close();
    }
  });
});
