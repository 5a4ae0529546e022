import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, newContext, newPage, shot, hostSite, waitFor, PHONE } from './lib/harness.mjs';

// What the chat window costs a site: the bytes its page loads before the
// visitor opens the window, and how soon the window is ready once clicked,
// on a slow mobile line (the "Slow 4G" of Chromium's developer tools).
const SLOW_4G = { offline: false, latency: 562.5, downloadThroughput: (1.6e6 / 8) * 0.9, uploadThroughput: (750e3 / 8) * 0.9 };
const BUDGET_BEFORE_OPEN = 15 * 1024;

const STATIC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'static');

// The modules the window's script needs before it runs: its static imports,
// followed from the sources (a dynamic import() is left for later).
function staticImports(entry) {
  const seen = new Set();
  const visit = (rel) => {
    if (seen.has(rel)) return;
    seen.add(rel);
    const source = fs.readFileSync(path.join(STATIC, rel), 'utf8');
    for (const [, specifier] of source.matchAll(/^import\s[^'"]*['"]([^'"]+)['"]/gm)) {
      visit(path.posix.join(path.posix.dirname(rel), specifier));
    }
  };
  visit(entry);
  return [...seen].map((rel) => `/${rel}`).sort();
}

const chatFrame = (page) => page.frameLocator('iframe[src*="/livechat"]').first();

// Every finished request of the page and its frames, with the bytes that
// crossed the wire (headers included; nothing for a cached answer).
async function recordNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  const requests = new Map();
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url, bytes: 0, done: false }));
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    r.headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    r.status = e.response.status;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (r) Object.assign(r, { bytes: e.encodedDataLength, done: true });
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  await cdp.send('Network.enable');
  return {
    cdp,
    take() {
      const list = [...requests.values()];
      requests.clear();
      return list;
    },
  };
}

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
const sum = (list) => list.reduce((n, r) => n + r.bytes, 0);

// Marks, in every frame, the moments a test asks about: the click on the
// launcher, the window's "ready" message, the window's socket online, and
// the launcher's first appearance.
async function markMoments(context) {
  await context.addInitScript(() => {
    const now = () => performance.timeOrigin + performance.now();
    if (window.top === window) {
      document.addEventListener('click', () => { window.__clickAt ??= now(); }, true);
      window.addEventListener('message', (e) => {
        if (e.data?.source === 'tarvo-chat' && e.data.type === 'ready') window.__readyAt ??= now();
      });
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-tarvo-chat]')) {
          window.__buttonAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    } else {
      new MutationObserver(() => {
        if (document.querySelector('#status[data-state="online"]')) window.__onlineAt ??= now();
      }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-state'] });
    }
  });
}

// A visitor's browser on `url`, its moments marked and its requests
// recorded, on the given emulated line if any.
async function visit(url, { locale = 'en-US', device, line } = {}) {
  const context = await newContext({ locale, device });
  await markMoments(context);
  const page = await newPage(context);
  const net = await recordNetwork(page);
  if (line) await net.cdp.send('Network.emulateNetworkConditions', line);
  await page.goto(url, { waitUntil: 'load' });
  return { context, page, net };
}

async function openAndTime(page, { loadingShot } = {}) {
  await page.getByRole('button', { name: 'Open live chat' }).click();
  if (loadingShot) await shot(page, loadingShot);
  await waitFor(() => page.evaluate(() => window.__readyAt), { what: 'the window to say it is ready', timeoutMs: 30000 });
  const frame = chatFrame(page);
  await frame.locator('#status[data-state="online"]').waitFor({ timeout: 30000 });
  const clickAt = await page.evaluate(() => window.__clickAt);
  const readyAt = await page.evaluate(() => window.__readyAt);
  const onlineAt = await frame.locator('body').evaluate(() => window.__onlineAt);
  return { ready: readyAt - clickAt, online: onlineAt - clickAt };
}

