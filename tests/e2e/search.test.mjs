// The inbox search (GET /search): the agent's conversations whose messages,
// visitor name or visitor id hold every word typed, Chinese inside a sentence
// included, through the full-text index and, on a table without one (a
// MariaDB without the Mroonga plugin), through LIKE with the same answers.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { db, waitFor } from './lib/server.mjs';
import { startChatServer, addAgent, newVisitor, visitorSaysOk, agentSaysOk, get } from './lib/chat.mjs';

const SENTENCES = {
  refund: '您好，我想申请退款，订单三天了还没有发货',
  parcel: 'My PARCEL never arrived at the depot, please check',
  order: 'Order AC-1042 is late, can you look?',
  otherOrder: 'Order AC-2042 arrived fine',
  percent: 'I am 100% sure about the_size',
  quote: 'He said "yes" and left',
};

// What each search text finds among the conversation above: the sentences
// (by key) and visitors (by key) that hold every word.
const CASES = [
  { q: '退款', messages: ['refund'] },
  { q: '申请退款', messages: ['refund'], why: 'a Chinese word inside a longer sentence' },
  { q: '退款申请', messages: [], why: 'the same characters in another order' },
  { q: '发货 订单', messages: ['refund'], why: 'two Chinese words apart' },
  { q: 'parcel arrived', messages: ['parcel'], why: 'English words in any order, either case' },
  { q: 'parcel missing', messages: [], why: 'every word is needed' },
  { q: 'AC-1042', messages: ['order'], why: 'an order number' },
  { q: 'ac-1042', messages: ['order'] },
  { q: '100%', messages: ['percent'], why: '% is a character, not a wildcard' },
  { q: 'the_size', messages: ['percent'] },
  { q: '"yes"', messages: ['quote'] },
  { q: 'zzqxjv', messages: [], why: 'no match' },
  { q: "' OR 1=1 --", messages: [], why: 'SQL-looking input is text' },
  { q: '"); DROP TABLE message; --', messages: [] },
  { q: '+-*()~<> "\\', messages: [], why: 'operators of the query language are text' },
  { q: '%', messages: ['percent'] },
  { q: '_', messages: ['percent'] },
];

// The server copies what changed into the search a second after it wrote it.
async function indexed(conn) {
  await waitFor(async () => (await conn.query('SELECT COUNT(*) AS n FROM search_queue'))[0][0].n === 0,
    { timeoutMs: 20000, what: 'the search queue done' });
}

async function searchOk(server, token, q, query = {}) {
  const r = await get(server, '/search', { q, ...query }, { token });
  assert.equal(r.body?.code, 200, `search ${JSON.stringify(q)}: ${r.text}`);
  return r.body.result;
}

// A server with agent "sa" and its visitor (who wrote the sentences, named
// "Zhang Wei 张伟" afterwards) and agent "sb" with one visitor who wrote the
// same refund sentence.
async function seeded() {
  const server = await startChatServer();
  const conn = await db(server.schema);
  const sa = await addAgent(server, 'sa');
  const sb = await addAgent(server, 'sb');
  const v = await newVisitor(server, 'sa');
  const ids = {};
  for (const [key, text] of Object.entries(SENTENCES)) {
    await (key === 'quote' ? agentSaysOk(server, sa, v.id, text) : visitorSaysOk(server, v, 'sa', text));
    const [[row]] = await conn.execute('SELECT MAX(id) AS id FROM message WHERE visitor_id = ? AND content = ?', [v.id, text]);
    ids[key] = row.id;
  }
  // A new name, as a later login with another name writes it.
  await conn.execute('UPDATE visitor SET name = ? WHERE visitor_id = ?', ['Zhang Wei 张伟', v.id]);
  const w = await newVisitor(server, 'sb');
  await visitorSaysOk(server, w, 'sb', SENTENCES.refund);
  await v.peer.close();
  await w.peer.close();
  await indexed(conn);
  return { server, conn, sa, sb, v, w, ids };
}

async function checkCases({ server, sa, v, ids }) {
  const sentenceOf = new Map(Object.entries(ids).map(([k, id]) => [id, SENTENCES[k]]));
  await Promise.all(CASES.map(async (c) => {
    const found = await searchOk(server, sa.token, c.q);
    const messages = found.list.filter((h) => h.kind === 'message');
    const want = c.messages.map((k) => ids[k]).sort();
    assert.deepEqual(messages.map((h) => h.message_id).sort(), want, `${JSON.stringify(c.q)}: ${c.why ?? ''}`);
    for (const h of messages) {
      assert.equal(h.visitor_id, v.id);
      assert.equal(h.snippet, sentenceOf.get(h.message_id));
    }
  }));
}

async function checkVisitorsAndScope({ server, sa, sb, v, w }) {
  for (const q of ['Zhang', '张伟', v.id, v.id.slice(0, 8)]) {
    const found = await searchOk(server, sa.token, q);
    assert.deepEqual(found.list.map((h) => [h.kind, h.visitor_id, h.visitor_name]), [['visitor', v.id, 'Zhang Wei 张伟']], q);
  }
  // Each agent finds the refund sentence in its own conversation only.
  const a = await searchOk(server, sa.token, '申请退款');
  const b = await searchOk(server, sb.token, '申请退款');
  assert.deepEqual(a.list.map((h) => h.visitor_id), [v.id]);
  assert.deepEqual(b.list.map((h) => h.visitor_id), [w.id]);
  assert.deepEqual((await searchOk(server, sb.token, 'Zhang')).list, []);
}

