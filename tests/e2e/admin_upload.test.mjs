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

// Uploads need a credential: these are the back office's, with an agent token.
let token;
function upload(server, route, field, name, bytes) {
  const form = new FormData();
  form.append(field, new Blob([bytes]), name);
  return call(server, 'POST', route, { multipart: form, token });
}

describe('file uploads', () => {
  let server;
  before(async () => {
    server = await startServer();
    token = await login(server, 'admin');
  });

  test('images: extensions in any letter case, nothing else', async () => {
    assert.ok(!fs.existsSync(path.join(server.dir, 'static/upload')), 'starts without an upload root');
    const png = Buffer.from('\x89PNG\r\n\x1a\n fake image');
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

    // The same name again gets another stored name.
    const second = await upload(server, '/uploadimg', 'imgfile', 'Holiday.PNG', png);
    assert.notEqual(second.body.result.path, stored);

    for (const name of ['a.JPG', 'b.jpeg', 'c.gif', 'dir.x/d.png']) {
      assert.equal((await upload(server, '/uploadimg', 'imgfile', name, 'x')).body.code, 200, name);
    }
    const refused = '{"code":400,"msg":"上传失败!只允许png,jpg,gif,jpeg文件"}';
    for (const name of ['photo.png.exe', 'noext', 'x.png/evil', 'page.svg']) {
      assert.equal((await upload(server, '/uploadimg', 'imgfile', name, 'x')).text, refused, name);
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

    // Images have no limit of their own.
    const bigImage = await upload(server, '/uploadimg', 'imgfile', 'big.png', Buffer.alloc(LIMIT, 1));
    assert.equal(bigImage.body.code, 200);
    assert.equal(fs.statSync(path.join(server.dir, bigImage.body.result.path)).size, LIMIT);
    fs.rmSync(path.join(server.dir, bigImage.body.result.path));
  });
});
