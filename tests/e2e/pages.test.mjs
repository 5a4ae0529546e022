import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';
import { call, login } from './lib/api.mjs';

const DIRECT_LINK = '\u200B\u200BDirect Link';

// Every page route with the template it renders and the values it hands over.
const PAGES = [
  ['/pannel', 'pannel.html', {}],
  ['/main', 'main.html', { Nav: '' }],
  ['/chat_main', 'chat_main.html', {}],
  ['/setting', 'setting.html', { tab_index: '1-1', action: 'setting' }],
  ['/setting_welcome', 'setting_welcome.html', { tab_index: '1-2', action: 'setting_welcome' }],
  ['/setting_statistics', 'setting_statistics.html', { tab_index: '1-3', action: 'setting_statistics' }],
  ['/setting_mysql', 'setting_mysql.html', { tab_index: '2-4', action: 'setting_mysql' }],
  ['/setting_deploy', 'setting_deploy.html', { tab_index: '2-5', action: 'setting_deploy' }],
  ['/setting_kefu_list', 'setting_kefu_list.html', { tab_index: '3-2', action: 'setting_kefu_list' }],
  ['/setting_avator', 'setting_avator.html', { tab_index: '3-2', action: 'setting_avator' }],
  ['/setting_modifypass', 'setting_modifypass.html', { tab_index: '3-2', action: 'setting_modifypass' }],
  ['/roles_list', 'setting_role_list.html', { tab_index: '3-1', action: 'roles_list' }],
  ['/setting_ipblack', 'setting_ipblack.html', { tab_index: '4-5', action: 'setting_ipblack' }],
  ['/setting_config', 'setting_config.html', { tab_index: '4-6', action: 'setting_config' }],
  ['/setting_indexpage', 'setting_pageindex.html', { tab_index: '4-7', action: 'setting_pageindex' }],
  ['/setting_indexpages', 'setting_indexpages.html', { tab_index: '4-7', action: 'setting_indexpages' }],
];
const TEMPLATES = ['index.html', 'login.html', 'chat_page.html', ...PAGES.map((p) => p[1])];
const VALUES = ['KEFU_ID', 'Refer', 'Nav', 'tab_index', 'action'];

// A template that shows its own name and every value, so an answer tells
// exactly which template ran with what. Nav is written unescaped, the rest escaped.
const probe = (name) => `${name}\n${VALUES.map((v) => (v === 'Nav' ? `${v}={{{${v}}}}` : `${v}={{${v}}}`)).join('\n')}\n`;
const probes = Object.fromEntries(TEMPLATES.map((n) => [`static/templates/${n}`, probe(n)]));

function parseProbe(text) {
  const [name, ...lines] = text.trimEnd().split('\n');
  const values = {};
  for (const line of lines) {
    const i = line.indexOf('=');
    if (line.slice(i + 1) !== '') values[line.slice(0, i)] = line.slice(i + 1);
  }
  return { name, values };
}

async function page(server, path, init) {
  const res = await fetch(server.url + path, { redirect: 'manual', ...init });
  return { res, text: await res.text() };
}