describe('search through the full-text index', () => {
  let ctx;
  before(async () => { ctx = await seeded(); });

  test('the table has the Mroonga index and the answer says so', async () => {
    const [[t]] = await ctx.conn.query("SELECT ENGINE AS e FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'search_doc'");
    assert.equal(t.e, 'Mroonga');
    assert.equal((await searchOk(ctx.server, ctx.sa.token, '退款')).engine, 'fulltext');
  });

  test('Chinese, English, order numbers, no match and SQL-looking input', () => checkCases(ctx));

  test('visitor names and ids, each agent in its own conversations', () => checkVisitorsAndScope(ctx));

  test('the message table is intact after the SQL-looking searches', async () => {
    const [[n]] = await ctx.conn.query('SELECT COUNT(*) AS n FROM message');
    assert.equal(n.n, Object.keys(SENTENCES).length + 1);
  });

  test('a transferred visitor takes its conversation to the new agent', async () => {
    const { server, sa, sb, v } = ctx;
    const r = await get(server, '/trans_kefu', { kefu_id: 'sb', visitor_id: v.id }, { token: sa.token });
    assert.equal(r.body?.code, 200, r.text);
    await indexed(ctx.conn);
    const hits = (await searchOk(server, sb.token, 'AC-1042')).list;
    assert.deepEqual(hits.map((h) => h.message_id), [ctx.ids.order]);
    assert.deepEqual((await searchOk(server, sa.token, 'AC-1042')).list, []);
    await get(server, '/trans_kefu', { kefu_id: 'sa', visitor_id: v.id }, { token: sb.token });
    await indexed(ctx.conn);
  });

  test('pages: newest first, no hit twice, "more" until the last', async () => {
    const { server, conn, sa, v } = ctx;
    const texts = Array.from({ length: 7 }, (_, i) => `page word 分页${i}`);
    // Written a second apart: newest first is the reverse order.
    for (const text of texts) {
      await agentSaysOk(server, sa, v.id, text);
      await new Promise((r) => setTimeout(r, 1000));
    }
    await indexed(conn);
    const seen = [];
    for (let page = 1; page <= 3; page++) {
      const found = await searchOk(server, sa.token, '分页', { page, pagesize: 3 });
      assert.equal(found.more, page < 3, `page ${page}`);
      seen.push(...found.list.map((h) => h.snippet));
    }
    assert.deepEqual(seen, [...texts].reverse());
    assert.deepEqual((await searchOk(server, sa.token, '分页', { page: 4, pagesize: 3 })).list, []);
  });

  test('a message or visitor removed by hand leaves the search table too', async () => {
    const { server, conn, sa, sb, w } = ctx;
    const [[m]] = await conn.query("SELECT id FROM message WHERE visitor_id = ?", [w.id]);
    await conn.query('DELETE FROM message WHERE id = ?', [m.id]);
    await conn.query('DELETE FROM visitor WHERE visitor_id = ?', [w.id]);
    // A write of the server's own, so that it copies at once instead of at its sweep.
    await agentSaysOk(server, sa, ctx.v.id, 'one more');
    await indexed(conn);
    const [rows] = await conn.query('SELECT kind, ref_id FROM search_doc WHERE visitor_id = ?', [w.id]);
    assert.deepEqual(rows, []);
    assert.deepEqual((await searchOk(server, sb.token, '申请退款')).list, []);
  });

  test('no token, no words: refused', async () => {
    const { server, sa } = ctx;
    const anon = await get(server, '/search', { q: '退款' });
    assert.notEqual(anon.body?.code, 200);
    assert.equal(anon.text.includes('发货'), false);
    for (const q of ['', '   ', '\u3000']) {
      const r = await get(server, '/search', { q }, { token: sa.token });
      assert.equal(r.body?.code, 400, JSON.stringify(q));
    }
  });

  test("a hit's position is its message's place in the conversation the inbox reads", async () => {
    const { server, sa, v } = ctx;
    const lines = (await get(server, '/messages', { visitorId: v.id }, { token: sa.token })).body.result;
    for (const q of ['AC-1042', '"yes"', '分页3']) {
      const [hit] = (await searchOk(server, sa.token, q)).list;
      assert.equal(lines[hit.position]?.content, hit.snippet, q);
    }
  });
});

describe('search without the full-text index (LIKE)', () => {
  let ctx;
  before(async () => {
    ctx = await seeded();
    // The table a MariaDB without the plugin gets from the migration.
    await ctx.conn.query('ALTER TABLE search_doc ENGINE=InnoDB');
    await ctx.conn.query('ALTER TABLE search_doc DROP INDEX ft_search_doc_body');
  });

  test('the same answers, and one log line that says why', async () => {
    assert.equal((await searchOk(ctx.server, ctx.sa.token, '退款')).engine, 'like');
    await checkCases(ctx);
    await checkVisitorsAndScope(ctx);
    await waitFor(() => /Search: search_doc has no Mroonga full-text index/.test(ctx.server.stderr() + ctx.server.stdout()),
      { what: 'the LIKE log line' });
  });
});
