// The pages under strain, measured in the browser: a draft of many lines in
// the chat window, notes about arriving visitors over a conversation, and
// pictures that are slow to load or do not load at all.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { png } from './lib/png.mjs';
import { startServer, db, waitFor, newPage, shot, agent, PHONE, DESKTOP } from './lib/harness.mjs';
import { signIn, visit, say, personContext, TRUSTED_PROXY_ENV } from './lib/office.mjs';
import { visitorCredential } from '../e2e/lib/chat.mjs';

const rectOf = (locator) => locator.evaluate((n) => {
  const r = n.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});
const rectsOf = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => {
  const r = n.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height, text: n.textContent };
}));
const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

// True when a click at the middle of the element reaches the element itself.
const reachable = (locator) => locator.evaluate((n) => {
  const r = n.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && n.contains(hit);
});

const BRAND = 'rgb(37, 99, 235)';
const transparent = (colour) => colour === 'transparent' || /rgba\(.*,\s*0\)$/.test(colour);

describe('the pages under strain', () => {
  let server;
  before(async () => {
    server = await startServer({ env: TRUSTED_PROXY_ENV });
  });

  test('a draft of many lines keeps the send box aligned and usable', async () => {
    const draft = ['这是一段很长的文字，用来看看输入框在多行的时候是否还对齐。This line is long enough to wrap.',
      '第二行 line two', '第三行 line three', '第四行 line four', 'https://shop.example/a-very-long-address-without-any-space-in-it/0123456789abcdef'];
    for (const [form, device, address] of [['phone', PHONE, '10.1.0.1'], ['desktop', DESKTOP, '10.1.0.2']]) {
      const { context, page } = await visit(server, { address, device });
      await page.click('#input');
      for (const [i, line] of draft.entries()) {
        if (i) await page.keyboard.press('Shift+Enter');
        await page.keyboard.insertText(line);
      }
      await shot(page, `layout-draft-${form}`);
      const [box, input, tools, send] = await Promise.all(['.composer-box', '#input', '.composer-tools', '#send-btn'].map((s) => rectOf(page.locator(s))));
      const screen = await page.evaluate(() => ({ width: innerWidth, height: innerHeight, scrollWidth: document.documentElement.scrollWidth }));

      // The text area takes the box's width, starting where the icons start.
      assert.ok(Math.abs(input.left - tools.left) <= 2, `${form}: text area at x ${input.left}, icons at x ${tools.left}`);
      assert.ok(input.left >= box.left && input.right <= box.right, `${form}: text area inside the box`);
      assert.ok(input.width >= box.width - 16, `${form}: text area ${input.width} wide in a box of ${box.width}`);
      assert.ok(await page.locator('#input').evaluate((t) => t.scrollWidth <= t.clientWidth), `${form}: no sideways scrolling in the text`);
      // Icons and send button below the text, on screen and clickable.
      assert.ok(tools.top >= input.bottom - 1 && send.top >= input.bottom - 1, `${form}: buttons below the text`);
      assert.ok(send.right <= box.right && send.bottom <= screen.height, `${form}: send button on screen`);
      for (const id of ['#emoji-btn', '#image-btn', '#file-btn', '#send-btn']) assert.ok(await reachable(page.locator(id)), `${form}: ${id} reachable`);
      assert.ok(screen.scrollWidth <= screen.width, `${form}: no sideways scrolling of the page`);

      // Sent, the box is one row again: icons, text area, send button side by side.
      await page.click('#send-btn');
      await page.locator('.msg-visitor .bubble', { hasText: '第四行 line four' }).waitFor();
      assert.equal(await page.inputValue('#input'), '');
      const [input1, tools1, send1] = await Promise.all(['#input', '.composer-tools', '#send-btn'].map((s) => rectOf(page.locator(s))));
      assert.ok(input1.left >= tools1.right && send1.left >= input1.right && input1.top < tools1.bottom, `${form}: one row after sending`);
      await context.close();
    }
  });

  test('a note about an arriving visitor covers nothing of the conversation or the inbox', async () => {
    const cases = [['desktop', DESKTOP, 'zh-CN', '来了', '10.2.0'], ['phone', PHONE, 'en-US', 'arrived', '10.3.0']];
    for (const [form, device, locale, arrived, net] of cases) {
      const a = await signIn(server, { address: `${net}.1`, device, locale });
      const ann = await visit(server, { address: `${net}.11`, name: `Ann-${form}` });
      await a.chat.locator('#visitor-list .visitor', { hasText: `Ann-${form}` }).click();
      await say(ann.page, `hello from ${form}`);
      await a.chat.locator('.msg-theirs .bubble', { hasText: `hello from ${form}` }).waitFor();
      await a.chat.locator(`.toast:has-text("Ann-${form}")`).waitFor({ state: 'detached' });

      // What must stay readable while a note shows.
      const covers = async (note, selectors) => {
        for (const s of selectors) {
          for (const r of await rectsOf(a.chat.locator(s))) {
            if (r.width && r.height) assert.ok(!overlap(note, r), `${form}: the note covers ${s} "${r.text.slice(0, 40)}"`);
          }
        }
      };
      const bob = await visit(server, { address: `${net}.12`, name: `Bob-${form}` });
      const note = a.chat.locator('.toast', { hasText: `Bob-${form} ${arrived}` });
      await note.waitFor();
      await a.chat.locator('#workplace.has-toasts').waitFor();
      await shot(a.page, `layout-arrival-conversation-${form}`);
      const noteRect = await rectOf(note);
      assert.ok(noteRect.top >= 0 && noteRect.height > 0, `${form}: the note is on screen`);
      await covers(noteRect, ['.conv-head', '.day-line span', '.msg-meta', '.msg .bubble', '#composer']);
      if (form === 'desktop') await covers(noteRect, ['.inbox']);

      // On a phone, the same over the inbox.
      if (form === 'phone') {
        await a.chat.locator('#back-btn').click();
        const cy = await visit(server, { address: `${net}.13`, name: `Cy-${form}` });
        const third = a.chat.locator('.toast', { hasText: `Cy-${form} ${arrived}` });
        await third.waitFor();
        await a.chat.locator('#visitor-list .visitor', { hasText: `Cy-${form}` }).waitFor();
        await shot(a.page, `layout-arrival-inbox-${form}`);
        // Every note on screen, the older ones too.
        for (const r of await rectsOf(a.chat.locator('.toast'))) await covers(r, ['.inbox-head', '#search', '.tab', '#visitor-list .visitor']);
        await cy.context.close();
      }
      // Gone, the notes give their room back.
      await a.chat.locator('#workplace:not(.has-toasts)').waitFor({ timeout: 10000 });
      assert.deepEqual(a.page.errors, []);
      for (const c of [a, ann, bob]) await c.context.close();
    }
  });

  test('a picture shows a neutral box while it loads and says so in words when it cannot load', async () => {
    const kefu = await agent(server);
    const real = `/${await kefu.uploadImage('seen.png', png(60, 40, [22, 163, 74]))}`;
    const missing = real.replace(/[0-9a-f]{32}/, '0'.repeat(32));
    const conn = await db(server.schema);
    // One picture that loads and one that is not there, on each side of a conversation.
    const seed = async (visitorId) => {
      const rows = [['visitor', real], ['kefu', real], ['visitor', missing], ['kefu', missing]];
      await conn.query(
        `INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status) VALUES ${rows.map(() => "(NOW(), NOW(), 'admin', ?, ?, ?, 'read')").join(', ')}`,
        rows.flatMap(([type, src]) => [visitorId, `img[${src}]`, type]),
      );
    };
    // Picture requests wait until the test lets them through.
    const hold = async (context) => {
      const held = [];
      let open = false;
      await context.route(/\/static\/upload\/.*\.png$/, (route) => (open ? route.continue() : held.push(route)));
      return {
        count: () => held.length,
        release: () => { open = true; return Promise.all(held.splice(0).map((r) => r.continue())); },
      };
    };

    const check = async (form, frame, page, failedText, gate) => {
      const bubbles = frame.locator('.bubble-media');
      await waitFor(async () => (await bubbles.count()) === 4 && gate.count() > 0, { what: `${form}: the four pictures shown and asked for` });
      await shot(page, `layout-pictures-loading-${form}`);
      for (const b of await bubbles.all()) {
        const r = await rectOf(b);
        const style = await b.evaluate((n) => ({ background: getComputedStyle(n).backgroundColor, state: n.dataset.state }));
        assert.equal(style.state, 'loading', form);
        assert.ok(r.width >= 120 && Math.abs(r.height - r.width * 0.75) <= 3, `${form}: a box of fixed shape while loading, got ${r.width}×${r.height}`);
        assert.ok(!transparent(style.background) && style.background !== BRAND, `${form}: a neutral box, got ${style.background}`);
      }
      await gate.release();
      await waitFor(async () => (await bubbles.evaluateAll((ns) => ns.map((n) => n.dataset.state))).every((s) => s !== 'loading'), { what: `${form}: the pictures settled` });
      await shot(page, `layout-pictures-settled-${form}`);
      for (const b of await bubbles.all()) {
        const { state, src, text, images } = await b.evaluate((n) => ({ state: n.dataset.state, src: n.getAttribute('href'), text: n.textContent, images: n.querySelectorAll('img').length }));
        if (src === real) {
          assert.equal(state, 'loaded', form);
          const img = await rectOf(b.locator('img'));
          assert.deepEqual([Math.round(img.width), Math.round(img.height)], [60, 40], `${form}: the loaded picture at its own size`);
          assert.ok((await rectOf(b)).width <= img.width + 12, `${form}: no placeholder left around a loaded picture`);
        } else {
          assert.equal(state, 'failed', form);
          assert.equal(text, failedText, form);
          assert.equal(images, 0, `${form}: no broken picture`);
          const r = await rectOf(b);
          assert.ok(r.width >= 120 && r.height >= 60, `${form}: the failed box keeps its size`);
        }
      }
    };

    // The visitor's chat window on a phone, in Chinese.
    const visitor = await personContext({ address: '10.4.0.1', locale: 'zh-CN', device: PHONE });
    await visitor.addInitScript((token) => {
      if (localStorage.getItem('tarvo.visitor_id')) return;
      localStorage.setItem('tarvo.visitor_id', 'v-pictures');
      localStorage.setItem('tarvo.visitor_token', token);
    }, visitorCredential(server, 'v-pictures'));
    await seed('v-pictures');
    const gate = await hold(visitor);
    const page = await newPage(visitor);
    await page.goto(`${server.url}/livechat?kefu_id=admin`);
    await check('chat-phone', page, page, '图片无法加载', gate);
    assert.deepEqual(page.errors, []);

    // The agent's conversation with that visitor on a desktop, in English.
    const a = await signIn(server, { address: '10.4.0.2', locale: 'en-US' });
    const agentGate = await hold(a.context);
    await a.chat.locator('#visitor-list li[data-uid="v-pictures"]').click();
    await check('office-desktop', a.chat, a.page, 'The picture could not be loaded', agentGate);
    assert.deepEqual(a.page.errors, []);
    for (const c of [visitor, a.context]) await c.close();
  });
});
