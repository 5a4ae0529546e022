// Timings of bench/search.sh: each search text, for each agent in turn, as
// the full-text statement of the search, as LIKE '%…%' over the agent's
// messages, and through GET /search; one warm-up pass of each first.
//
//   node bench/search_load.mjs SCHEMA URL AGENTS ROUNDS FACTS_JSON
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '../tests/e2e/package.json'));
const mysql = require('mysql2/promise');

const [schema, url, agentsText, roundsText, factsText] = process.argv.slice(2);
const agents = Number(agentsText);
const rounds = Number(roundsText);
const facts = JSON.parse(factsText);

const TEXTS = [
  '退款',             // a word of one Chinese sentence in twelve
  '申请退款',          // inside a longer sentence
  '没有发货 订单',      // two words
  '优惠券',
  'refund',
  'parcel arrived',
  'AC-1042',          // an order number, in four messages
  '张伟',              // visitor names
  'zzqxjv',           // no match
];

// As models::Search writes them.
const fullTextQuery = (terms) => terms.map((t) => `+"${t.replace(/["\\]/g, (c) => `\\${c}`)}"`).join(' ');
const likePattern = (t) => `%${t.replace(/[%_\\]/g, (c) => `\\${c}`)}%`;
const termsOf = (text) => text.split(/[\s\u3000]+/).filter(Boolean);

const conn = await mysql.createConnection({
  host: process.env.TARVO_DB_HOST, port: Number(process.env.TARVO_DB_PORT),
  user: process.env.TARVO_DB_USER, password: process.env.TARVO_DB_PASSWORD, database: schema, charset: 'utf8mb4',
});

const tokens = [];
for (let i = 0; i < agents; i++) {
  const res = await fetch(new URL('/check', url), { method: 'POST', body: new URLSearchParams({ username: `bench${i}`, password: 'bench-pw' }) });
  const body = await res.json();
  if (body.code !== 200) throw new Error(`login bench${i}: ${JSON.stringify(body)}`);
  tokens.push(body.result.token);
}

const ways = {
  fulltext: async (text, agent) => {
    const [rows] = await conn.execute(
      'SELECT `kind`, `ref_id`, `visitor_id`, `created_at`, `body` FROM `search_doc` ' +
      'WHERE MATCH(`body`) AGAINST(? IN BOOLEAN MODE) AND `kefu_id` = ? ORDER BY `kind` DESC, `created_at` DESC, `ref_id` DESC LIMIT 21 OFFSET 0',
      [fullTextQuery(termsOf(text)), `bench${agent}`]);
    return rows.length;
  },
  like: async (text, agent) => {
    const terms = termsOf(text);
    const [rows] = await conn.execute(
      'SELECT `id`, `visitor_id`, `created_at`, `content` FROM `message` WHERE `kefu_id` = ? AND `deleted_at` IS NULL AND ' +
      terms.map(() => "`content` LIKE ? ESCAPE '\\\\'").join(' AND ') + ' ORDER BY `id` DESC LIMIT 21',
      [`bench${agent}`, ...terms.map(likePattern)]);
    return rows.length;
  },
  http: async (text, agent) => {
    const u = new URL('/search', url);
    u.searchParams.set('q', text);
    const res = await fetch(u, { headers: { 'quorel-token': tokens[agent] } });
    const body = await res.json();
    if (body.code !== 200) throw new Error(`GET /search ${text}: ${JSON.stringify(body)}`);
    return body.result.list.length;
  },
};

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const summary = { ...facts, rounds, ways: {}, texts: {} };
for (const [name, run] of Object.entries(ways)) {
  for (const text of TEXTS) await run(text, 0);
  const all = [];
  for (const text of TEXTS) {
    const times = [];
    let hits = 0;
    for (let r = 0; r < rounds; r++) {
      const t0 = process.hrtime.bigint();
      hits = Math.max(hits, await run(text, r % agents));
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    all.push(...times);
    summary.texts[text] ??= {};
    summary.texts[text][name] = { p50: +quantile(times, 0.5).toFixed(2), p99: +quantile(times, 0.99).toFixed(2), hits };
  }
  all.sort((a, b) => a - b);
  summary.ways[name] = { p50: +quantile(all, 0.5).toFixed(2), p99: +quantile(all, 0.99).toFixed(2), max: +all[all.length - 1].toFixed(2) };
}
await conn.end();

const mib = (b) => (b / 1048576).toFixed(0);
console.log(`${facts.messages} messages, ${facts.conversations} conversations, ${facts.agents} agents; search_doc engine ${facts.engine}`);
console.log(`index build (migration) ${facts.build_seconds} s, Mroonga files ${mib(facts.index_bytes)} MiB (message table ${mib(facts.message_table_bytes)} MiB)`);
console.log(`${'text'.padEnd(16)}${Object.keys(ways).map((w) => `${w} p50/p99 ms (most hits)`.padEnd(30)).join('')}`);
for (const [text, by] of Object.entries(summary.texts)) {
  console.log(`${text.padEnd(16 - [...text].filter((c) => c > '\u2e80').length)}${Object.values(by).map((s) => `${s.p50} / ${s.p99} (${s.hits})`.padEnd(30)).join('')}`);
}
console.log(`${'all'.padEnd(16)}${Object.values(summary.ways).map((s) => `${s.p50} / ${s.p99}`.padEnd(30)).join('')}`);
console.log(JSON.stringify(summary));
