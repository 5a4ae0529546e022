#!/usr/bin/env bash
# The inbox search on a large schema of the private MariaDB: 1,000,000
# messages (half Chinese, half English, one in ten naming an order number) in
# 50,000 conversations of 5 agents. The schema is loaded without the search
# migration and then migrated, which builds search_doc and its index as an upgrade does
# (the time and the size are printed); then each search is timed through the
# full-text index and, on the same data in the same run, as LIKE '%…%' over
# the agent's messages, and through GET /search of a running server.
#
#   bench/search.sh
# BENCH_MESSAGES, BENCH_CONVERSATIONS, BENCH_AGENTS and BENCH_ROUNDS (timed
# searches of each text by each way) scale it; BUILD_DIR picks the build
# (default build); KEEP=1 keeps the schema.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
MESSAGES="${BENCH_MESSAGES:-1000000}"
CONVERSATIONS="${BENCH_CONVERSATIONS:-50000}"
AGENTS="${BENCH_AGENTS:-5}"
ROUNDS="${BENCH_ROUNDS:-60}"
source "$ROOT/bench/lib.sh"
[[ -d $ROOT/tests/e2e/node_modules/mysql2 ]] || { echo "bench: run scripts/setup first (tests/e2e/node_modules)" >&2; exit 1; }

server_pid=
trap 'bench_cleanup $server_pid' EXIT
[[ -f $BUILD_DIR/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target tarvo
bench_db_up
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-search-XXXXXX")
schema="tarvo_search_$$"
if [[ ${KEEP:-0} == 1 ]]; then trap 'schema= bench_cleanup $server_pid' EXIT; fi

# Installed without the search migration, which runs after the load.
search_migration=$(basename "$(ls "$ROOT"/migrations/*_search_doc.sql)")
bench_install "$BUILD_DIR/tarvo" "$work" "$schema" "$search_migration"
bench_add_agents "$schema" bench 0 $((AGENTS - 1)) bench-pw

echo "bench: loading $CONVERSATIONS conversations and $MESSAGES messages" >&2
t0=$(date +%s.%N)
"$ROOT/scripts/db" sql "$schema" <<SQL
SET SESSION max_heap_table_size = 1073741824, tmp_table_size = 1073741824;
INSERT INTO visitor (created_at, updated_at, name, avator, source_ip, to_id, visitor_id, status, refer, city, client_ip, extra)
SELECT '2026-01-01 00:00:00' + INTERVAL seq MINUTE, '2026-01-01 00:00:00' + INTERVAL seq MINUTE,
       CONCAT(ELT(1 + seq % 12, '张', '王', '李', '赵', '陈', '刘', 'Anna ', 'Ben ', 'Chloe ', 'David ', 'Emma ', 'Felix '),
              ELT(1 + (seq DIV 12) % 10, '伟', '芳', '娜', '敏', '静', 'Smith', 'Jones', 'Brown', 'Lee', 'Wang'), ' ', seq),
       '/static/images/1.jpg', '203.0.113.1', CONCAT('bench', seq % $AGENTS), CONCAT('v-', LPAD(seq, 8, '0')),
       0, 'https://shop.example/', '上海', '203.0.113.1', ''
  FROM seq_0_to_$((CONVERSATIONS - 1));
INSERT INTO message (created_at, updated_at, kefu_id, visitor_id, content, mes_type, status)
SELECT '2026-01-01 00:00:00' + INTERVAL seq SECOND, '2026-01-01 00:00:00' + INTERVAL seq SECOND,
       CONCAT('bench', (seq % $CONVERSATIONS) % $AGENTS), CONCAT('v-', LPAD(seq % $CONVERSATIONS, 8, '0')),
       CONCAT(
         IF(seq % 2 = 0,
            CONCAT(ELT(1 + (seq DIV 2 * 7) % 6, '您好，', '请问', '麻烦问一下，', '你好，', '我想知道', '客服你好，'),
                   ELT(1 + (seq DIV 2 * 13) % 12, '我的订单还没有发货', '怎么申请退款', '发票什么时候能开', '快递显示已签收但我没收到',
                       '这个商品有优惠券吗', '能不能修改收货地址', '会员积分怎么使用', '尺码偏大还是偏小', '支持货到付款吗',
                       '售后电话是多少', '退货运费谁来承担', '颜色和图片不一样'),
                   ELT(1 + (seq DIV 2 * 17) % 5, '', '，谢谢', '，急', '？', '，在线等')),
            CONCAT(ELT(1 + (seq DIV 2 * 7) % 5, 'Hi, ', 'Hello, ', 'Excuse me, ', 'Good morning, ', ''),
                   ELT(1 + (seq DIV 2 * 13) % 12, 'my parcel never arrived', 'I would like a refund', 'can I change the delivery address',
                       'the discount code does not work', 'where is my invoice', 'the size is too small', 'do you ship to Canada',
                       'my account is locked', 'the payment failed twice', 'how long does shipping take',
                       'the colour is not as shown', 'who pays for the return'),
                   ELT(1 + (seq DIV 2 * 17) % 5, '.', ', thanks!', ' please help', '?', ' asap'))),
         IF(seq % 10 IN (3, 4), CONCAT(' AC-', (seq DIV 10) % 50000), '')),
       IF(seq % 3 = 0, 'kefu', 'visitor'), 'read'
  FROM seq_0_to_$((MESSAGES - 1));
SQL
t1=$(date +%s.%N)
echo "bench: loaded in $(printf '%.1f' "$(echo "$t1 - $t0" | bc)") s" >&2

"$ROOT/scripts/db" sql "$schema" <<<"ANALYZE TABLE message, visitor" >/dev/null
mv "$work/held/$search_migration" "$work/migrations/"
t0=$(date +%s.%N)
(cd "$work" && "$BUILD_DIR/tarvo" migrate >"$work/migrate.log" 2>&1) || { cat "$work/migrate.log" >&2; exit 1; }
t1=$(date +%s.%N)
build_seconds=$(printf '%.1f' "$(echo "$t1 - $t0" | bc)")

# Mroonga keeps a schema's tables and indexes in files <datadir>/<schema>.mrn*.
datadir=$("$ROOT/scripts/db" sql <<<"SELECT @@datadir" | tail -n 1)
index_bytes=$(du -cb "$datadir/$schema".mrn* 2>/dev/null | tail -n 1 | cut -f1)
message_bytes=$("$ROOT/scripts/db" sql "$schema" <<<"SELECT DATA_LENGTH + INDEX_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'message'" | tail -n 1)
engine=$("$ROOT/scripts/db" sql "$schema" <<<"SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'search_doc'" | tail -n 1)

port=$(bench_free_port)
health=$(bench_free_port)
# The statement log (standard output) is left out: a line per statement would time the disk.
(cd "$work" && exec env TARVO_HEALTH_PORT="$health" "$BUILD_DIR/tarvo" server -p "$port" >/dev/null 2>"$work/server.log") &
server_pid=$!
wait_up "http://127.0.0.1:$port/notice" "$server_pid" "$work/server.log"

node "$ROOT/bench/search_load.mjs" "$schema" "http://127.0.0.1:$port" "$AGENTS" "$ROUNDS" \
  "{\"messages\":$MESSAGES,\"conversations\":$CONVERSATIONS,\"agents\":$AGENTS,\"engine\":\"$engine\",\"build_seconds\":$build_seconds,\"index_bytes\":${index_bytes:-0},\"message_table_bytes\":${message_bytes:-0}}"