describe('the weight of the chat window on a site', () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test('before the first open the page loads only the small embed script, compressed; the window comes on the click', async () => {
    for (const { device, name, lang, open } of [
      { name: 'en-desktop', lang: 'en', open: 'Open live chat' },
      { name: 'zh-phone', device: PHONE, lang: 'zh', open: '打开在线客服' },
    ]) {
      const url = await hostSite(server, { lang });
      const { context, page, net } = await visit(url, { locale: lang === 'zh' ? 'zh-CN' : 'en-US', device });
      await page.getByRole('button', { name: open }).waitFor();
      // Long enough for an idle-time or late load to show itself.
      await new Promise((r) => setTimeout(r, 2500));
      const before = net.take();
      const ours = before.filter((r) => r.url.startsWith(server.url));
      assert.deepEqual(ours.map((r) => new URL(r.url).pathname), ['/static/js/widget.js'], 'only the embed script');
      const widget = ours[0];
      assert.equal(widget.headers['content-encoding'], 'br');
      assert.equal(widget.headers.vary, 'Accept-Encoding');
      // Its address is the one site owners paste, so it is asked about again each time.
      assert.equal(widget.headers['cache-control'], 'no-cache');
      assert.ok(widget.headers.etag);
      assert.ok(sum(before) <= BUDGET_BEFORE_OPEN, `${kb(sum(before))} before the first open`);
      console.log(`weight (${name}): the page loads ${kb(sum(before))} before the first open, `
        + `${kb(sum(ours))} of it from the chat server; the button is there ${Math.round(await page.evaluate(() => window.__buttonAt))} ms after the page began`);
      await shot(page, `weight-closed-${name}`);

      await page.getByRole('button', { name: open }).click();
      const frame = chatFrame(page);
      await frame.locator('#status[data-state="online"]').waitFor();
      await frame.locator('#input:focus').waitFor();
      await page.waitForLoadState('networkidle');
      const opened = net.take().filter((r) => r.url.startsWith(server.url) && r.done);
      // Every script and style sheet of the window is compressed and
      // addressed under the present version, so that it is kept for a year.
      // (Pictures named by the server's data, such as the agent's, keep
      // their plain addresses and are asked about again.)
      const statics = opened.filter((r) => new URL(r.url).pathname.startsWith('/static/'));
      for (const r of statics.filter((f) => /\.(js|css)$/.test(f.url))) {
        assert.match(new URL(r.url).pathname, /^\/static\/@[0-9a-f]{12}\//, `${r.url} is versioned`);
      }
      const files = statics.filter((r) => new URL(r.url).pathname.startsWith('/static/@'));
      assert.ok(files.length >= 13, `${files.length} files`);
      for (const r of files) {
        const { pathname } = new URL(r.url);
        assert.equal(r.headers['cache-control'], 'public, max-age=31536000, immutable', pathname);
        if (/\.(js|css|svg)$/.test(pathname)) assert.equal(r.headers['content-encoding'], 'br', pathname);
      }
      // The page names each module its script needs, so that all come in
      // one round trip rather than one per level of imports.
      const preloaded = await frame.locator('link[rel="modulepreload"]').evaluateAll((links) => links.map((l) => new URL(l.href).pathname));
      assert.deepEqual(preloaded.map((p) => p.replace(/^\/static\/@[0-9a-f]+/, '')).sort(), staticImports('js/chat/main.js'));
      console.log(`weight (${name}): opening loads ${files.length} files, ${kb(sum(files))}, then the window talks to the server`);
      await shot(page, `weight-open-${name}`);
      assert.deepEqual(page.errors, []);
      await context.close();
    }
  });

  test('on a slow mobile line the window is ready soon after the click, and sooner on the next page', async () => {
    const url = await hostSite(server, { lang: 'en' });
    const { context, page, net } = await visit(url, { device: PHONE, line: SLOW_4G });
    await page.getByRole('button', { name: 'Open live chat' }).waitFor();
    const buttonAt = await page.evaluate(() => window.__buttonAt);
    net.take();

    const first = await openAndTime(page, { loadingShot: 'weight-loading-en-phone' });
    console.log(`weight (Slow 4G): first open: window ready ${Math.round(first.ready)} ms after the click, online after ${Math.round(first.online)} ms; `
      + `the button showed ${Math.round(buttonAt)} ms after the page began`);
    net.take();

    // The next page of the site: its versioned files come from the cache.
    await page.goto(url.replace('tea.html', 'cups.html'), { waitUntil: 'load' });
    await page.getByRole('button', { name: 'Open live chat' }).waitFor();
    net.take();
    const next = await openAndTime(page);
    const fetched = net.take().filter((r) => new URL(r.url).pathname.startsWith('/static/@') && !r.cached);
    assert.deepEqual(fetched.map((r) => r.url), [], 'no versioned file fetched again');
    console.log(`weight (Slow 4G): next page's open: window ready ${Math.round(next.ready)} ms after the click, online after ${Math.round(next.online)} ms`);

    // Generous bounds: the figures above are what counts.
    assert.ok(first.ready < 4000, `ready after ${first.ready} ms`);
    assert.ok(next.ready < first.ready, 'the cached window is ready sooner');
    assert.ok(next.ready < 2000, `ready on the next page after ${next.ready} ms`);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('with data-load="idle" the window loads before the first open and is ready at the click', async () => {
    const url = await hostSite(server, { lang: 'en', load: 'idle', color: '#0f766e', text: 'Chat with us' });
    const { context, page, net } = await visit(url, { device: PHONE, line: SLOW_4G });
    // The window announced itself before anyone clicked.
    await waitFor(() => page.evaluate(() => window.__readyAt), { what: 'the window loaded while closed', timeoutMs: 30000 });
    await chatFrame(page).locator('#status[data-state="online"]').waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__clickAt), undefined);
    const launcher = page.getByRole('button', { name: 'Open live chat' });
    assert.equal(await launcher.evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(15, 118, 110)');
    await launcher.click();
    await chatFrame(page).locator('#input:focus').waitFor();
    const shown = await page.evaluate(() => performance.timeOrigin + performance.now() - window.__clickAt);
    console.log(`weight (Slow 4G, data-load="idle"): the page loaded ${kb(sum(net.take()))} in all; the window had its input focused ${Math.round(shown)} ms after the click`);
    assert.ok(shown < 1000, `input focused ${shown} ms after the click`);
    await context.close();
  });
});
