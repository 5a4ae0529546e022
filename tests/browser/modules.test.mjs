// The shared front-end modules, loaded in the browser from the real server.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newContext, newPage } from './lib/harness.mjs';

describe('front-end modules', () => {
  let page;
  before(async () => {
    const server = await startServer();
    page = await newPage(await newContext());
    // Any page of the server will do as the origin the modules load from.
    await page.goto(`${server.url}/mail_list`);
  });

  test('only our own upload paths become pictures or downloads', async () => {
    const hex = '0123456789abcdef0123456789abcdef';
    const cases = [
      [`img[/static/upload/2025March/${hex}.png]`, { kind: 'image', src: `/static/upload/2025March/${hex}.png` }],
      [`img[/static/upload/2025March/${hex}.jpeg]`, { kind: 'image', src: `/static/upload/2025March/${hex}.jpeg` }],
      [`file[/static/upload/2025March/${hex}.pdf|报价单 v2.pdf]`, { kind: 'file', href: `/static/upload/2025March/${hex}.pdf`, name: '报价单 v2.pdf' }],
      [`file[/static/upload/2025March/${hex}]`, { kind: 'file', href: `/static/upload/2025March/${hex}`, name: hex }],
      // Anything else is text, as it was written.
      [`img[/static/upload/2025March/${hex}.pdf]`, null],
      ['img[https://evil.example/x.png]', null],
      ['img[//evil.example/static/upload/2025March/x.png]', null],
      [`img[/static/upload/../../config/mysql.json]`, null],
      [`img[/static/upload/2025March/${hex}.png] and more`, null],
      ['file[javascript:alert(1)|x]', null],
      [`file[/static/upload/2025March/${hex}.pdf|a\nb]`, null],
      ['<img src=x onerror=alert(1)>', null],
      ['', null],
    ];
    const got = await page.evaluate(async (inputs) => {
      const m = await import('/static/js/lib/content.js');
      return inputs.map((c) => m.parseContent(c));
    }, cases.map((c) => c[0]));
    cases.forEach(([input, want], i) => assert.deepEqual(got[i], want ?? { kind: 'text', text: input }, input));

    const built = await page.evaluate(async (h) => {
      const m = await import('/static/js/lib/content.js');
      return [m.imageMessage(`static/upload/2025March/${h}.gif`), m.fileMessage(`static/upload/2025March/${h}.zip`, 'a\r\nb.zip')];
    }, hex);
    assert.deepEqual(built, [`img[/static/upload/2025March/${hex}.gif]`, `file[/static/upload/2025March/${hex}.zip|a  b.zip]`]);
  });

  test('avatars are same-site paths or https addresses, else the default picture', async () => {
    const cases = [
      ['/static/images/4.jpg', '/static/images/4.jpg'],
      ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
      ['http://cdn.example/a.png', 'D'],
      ['//evil.example/a.png', 'D'],
      ['javascript:alert(1)', 'D'],
      ['data:image/svg+xml,<svg onload=alert(1)>', 'D'],
      ['https://user:pw@cdn.example/a.png', 'D'],
      ['/a b.png', 'D'],
      ['', 'D'],
      [null, 'D'],
    ];
    const got = await page.evaluate(async (inputs) => {
      const m = await import('/static/js/lib/dom.js');
      return inputs.map((s) => m.safeImageSrc(s, 'D'));
    }, cases.map((c) => c[0]));
    cases.forEach(([input, want], i) => assert.equal(got[i], want, String(input)));
  });

  test('the element helper sets text, never markup', async () => {
    const r = await page.evaluate(async () => {
      const { el } = await import('/static/js/lib/dom.js');
      const node = el('p', { text: '<b>x</b>', attrs: { title: '"><i>' } }, ['<i>y</i>', null, el('span', { text: 'z' })]);
      return { html: node.innerHTML, elements: node.querySelectorAll('b, i').length, title: node.title };
    });
    assert.equal(r.elements, 0);
    assert.equal(r.title, '"><i>');
    assert.equal(r.html, '&lt;b&gt;x&lt;/b&gt;&lt;i&gt;y&lt;/i&gt;<span>z</span>');
  });

  test('reconnection pauses grow to the ceiling; the language follows the browser unless chosen', async () => {
    const r = await page.evaluate(async () => {
      const { backoffDelay, goingAwayDelay } = await import('/static/js/lib/socket.js');
      const { pickLanguage } = await import('/static/js/lib/i18n.js');
      const none = () => 0;
      return {
        delays: [1, 2, 3, 4, 5, 6, 7, 20].map((a) => backoffDelay(a, { minDelay: 1000, maxDelay: 30000, random: none })),
        jittered: backoffDelay(3, { minDelay: 1000, maxDelay: 30000, random: () => 0.999 }),
        away: [0, 0.5, 0.999].map((x) => goingAwayDelay({ minDelay: 1000, random: () => x })),
        langs: [
          pickLanguage('', ['zh-TW', 'en']), pickLanguage('', ['de', 'en-GB']), pickLanguage('', ['fr']),
          pickLanguage('en', ['zh-CN']), pickLanguage('zh', ['en']), pickLanguage('xx', ['zh-Hans-CN']),
        ],
      };
    });
    assert.deepEqual(r.delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.ok(r.jittered < 4000 && r.jittered >= 3200, `jitter keeps within a fifth: ${r.jittered}`);
    assert.deepEqual(r.away, [500, 1750, 2998], 'the pages of a server going away return over two and a half seconds');
    assert.deepEqual(r.langs, ['zh', 'en', 'en', 'en', 'zh', 'zh']);
  });

  test('API answers become values: success, refusal, failure and no JSON', async () => {
    const r = await page.evaluate(async () => {
      const api = await import('/static/js/lib/api.js');
      return {
        ok: api.answerOf(200, '{"code":200,"msg":"ok","result":{"a":1}}'),
        refused: api.answerOf(200, '{"code":400,"msg":"内容不能为空"}'),
        login: api.answerOf(200, '{"code":401,"message":"Incorrect username or password"}'),
        http400: api.answerOf(400, '{"code":400,"msg":"guest not found"}'),
        notJson: api.answerOf(404, '404 page not found'),
        missing: await api.get('/no-such-route'),
      };
    });
    assert.deepEqual(r.ok, { ok: true, status: 200, code: 200, msg: 'ok', result: { a: 1 }, error: '' });
    assert.equal(r.refused.ok, false);
    assert.equal(r.refused.msg, '内容不能为空');
    assert.equal(r.login.msg, 'Incorrect username or password');
    assert.deepEqual([r.http400.ok, r.http400.status, r.http400.msg], [false, 400, 'guest not found']);
    assert.deepEqual([r.notJson.ok, r.notJson.error], [false, 'not json']);
    assert.deepEqual([r.missing.ok, r.missing.status, r.missing.error], [false, 404, 'not json']);
  });
});
