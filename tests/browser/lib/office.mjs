// The back office in the browser: agents and visitors in contexts of their
// own, each seen by the server at an address of its own (the server trusts
// the loopback proxy's X-Forwarded-For), so blocking one address or the
// per-address sending budget touches only that person.
import { newContext, newPage, registered, visitorIdOf } from './harness.mjs';

export const TRUSTED_PROXY_ENV = { TARVO_TRUSTED_PROXIES: '127.0.0.1' };

export async function personContext({ address, locale = 'zh-CN', device } = {}) {
  const context = await newContext({ locale, ...(device ? { device } : {}) });
  if (address) await context.setExtraHTTPHeaders({ 'X-Forwarded-For': address });
  return context;
}

// Signs in through the login page and waits for the workplace's live connection.
export async function signIn(server, { username = 'admin', password = 'tarvo-demo', address, locale, device } = {}) {
  const context = await personContext({ address, locale, device });
  const page = await newPage(context);
  await page.goto(`${server.url}/login`);
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('#submit');
  await page.waitForURL(/\/main/);
  const chat = page.frameLocator('#frame-chat');
  await chat.locator('#conn[data-state="open"]').waitFor();
  return { context, page, chat };
}

// A visitor's chat window; `name` goes to the server as the site's visitor
// name, `refer` as the page the visitor came from.
export async function visit(server, { address, name, refer, locale = 'zh-CN', kefu = 'admin', device } = {}) {
  const context = await personContext({ address, locale, device });
  const page = await newPage(context);
  // Unpadded, as the embed script sends it.
  const extra = name ? `#extra=${encodeURIComponent(Buffer.from(JSON.stringify({ visitorName: name })).toString('base64').replace(/=+$/, ''))}` : '';
  const from = refer ? `&refer=${encodeURIComponent(refer)}` : '';
  await page.goto(`${server.url}/livechat?kefu_id=${kefu}${from}${extra}`);
  await page.locator('#status[data-state="online"]').waitFor();
  // The page sees its socket open a moment before the server has registered it.
  if (kefu === 'admin') await registered(server, await visitorIdOf(page));
  return { context, page };
}

export async function say(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}
