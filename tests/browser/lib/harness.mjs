// Browser tests: Debian's chromium driven by playwright-core, against the real
// tarvo binary started by the end-to-end harness. Screenshots of what a
// person would see go to tests/browser/output/ (not kept in git).
import { after } from 'node:test';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

import { waitFor } from '../../e2e/lib/server.mjs';

export { startServer, db, waitFor } from '../../e2e/lib/server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const OUTPUT = path.resolve(HERE, '..', 'output');
fs.mkdirSync(OUTPUT, { recursive: true });

export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
export const DESKTOP = { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 };

// Closed when the test file ends. (An after() hook registered inside a
// before() hook would run as soon as that hook is done.)
const leftovers = new Set();

let browserPromise;
export function browser() {
  browserPromise ??= chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
  return browserPromise;
}
after(async () => {
  for (const close of leftovers) await close();
  if (browserPromise) await (await browserPromise).close();
});

// A new browser profile (its own storage) with a language and a screen.
export async function newContext({ locale = 'zh-CN', device = DESKTOP } = {}) {
  const b = await browser();
  return b.newContext({ locale, ...device });
}

// A page that records script errors, so that a test can say there were none.
export async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
}

// Another site on another port that embeds the widget script of `server`.
// `attrs` become data- attributes of the script tag. The page carries its
// own aggressive styles, to show that they do not reach the widget.
export async function hostSite(server, attrs = {}) {
  // The sites are served from 127.0.0.1 on ports of their own; the owner lists them.
  const admin = await agent(server, { socket: false });
  const allowed = await admin.post('/config', { key: 'ChatFrameAncestors', value: 'http://127.0.0.1:*' });
  if (allowed.json?.code !== 200) throw new Error(`listing the test sites failed: ${JSON.stringify(allowed)}`);
  const tag = Object.entries({ 'kefu-id': 'admin', ...attrs })
    .map(([k, v]) => ` data-${k}="${String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"`).join('');
  const html = `<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Shop</title>
<style>
  * { font-family: Georgia, serif !important; }
  body { margin: 0; background: #f3efe6; }
  button { background: rgb(255, 0, 0) !important; border: 4px dashed black !important; border-radius: 0 !important; }
  iframe, div { border: 3px solid rgb(0, 128, 0) !important; }
  header, footer { padding: 24px; background: #23201c; color: #fff; }
</style></head>
<body><header><h1>Tea &amp; Things</h1></header>
<main style="padding: 24px"><p>Fine teas from small gardens.</p><button id="own">The shop's own button</button></main>
<footer>Footer</footer>
<script>window.__globalsBefore = Object.keys(window);</script>
<script src="${server.url}/static/js/widget.js"${tag} async></script>
</body></html>`;
  const site = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(html);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  leftovers.add(() => new Promise((resolve) => {
    site.closeAllConnections();
    site.close(resolve);
  }));
  return `http://127.0.0.1:${site.address().port}/shop/tea.html`;
}

// ---- the agent, played through the API and the WebSocket ----

// The agent's requests leave from another loopback address than the browser's,
// so the two do not share the per-address sending budget.
const AGENT_ADDRESS = '127.0.0.2';

function request(server, method, pathAndQuery, { form, headers = {}, body, contentType } = {}) {
  return new Promise((resolve, reject) => {
    const payload = form ? new URLSearchParams(form).toString() : body;
    const req = http.request(`${server.url}${pathAndQuery}`, {
      method,
      localAddress: AGENT_ADDRESS,
      headers: {
        ...headers,
        ...(payload !== undefined ? { 'content-type': contentType || 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(payload) } : {}),
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; });
      res.on('end', () => {
        try { resolve({ status: res.statusCode, json: JSON.parse(text) }); } catch { resolve({ status: res.statusCode, text }); }
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// An agent logged in through the API; with `socket` (the default) also
// connected to /ws_kefu, which replaces any other connection of that agent.
export async function agent(server, { username = 'admin', password = 'tarvo-demo', socket = true } = {}) {
  const login = await request(server, 'POST', '/check', { form: { username, password } });
  const token = login.json?.result?.token;
  if (!token) throw new Error(`agent login failed: ${JSON.stringify(login)}`);
  const frames = [];
  if (socket) {
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/ws_kefu?quorel-token=${encodeURIComponent(token)}`, { localAddress: AGENT_ADDRESS });
    ws.on('message', (data) => {
      try { frames.push(JSON.parse(String(data))); } catch { /* not a push */ }
    });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    leftovers.add(() => ws.terminate());
  }
  const auth = { 'quorel-token': token };
  return {
    token,
    frames,
    messages: () => frames.filter((f) => f.type === 'message').map((f) => f.data),
    send: (visitorId, content) => request(server, 'POST', '/kefu/message', { headers: auth, form: { to_id: visitorId, content, type: 'kefu' } }),
    // Uploads a picture as the back office does; answers the stored path.
    async uploadImage(name, bytes) {
      const boundary = `----tarvo${Date.now()}`;
      const body = Buffer.concat([
        Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="imgfile"; filename="${name}"\r\nContent-Type: image/png\r\n\r\n`),
        bytes,
        Buffer.from(`\r\n--${boundary}--\r\n`),
      ]);
      const r = await new Promise((resolve, reject) => {
        const req = http.request(`${server.url}/uploadimg`, {
          method: 'POST',
          localAddress: AGENT_ADDRESS,
          headers: { ...auth, 'content-type': `multipart/form-data; boundary=${boundary}`, 'content-length': body.length },
        }, (res) => {
          let text = '';
          res.setEncoding('utf8').on('data', (d) => { text += d; });
          res.on('end', () => resolve(JSON.parse(text)));
        });
        req.on('error', reject);
        req.end(body);
      });
      if (r.code !== 200) throw new Error(`upload failed: ${JSON.stringify(r)}`);
      return r.result.path;
    },
    get: (pathAndQuery) => request(server, 'GET', pathAndQuery, { headers: auth }),
    post: (pathAndQuery, form) => request(server, 'POST', pathAndQuery, { headers: auth, form }),
  };
}

// Waits until the server has registered the visitor's live connection, which it
// does just after the handshake that the page already sees as open: the
// agent's list of visitors online names it then.
const watchers = new WeakMap();
export async function registered(server, visitorId) {
  if (!watchers.has(server)) watchers.set(server, agent(server, { socket: false }));
  const watcher = await watchers.get(server);
  await waitFor(async () => (await watcher.get('/visitors_kefu_online')).json?.result?.some((v) => v.uid === visitorId),
    { what: `the live connection of ${visitorId} at the server` });
}

// The visitor id that the chat page keeps in the browser's storage.
export const visitorIdOf = (page) => page.evaluate(() => localStorage.getItem('tarvo.visitor_id'));

// Texts of the message bubbles of one side ('agent' or 'visitor'), in order.
export const bubbles = (frame, side) => frame.locator(`.msg-${side} .bubble`).allTextContents();
