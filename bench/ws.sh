#!/usr/bin/env bash
# The real-time hub under load, beside yardsticks measured in the same run:
#   1. KiB of server memory per idle visitor socket (logged in, connected),
#      beside a minimal Beast WebSocket server holding bare sockets;
#   2. a GET /message_notice broadcast: deliveries/s and p50/p99 from request
#      to receipt, beside the same broadcast of the minimal server;
#   3. POST /2/message from visitors to connected agents: messages/s and p99
#      from request to the agent's push, beside the message INSERT run straight
#      against the same database at the same concurrency; for scale, the same
#      POSTs answered by a bare HTTP server that only runs that INSERT (a
#      thread and a connection per client, no push, no hand-over); both run
#      right after tarvo's messages at each sender count; beside each, the
#      server's CPU time (all threads, user + system) and its threads' voluntary
#      context switches per message over the measured window, tarvo's beside
#      the bare server's (which keeps a message on one thread), and MariaDB's
#      CPU per message in the three loads;
#   4. p99 of GET /notice while sockets send "ping" frames without pause.
#
# It builds build/tarvo, build/ws_load and build/ws_reference, starts the
# private MariaDB if needed, installs a fresh schema in a temporary directory,
# runs everything and removes what it made.
#
# BENCH_VISITORS (15000), BENCH_BROADCAST (10000), BENCH_ROUNDS (10),
# BENCH_SENDERS (16,64; a count given twice, e.g. 16,64,64, is run and
# summarised twice, to see the noise), BENCH_SECONDS (10), BENCH_FLOOD (5000) and
# BENCH_AGENTS (4, the demo agent and bench agents) tune the run; BENCH_KEEP=1
# keeps the working directory (server logs) and the schema.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TARVO_BUILD_DIR:-$ROOT/build}
VISITORS=${BENCH_VISITORS:-15000}
BROADCAST=${BENCH_BROADCAST:-10000}
ROUNDS=${BENCH_ROUNDS:-10}
SENDERS=${BENCH_SENDERS:-16,64}
DURATION=${BENCH_SECONDS:-10}
FLOOD=${BENCH_FLOOD:-5000}
AGENTS=${BENCH_AGENTS:-4}
DEMO_AGENT="admin:tarvo-demo"
BENCH_PASSWORD="bench-agent"

work=""
schema=""
started_db=0
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "bench: kept $work and the schema $schema"
    return
  fi
  if [[ -n $schema ]]; then echo "DROP DATABASE IF EXISTS \`$schema\`;" | "$ROOT/scripts/db" sql >/dev/null 2>&1 || true; fi
  if [[ -n $work ]]; then rm -rf "$work"; fi
  if (( started_db )); then "$ROOT/scripts/db" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# Waits until URL answers (any status) while PID lives.

