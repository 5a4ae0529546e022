import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './lib/server.mjs';
import { call, login } from './lib/api.mjs';

const LIMIT = 90 * 1024 * 1024;
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];

function monthDir() {
  const now = new Date();
  return `static/upload/${now.getFullYear()}${MONTHS[now.getMonth()]}/`;
}

// Uploads need a credential: these are the back office's, with an agent token,
// unless a visitor's credential is given.
let token;
function upload(server, route, field, name, bytes, { visitorToken } = {}) {
  const form = new FormData();
  form.append(field, new Blob([bytes]), name);
  return call(server, 'POST', route, visitorToken ? { multipart: form, visitorToken } : { multipart: form, token });
}

const PNG = Buffer.from('\x89PNG\r\n\x1a\n', 'latin1');
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
const GIF = Buffer.from('GIF89a');
const image = (head, size = 64) => Buffer.concat([head, Buffer.alloc(size - head.length, 7)]);

describe('file uploads', () => {
  let server;
  before(async () => {
    // Every upload here is the administrator's: its share of uploads is tested below.
    server = await startServer({ env: { TARVO_UPLOADS_PER_MINUTE: '1000' } });
    token = await login(server, 'admin');
  });

  test('images: extensions in any letter case, content of the type named, nothing else', async () => {
    assert.ok(!fs.existsSync(path.join(server.dir, 'static/upload')), 'starts without an upload root');
    const png = Buffer.from('\x89PNG\r\n\x1a\n fake image', 'latin1');
    const ok = await upload(server, '/uploadimg', 'imgfile', 'Holiday.PNG', png);
    assert.equal(ok.body.code, 200);
    assert.equal(ok.body.msg, '上传成功!');
    assert.deepEqual(Object.keys(ok.body.result), ['path']);
    const stored = ok.body.result.path;
    assert.ok(stored.startsWith(monthDir()), stored);
    assert.match(stored.slice(monthDir().length), /^[0-9a-f]{32}\.png$/);
    assert.deepEqual(fs.readFileSync(path.join(server.dir, stored)), png);

    const back = await fetch(`${server.url}/${stored}`);
    assert.equal(back.status, 200);
    assert.equal(back.headers.get('content-type'), 'image/png');
    assert.equal(back.headers.get('content-disposition'), null);
    assert.equal(back.headers.get('x-content-type-options'), 'nosniff');

    // The same name again gets another stored name.
    const second = await upload(server, '/uploadimg', 'imgfile', 'Holiday.PNG', png);
    assert.notEqual(second.body.result.path, stored);

    for (const [name, bytes] of [['a.JPG', JPEG], ['b.jpeg', JPEG], ['c.gif', GIF], ['c87.gif', Buffer.from('GIF87a')],
      ['dir.x/d.png', PNG]]) {
      assert.equal((await upload(server, '/uploadimg', 'imgfile', name, image(bytes))).body.code, 200, name);
    }
    const refused = '{"code":400,"msg":"上传失败!只允许png,jpg,gif,jpeg文件"}';
    for (const [name, bytes] of [['photo.png.exe', image(PNG)], ['noext', image(PNG)], ['x.png/evil', image(PNG)],
      ['page.svg', '<svg/>'],
      // Content that is not the image its name says.
      ['x.png', 'x'], ['page.png', '<html><script>alert(1)</script>'], ['short.png', PNG.subarray(0, 7)],
      ['swapped.jpg', image(PNG)], ['swapped.png', image(GIF)], ['empty.gif', '']]) {
      assert.equal((await upload(server, '/uploadimg', 'imgfile', name, bytes)).text, refused, name);
    }
  });

  test('the wrong field or no form at all', async () => {
    const failed = '{"code":400,"msg":"上传失败!"}';
    assert.equal((await upload(server, '/uploadimg', 'realfile', 'a.png', 'x')).text, failed);
    assert.equal((await upload(server, '/uploadfile', 'imgfile', 'a.txt', 'x')).text, failed);
    assert.equal((await call(server, 'POST', '/uploadfile', { form: { realfile: 'a.txt' }, token })).text, failed);
  });

  test('any file below 90 MiB, served back as an attachment', async () => {
    const html = '<script>alert(1)</script>';
    const r = await upload(server, '/uploadfile', 'realfile', '报告 Notes.HTML', html);
    assert.equal(r.body.code, 200);
    assert.deepEqual(Object.keys(r.body.result), ['ext', 'name', 'path', 'size']);
    assert.equal(r.body.result.ext, '.html');
    assert.equal(r.body.result.name, '报告 Notes.HTML');
    assert.equal(r.body.result.size, Buffer.byteLength(html));
    assert.match(r.body.result.path, /^static\/upload\/\d{4}[A-Z][a-z]+\/[0-9a-f]{32}\.html$/);

    const back = await fetch(`${server.url}/${r.body.result.path}`);
    assert.equal(back.status, 200);
    assert.match(back.headers.get('content-disposition'), /^attachment/);
    assert.equal(back.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(await back.text(), html);

    const bare = await upload(server, '/uploadfile', 'realfile', 'README', 'plain');
    assert.equal(bare.body.result.ext, '');
    assert.match(bare.body.result.path, /\/[0-9a-f]{32}$/);
  });

  test('the size limit is checked on the received file', async () => {
    const atLimit = await upload(server, '/uploadfile', 'realfile', 'big.bin', Buffer.alloc(LIMIT, 7));
    assert.equal(atLimit.text, '{"code":400,"msg":"上传失败!不允许超过90M"}');

    const below = await upload(server, '/uploadfile', 'realfile', 'big.bin', Buffer.alloc(LIMIT - 1, 7));
    assert.equal(below.body.code, 200);
    assert.equal(below.body.result.size, LIMIT - 1);
    assert.equal(fs.statSync(path.join(server.dir, below.body.result.path)).size, LIMIT - 1);
    fs.rmSync(path.join(server.dir, below.body.result.path));

    // Images keep to the same limit.
    const bigImage = await upload(server, '/uploadimg', 'imgfile', 'big.png', image(PNG, LIMIT));
    assert.equal(bigImage.text, '{"code":400,"msg":"上传失败!不允许超过90M"}');
  });
});

describe('each uploader\'s share', () => {
  let server;
  before(async () => {
    server = await startServer({ env: { TARVO_UPLOADS_PER_MINUTE: '3', TARVO_UPLOAD_MB_PER_DAY: '1' } });
  });
  const tooFast = '{"code":400,"msg":"上传失败!上传过于频繁，请稍后再试"}';
  // A new visitor's credential.
  const visitor = async () => {
    const r = await call(server, 'POST', '/visitor_login', { form: { to_id: 'admin', visitor_id: '', refer: 'r' } });
    assert.equal(r.body.code, 200, r.text);
    return r.body.result.visitor_token;
  };
  const full = '{"code":400,"msg":"上传失败!今日上传已达上限"}';

  test('uploads a minute, counted for each visitor', async () => {
    const [v1, v2] = [await visitor(), await visitor()];
    const answers = [];
    for (let i = 0; i < 6; i++) {
      const route = i % 2 ? ['/uploadfile', 'realfile', 'n.txt', 'note'] : ['/uploadimg', 'imgfile', 'p.png', image(PNG)];
      answers.push((await upload(server, ...route, { visitorToken: v1 })).text);
    }
    // The first upload is not counted, then three are.
    assert.deepEqual(answers.map((a) => a === tooFast), [false, false, false, false, true, true]);
    assert.ok(answers.slice(0, 4).every((a) => JSON.parse(a).code === 200), answers.join('\n'));
    assert.equal((await upload(server, '/uploadfile', 'realfile', 'n.txt', 'x', { visitorToken: v2 })).body.code, 200,
      'another visitor is not held back');
  });

  test('megabytes a day, counted for each visitor', async () => {
    const [day, other] = [await visitor(), await visitor()];
    const part = 600 * 1024;
    assert.equal((await upload(server, '/uploadfile', 'realfile', 'a.bin', Buffer.alloc(part), { visitorToken: day })).body.code, 200);
    assert.equal((await upload(server, '/uploadimg', 'imgfile', 'b.png', image(PNG, part), { visitorToken: day })).text, full);
    // A refused upload takes nothing of the share.
    assert.equal((await upload(server, '/uploadfile', 'realfile', 'c.bin', Buffer.alloc(400 * 1024), { visitorToken: day })).body.code, 200);
    assert.equal((await upload(server, '/uploadfile', 'realfile', 'd.bin', Buffer.alloc(part), { visitorToken: other })).body.code, 200);
  });
});