describe('page handlers', () => {
  let server;
  before(async () => {
    server = await startServer({ files: { ...probes, 'html/nav.html': null } });
  });

  test('each page renders its template with its values, as HTML', async () => {
    for (const [path, template, values] of PAGES) {
      const { res, text } = await page(server, path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8', path);
      const got = parseProbe(text);
      assert.equal(got.name, template, path);
      const want = Object.fromEntries(Object.entries(values).filter(([, v]) => v !== ''));
      assert.deepEqual(got.values, want, path);
    }
  });

  test('the chat window takes kefu_id and refer, then Referer, then the direct-link text', async () => {
    const cases = [
      ['/chatIndex?kefu_id=admin&refer=x', {}, { KEFU_ID: 'admin', Refer: 'x' }],
      ['/livechat', {}, { Refer: DIRECT_LINK }],
      ['/livechat?kefu_id=ann', { Referer: 'https://shop.example/cart?id=1' }, { KEFU_ID: 'ann', Refer: 'https://shop.example/cart?id=1' }],
      ['/livechat?refer=', { Referer: 'https://a.example/' }, { Refer: 'https://a.example/' }],
      ['/chatIndex?refer=' + encodeURIComponent('"><script>x</script>'), {}, { Refer: '&quot;&gt;&lt;script&gt;x&lt;/script&gt;' }],
    ];
    for (const [path, headers, values] of cases) {
      const { res, text } = await page(server, path, { headers });
      assert.equal(res.status, 200, path);
      const got = parseProbe(text);
      assert.equal(got.name, 'chat_page.html', path);
      assert.deepEqual(got.values, values, path);
    }
    const { text } = await page(server, '/livechat');
    assert.equal(Buffer.byteLength(parseProbe(text).values.Refer), 17);
  });

  test('the mail list answers 200 with an empty body; favicon.ico and /install have no page', async () => {
    const mail = await page(server, '/mail_list');
    assert.equal(mail.res.status, 200);
    assert.equal(mail.text, '');
    for (const path of ['/favicon.ico', '/install']) {
      const r = await page(server, path);
      assert.equal(r.res.status, 404, path);
      assert.equal(r.text, '404 page not found', path);
    }
  });

  test('once installed, / and /login render their pages', async () => {
    for (const [path, template] of [['/', 'index.html'], ['/login', 'login.html']]) {
      const { res, text } = await page(server, path);
      assert.equal(res.status, 200, path);
      assert.equal(parseProbe(text).name, template, path);
    }
  });
});

describe('the pages\' Content-Security-Policy', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  const policy = async (path) => {
    const { res } = await page(server, path);
    const header = res.headers.get('content-security-policy') ?? '';
    return Object.fromEntries(header.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v.join(' ')]));
  };
  // The scripts of /static/js/, also under the present version's token.
  const scripts = async () => {
    const host = new URL(server.url).host;
    const page = await (await fetch(`${server.url}/livechat?kefu_id=admin`)).text();
    const token = page.match(/\/static\/@([0-9a-f]{12})\//)?.[1];
    assert.ok(token, 'the chat window links its files under the token');
    return `http://${host}/static/js/ http://${host}/static/@${token}/js/`;
  };

  test('every page in frames of this server only, its scripts from /static/js/ only', async () => {
    for (const path of ['/', '/login', ...PAGES.map((p) => p[0])]) {
      const p = await policy(path);
      assert.equal(p['frame-ancestors'], "'self'", path);
      assert.equal(p['script-src'], await scripts(), `${path}: the uploads are scripts of this origin too`);
      assert.equal(p['object-src'], "'none'", path);
    }
    const chat = await policy('/livechat?kefu_id=admin');
    assert.equal(chat['script-src'], await scripts());
    assert.equal(chat['frame-ancestors'], "'self'", 'no site until the administrator names one');
    assert.equal(chat['form-action'], "'none'");
  });

  test('the chat window also in frames of the sites the administrator names', async () => {
    const admin = await login(server, 'admin');
    const set = (value) => call(server, 'POST', '/config', { token: admin, form: { key: 'ChatFrameAncestors', value } });
    assert.equal((await set('https://shop.example, https://*.tea.example:8443\nhttp://127.0.0.1:* ' +
      "evil.example 'unsafe-inline' https://x.example;script-src https://a.example/path *")).body.code, 200);
    for (const path of ['/livechat?kefu_id=admin', '/chatIndex']) {
      assert.equal((await policy(path))['frame-ancestors'],
        "'self' https://shop.example https://*.tea.example:8443 http://127.0.0.1:* *", path);
    }
    assert.equal((await policy('/main'))['frame-ancestors'], "'self'", 'the back office stays at home');

    // The administrator's to set.
    const agent = await call(server, 'POST', '/register', { token: admin, form: { username: 'framer', password: 'framer-pass' } });
    assert.equal(agent.body.code, 200);
    const r = await call(server, 'POST', '/config', { token: await login(server, 'framer', 'framer-pass'), form: { key: 'ChatFrameAncestors', value: '*' } });
    assert.equal(r.text, '{"code":400,"msg":"无权限修改"}');
  });
});

describe('page handlers with other files', () => {
  test('before installation / and /login redirect to /install, other pages still render', async () => {
    const server = await startServer({ install: false, files: probes });
    for (const path of ['/', '/login']) {
      const { res, text } = await page(server, path);
      assert.equal(res.status, 302, path);
      assert.equal(res.headers.get('location'), '/install', path);
      assert.match(text, /href="\/install"/, path);
    }
    assert.equal((await page(server, '/livechat')).res.status, 200);
  });

  test('/main inserts html/nav.html unescaped and reads it again on every request', async () => {
    const nav = '<a href="/setting">设置</a> & <b>more</b>';
    const server = await startServer({ files: { ...probes, 'html/nav.html': nav } });
    assert.equal(parseProbe((await page(server, '/main')).text).values.Nav, nav);
    const fs = await import('node:fs/promises');
    await fs.writeFile(`${server.dir}/html/nav.html`, '<i>changed</i>');
    assert.equal(parseProbe((await page(server, '/main')).text).values.Nav, '<i>changed</i>');
  });

  test('a page whose template is missing answers 500 and the server goes on', async () => {
    const server = await startServer({ files: { ...probes, 'static/templates/setting_ipblack.html': null } });
    const broken = await page(server, '/setting_ipblack');
    assert.equal(broken.res.status, 500);
    assert.equal(broken.text, '');
    assert.equal((await page(server, '/setting_config')).res.status, 200);
  });

  test('the shipped chat window puts the agent and the referrer into the page as escaped attributes', async () => {
    const server = await startServer();
    const { text } = await page(server, '/livechat?kefu_id=' + encodeURIComponent('a"b') + '&refer=' + encodeURIComponent('<x y="1">'));
    assert.match(text, /<body data-kefu-id="a&quot;b" data-refer="&lt;x y=&quot;1&quot;&gt;">/);
    assert.doesNotMatch(text, /<x y=/);
  });
});
