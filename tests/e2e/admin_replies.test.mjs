import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, newAgent, adminAndAgent } from './lib/api.mjs';

const required = (record, field) => `Key: '${record}.${field}' Error:Field validation for '${field}' failed on the 'required' tag`;

describe('canned replies', () => {
  let server;
  let conn;
  let admin;
  let agent;
  let other;
  before(async () => {
    ({ server, conn, admin, agent } = await adminAndAgent());
    other = await newAgent(server, admin, 'agent2');
  });

  const post = (token, path, form) => call(server, 'POST', path, { token, form });
  const groups = async (token) => (await call(server, 'GET', '/replys', { token })).body.result;
  const groupId = async (user, name) => {
    const [[row]] = await conn.query('SELECT id FROM reply_group WHERE user_id = ? AND group_name = ?', [user, name]);
    return String(row.id);
  };

  test('form validation', async () => {
    const cases = [
      ['/reply', {}, [required('ReplyForm', 'GroupName')]],
      ['/reply', { group_name: '' }, [required('ReplyForm', 'GroupName')]],
      ['/reply_content', { group_id: '1' },
        [required('ReplyContentForm', 'Content'), required('ReplyContentForm', 'ItemName')]],
      ['/reply_content', { content: 'c' },
        [required('ReplyContentForm', 'GroupId'), required('ReplyContentForm', 'ItemName')]],
    ];
    for (const [path, form, lines] of cases) {
      const r = await post(agent.token, path, form);
      assert.equal(r.status, 400, `${path} ${JSON.stringify(form)}`);
      assert.deepEqual(r.body, { code: 400, msg: 'error:' + lines.join('\n') });
    }
    for (const form of [{}, { reply_id: '1', reply_title: 't' }, { reply_id: '1', reply_content: 'c' }]) {
      const r = await post(agent.token, '/reply_content_save', form);
      assert.equal(r.status, 400);
      assert.equal(r.text, '{"code":400,"msg":"参数错误!"}');
    }
    const search = await post(agent.token, '/reply_search', {});
    assert.equal(search.status, 200);
    assert.equal(search.text, '{"code":400,"msg":"参数错误"}');
    const [[{ n }]] = await conn.query('SELECT (SELECT COUNT(*) FROM reply_group) + (SELECT COUNT(*) FROM reply_item) AS n');
    assert.equal(n, 0);
  });

  test('groups, items, the open titles and search', async () => {
    assert.equal((await post(agent.token, '/reply', { group_name: 'Greetings' })).text, '{"code":200,"msg":"ok"}');
    await post(agent.token, '/reply', { group_name: 'Empty' });
    const g = await groupId('agent1', 'Greetings');
    for (const [item_name, content] of [['hello', 'Hello, how can I help?'], ['price', 'Prices start at 10 <USD>']]) {
      const r = await post(agent.token, '/reply_content', { group_id: g, item_name, content });
      assert.equal(r.text, '{"code":200,"msg":"ok"}');
    }
    // An item in another agent's group never shows.
    await post(other.token, '/reply_content', { group_id: g, item_name: 'stray', content: 'x' });

    const list = await groups(agent.token);
    assert.deepEqual(list.map((x) => [x.group_name, x.items.map((i) => i.item_name)]),
      [['Greetings', ['hello', 'price']], ['Empty', []]]);
    assert.deepEqual(Object.keys(list[0]), ['group_id', 'group_name', 'user_id', 'items']);
    assert.deepEqual(Object.keys(list[0].items[0]), ['item_id', 'item_content', 'group_id', 'item_name', 'user_id']);
    assert.deepEqual(await groups(other.token), []);

    const titles = await call(server, 'GET', '/autoreply', { query: { kefu_id: 'agent1' } });
    assert.equal(titles.body.msg, 'ok');
    assert.deepEqual(titles.body.result[0].items.map((i) => [i.item_name, i.group_id, i.item_content]),
      [['hello', g, ''], ['price', g, '']]);

    const found = await post(agent.token, '/reply_search', { search: 'USD' });
    assert.deepEqual(found.body.result.map((x) => [x.group_name, x.items.map((i) => i.item_name)]), [['Greetings', ['price']]]);
    assert.match(found.text, /\\u003cUSD\\u003e/);
    assert.deepEqual((await post(agent.token, '/reply_search', { search: 'nothing like it' })).body.result, []);
  });

  test('edits and deletes reach only the own rows', async () => {
    const g = await groupId('agent1', 'Greetings');
    const [[hello]] = await conn.query("SELECT id FROM reply_item WHERE item_name = 'hello'");
    const id = String(hello.id);

    // Another agent's edit and delete change nothing, and still answer ok.
    let r = await post(other.token, '/reply_content_save', { reply_id: id, reply_title: 'hijack', reply_content: 'x' });
    assert.equal(r.text, '{"code":200,"msg":"ok"}');
    r = await call(server, 'DELETE', '/reply_content', { token: other.token, query: { id } });
    assert.equal(r.text, '{"code":200,"msg":"ok"}');
    await call(server, 'DELETE', '/reply', { token: other.token, query: { id: g } });
    assert.equal((await groups(agent.token))[0].items[0].item_name, 'hello');

    await post(agent.token, '/reply_content_save', { reply_id: id, reply_title: 'hi', reply_content: 'Hi there' });
    let item = (await groups(agent.token))[0].items[0];
    assert.deepEqual([item.item_name, item.item_content], ['hi', 'Hi there']);

    await call(server, 'DELETE', '/reply_content', { token: agent.token, query: { id } });
    assert.deepEqual((await groups(agent.token))[0].items.map((i) => i.item_name), ['price']);

    // The other agent's group delete took its own stray item; give it another.
    await post(other.token, '/reply_content', { group_id: g, item_name: 'stray2', content: 'x' });
    r = await call(server, 'DELETE', '/reply', { token: agent.token, query: { id: g } });
    assert.equal(r.text, '{"code":200,"msg":"ok"}');
    assert.deepEqual((await groups(agent.token)).map((x) => x.group_name), ['Empty']);
    const [left] = await conn.query('SELECT user_id, item_name FROM reply_item');
    assert.deepEqual(left.map((x) => [x.user_id, x.item_name]), [['agent2', 'stray2']],
      'the other agent\'s item of that group id stays');
  });
});