stop() {
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=()
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

[[ -f $BUILD_DIR/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target tarvo ws_load ws_reference
if ! "$ROOT/scripts/db" status >/dev/null 2>&1; then
  "$ROOT/scripts/db" start
  started_db=1
fi
eval "$("$ROOT/scripts/db" env)"
export TARVO_DB_HOST TARVO_DB_PORT TARVO_DB_USER TARVO_DB_PASSWORD
db_pid=$(cat "$ROOT/var/mariadb/mysqld.pid")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-wsbench-XXXXXX")
schema="tarvo_wsbench_$$"
bench_install "$BUILD_DIR/tarvo" "$work" "$schema"
agents=(--agent "$DEMO_AGENT")
bench_add_agents "$schema" bench 2 "$AGENTS" "$BENCH_PASSWORD"
for i in $(seq 2 "$AGENTS"); do agents+=(--agent "bench$i:$BENCH_PASSWORD"); done
# The machine's load beside the figures: other work on it moves the timings.
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "bench: load average $(load) at the start"
echo "bench: $(nproc) cores, $VISITORS visitors, broadcast to $BROADCAST, senders $SENDERS, flood of $FLOOD, $AGENTS agents"

# 1 and 2 on the reference server.
port=$(bench_free_port)
"$BUILD_DIR/ws_reference" serve "$port" >"$work/reference.log" 2>&1 &
pids+=($!)
ref_pid=$!
wait_up "http://127.0.0.1:$port/" "$ref_pid" "$work/reference.log"
"$BUILD_DIR/ws_load" --url "http://127.0.0.1:$port" --pid "$ref_pid" --reference \
  --visitors "$VISITORS" --broadcast "$BROADCAST" --rounds "$ROUNDS" | tee "$work/reference.out"
stop "$ref_pid"

# 3's yardsticks, run by the load tool right after tarvo's messages at each
# sender count (its sockets stay open meanwhile), so that each pair is measured
# within seconds of each other: the INSERT alone on the same schema, and the
# same POSTs answered by a bare HTTP server that only runs that INSERT.
: >"$work/insert.out"
insert_port=$(bench_free_port)
"$BUILD_DIR/ws_reference" insert-server "$insert_port" "$schema" >"$work/insert-server.log" 2>&1 &
pids+=($!)
insert_server=$!
wait_up "http://127.0.0.1:$insert_port/" "$insert_server" "$work/insert-server.log"
cat >"$work/yardsticks.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
"$BUILD_DIR/ws_reference" insert "$schema" "\$1" "$DURATION" db=$db_pid | tee -a "$work/insert.out" >&2
"$BUILD_DIR/ws_reference" post "$insert_port" "\$1" "$DURATION" server=$insert_server db=$db_pid | tee -a "$work/insert.out" >&2
EOF

# All four on tarvo; output goes to files, as in a deployment. Without an AI
# key every visitor message goes on to its agent, which is what is measured.
port=$(bench_free_port)
health_port=$(bench_free_port)
# One load tool on loopback stands in for every client: no per-address caps.
(cd "$work" && exec env -u TARVO_AI_API_KEYS TARVO_HEALTH_PORT="$health_port" TARVO_TRUSTED_PROXIES=127.0.0.1 TARVO_SOCKETS_PER_ADDRESS=1000000 TARVO_LOGINS_PER_MINUTE=1000000 \
  "$BUILD_DIR/tarvo" server -p "$port" >"$work/stdout.log" 2>"$work/stderr.log") &
pids+=($!)
server_pid=$!
wait_up "http://127.0.0.1:$health_port/" "$server_pid" "$work/stderr.log"
wait_up "http://127.0.0.1:$port/" "$server_pid" "$work/stderr.log"
echo
"$BUILD_DIR/ws_load" --url "http://127.0.0.1:$port" --pid "$server_pid" --db-pid "$db_pid" "${agents[@]}" \
  --visitors "$VISITORS" --broadcast "$BROADCAST" --rounds "$ROUNDS" --senders "$SENDERS" \
  --seconds "$DURATION" --flood "$FLOOD" --after-messages "bash $work/yardsticks.sh {c}" | tee "$work/tarvo.out"
awk '/^VmRSS|^VmHWM|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "" }' "/proc/$server_pid/status"
stop "$server_pid"

stop "$insert_server"

echo
echo "== summary ($(nproc) cores, load average $(load) at the end)"
awk -v senders="$SENDERS" -v visitors="$VISITORS" -v broadcast="$BROADCAST" -v flood="$FLOOD" '
  FNR == 1 { side = FILENAME ~ /reference.out$/ ? "ref" : FILENAME ~ /tarvo.out$/ ? "tarvo" : "ref" }
  # A sender count run twice gives each key twice: the k-th of each side go together.
  $1 == "RESULT" { v[side, $2, ++seen[side, $2]] = $3 }
  function row(label, a, b, aim,   ratio) {
    ratio = (a != "" && b != "" && b + 0 != 0) ? sprintf("%.2f", a / b) : "-"
    printf "  %-52s %12s %12s %8s   %s\n", label, (a == "" ? "-" : a), (b == "" ? "-" : b), ratio, aim
  }
  function t(key, k) { return v["tarvo", key, k] }
  function r(key, k) { return v["ref", key, k] }
  END {
    printf "  %-52s %12s %12s %8s   %s\n", "", "tarvo", "reference", "ratio", "aim"
    row("1 KiB per idle visitor socket at " visitors, t("memory_kib_per_socket", 1), r("memory_kib_per_socket", 1), "<= 1.25")
    row("2 broadcast to " broadcast ": deliveries/s", t("broadcast_per_s", 1), r("broadcast_per_s", 1), ">= 0.9")
    row("  p50 ms, request to receipt", t("broadcast_p50_ms", 1), r("broadcast_p50_ms", 1), "")
    row("  p99 ms, request to receipt", t("broadcast_p99_ms", 1), r("broadcast_p99_ms", 1), "")
    n = split(senders, list, ",")
    for (i = 1; i <= n; i++) {
      c = list[i]
      m = "message_c" c; h = "http_insert_c" c; k = ++run[c]
      row("3 POST /2/message x" c ": messages/s (INSERT/s)", t(m "_per_s", k), r("insert_c" c "_per_s", k), ">= 0.6")
      row("  p99 ms, request to agent push (INSERT)", t(m "_p99_ms", k), r("insert_c" c "_p99_ms", k), "")
      row("  beside bare HTTP + INSERT: answers/s", t(m "_per_s", k), r(h "_per_s", k), ">= 0.8")
      row("  server CPU µs per message (bare HTTP + INSERT)", t(m "_server_cpu_us", k), r(h "_server_cpu_us", k), "")
      row("  server thread switches per message (bare)", t(m "_server_switches", k), r(h "_server_switches", k), "")
      a = t(m "_server_switches", k); b = r(h "_server_switches", k)
      row("  hand-offs per message (switches beyond the bare)", (a != "" && b != "") ? sprintf("%.2f", a - b) : "", "", "")
      row("  MariaDB CPU µs per message (bare HTTP + INSERT)", t(m "_db_cpu_us", k), r(h "_db_cpu_us", k), "")
      row("  MariaDB CPU µs per message (INSERT alone)", t(m "_db_cpu_us", k), r("insert_c" c "_db_cpu_us", k), "")
    }
    row("4 GET /notice p99 ms, " flood " sockets pinging (quiet)", t("notice_flood_p99_ms", 1), t("notice_quiet_p99_ms", 1), "< 20 ms")
  }' "$work/reference.out" "$work/tarvo.out" "$work/insert.out"
