#!/usr/bin/env bash
# Several nodes through Redis, beside one node measured in the same run:
#   1. POST /2/message from visitors to connected agents on ONE node (no
#      Redis): messages/s and p99 from request to the agent's push;
#   2. the same on TWO nodes sharing a Redis, every message crossing nodes
#      (visitors on node A write to agents on node B and the other way round),
#      with the CPU the servers spent per message beside one node's;
#   3. 15,000 visitors spread over THREE nodes: KiB per socket (summed over the
#      nodes) and a broadcast that reaches every one of them.
# The load tool talks to the nodes straight, so the figures are the servers'
# and Redis's, not a load balancer's.
#
# It builds build/tarvo and build/ws_load, starts the private MariaDB if
# needed and a redis-server of its own, installs a fresh schema in a temporary
# directory, runs everything and removes what it made.
#
# BENCH_VISITORS (15000), BENCH_SENDERS (16,64), BENCH_SECONDS (10),
# BENCH_ROUNDS (5) and BENCH_AGENTS (4) tune the run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TARVO_BUILD_DIR:-$ROOT/build}
VISITORS=${BENCH_VISITORS:-15000}
SENDERS=${BENCH_SENDERS:-16,64}
DURATION=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-5}
AGENTS=${BENCH_AGENTS:-4}
BENCH_PASSWORD="bench-agent"

work=""
schema=""
started_db=0
pids=()
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
trap 'bench_cleanup "${pids[@]}"' EXIT


# start_node NAME [ENV=VALUE...]: a tarvo server in $work; sets node_pid and node_url.
start_node() {
  local name=$1; shift
  local port health
  port=$(bench_free_port)
  health=$(bench_free_port)
  # One load tool on loopback stands in for every client: no per-address caps.
  (cd "$work" && exec env TARVO_HEALTH_PORT="$health" TARVO_TRUSTED_PROXIES=127.0.0.1 TARVO_SOCKETS_PER_ADDRESS=1000000 TARVO_LOGINS_PER_MINUTE=1000000 \
    TARVO_TOKEN_KEY=bench-token-key TARVO_COOKIE_KEY=bench-cookie-key "$@" \
    "$BUILD_DIR/tarvo" server -p "$port" >"$work/$name.out.log" 2>"$work/$name.err.log") &
  node_pid=$!
  pids+=("$node_pid")
  node_url="http://127.0.0.1:$port"
  wait_up "http://127.0.0.1:$health/" "$node_pid" "$work/$name.err.log"
  wait_up "$node_url/" "$node_pid" "$work/$name.err.log"
}

# cpu_ticks PID...: user + system clock ticks the processes have used so far.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$(( total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat") ))
  done
  echo "$total"
}

# cpu_result FILE TICKS: the CPU the servers used per 1000 accepted messages,
# as a RESULT line appended to FILE.
cpu_result() {
  local file=$1 ticks=$2
  awk -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" -v seconds="$DURATION" '
    $1 == "RESULT" && $2 ~ /^message_c[0-9]+_per_s$/ { messages += $3 * seconds }
    END { if (messages > 0) printf "RESULT cpu_ms_per_1000 %.2f\n", ticks * 1000 / hz / messages * 1000 }' "$file" >>"$file"
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

bench_setup clusterbench tarvo ws_load
agents=()
bench_add_agents "$schema" bench 1 "$AGENTS" "$BENCH_PASSWORD"
for i in $(seq 1 "$AGENTS"); do
  agents+=(--agent "bench$i:$BENCH_PASSWORD")
done
max_senders=$(tr ',' '\n' <<<"$SENDERS" | sort -n | tail -1)
echo "bench: $(nproc) cores, senders $SENDERS for ${DURATION}s, $AGENTS agents, $VISITORS visitors on three nodes"

# 1. One node on its own.
start_node one
cpu0=$(cpu_ticks "$node_pid")
"$BUILD_DIR/ws_load" --url "$node_url" --pid "$node_pid" "${agents[@]}" --phases message \
  --visitors "$max_senders" --senders "$SENDERS" --seconds "$DURATION" | tee "$work/one.out"
cpu_result "$work/one.out" $(( $(cpu_ticks "$node_pid") - cpu0 ))
stop_all

# Redis for the shared runs: nothing saved, a port of its own.
redis_port=$(bench_free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --loglevel warning \
  >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done
shared=(TARVO_REDIS_URL="redis://127.0.0.1:$redis_port")

# 2. Two nodes; agent a sits on node (a+1) mod 2 and visitor s on node s mod 2,
# so with an even number of agents every message crosses nodes.
start_node a "${shared[@]}"; a_pid=$node_pid; a_url=$node_url
start_node b "${shared[@]}"; b_pid=$node_pid; b_url=$node_url
echo
cpu0=$(cpu_ticks "$a_pid" "$b_pid")
"$BUILD_DIR/ws_load" --url "$a_url" --pid "$a_pid,$b_pid" "${agents[@]}" --phases message \
  --visitor-urls "$a_url,$b_url" --agent-urls "$b_url,$a_url" \
  --visitors "$max_senders" --senders "$SENDERS" --seconds "$DURATION" | tee "$work/two.out"
cpu_result "$work/two.out" $(( $(cpu_ticks "$a_pid" "$b_pid") - cpu0 ))
stop_all

# 3. Three nodes holding the visitors between them.
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --loglevel warning \
  >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done
start_node a "${shared[@]}"; a_pid=$node_pid; a_url=$node_url
start_node b "${shared[@]}"; b_pid=$node_pid; b_url=$node_url
start_node c "${shared[@]}"; c_pid=$node_pid; c_url=$node_url
echo
"$BUILD_DIR/ws_load" --url "$a_url" --pid "$a_pid,$b_pid,$c_pid" "${agents[@]}" --phases memory,broadcast \
  --visitor-urls "$a_url,$b_url,$c_url" --agent-urls "$a_url,$b_url,$c_url" \
  --visitors "$VISITORS" --broadcast "$VISITORS" --rounds "$ROUNDS" | tee "$work/three.out"
for pid in "$a_pid" "$b_pid" "$c_pid"; do
  awk -v pid="$pid" '/^VmRSS|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "(pid " pid ")" }' "/proc/$pid/status"
done
echo "  redis: $(redis-cli -p "$redis_port" info memory | awk -F: '/^used_memory_human/ { gsub("\r", "", $2); print $2 }') used, $(redis-cli -p "$redis_port" dbsize) keys"
stop_all

echo
echo "== summary ($(nproc) cores)"
awk -v senders="$SENDERS" -v visitors="$VISITORS" '
  FNR == 1 { side = FILENAME ~ /one.out$/ ? "one" : FILENAME ~ /two.out$/ ? "two" : "three" }
  $1 == "RESULT" { v[side, $2] = $3 }
  function row(label, a, b, aim,   ratio) {
    ratio = (a != "" && b != "" && b + 0 != 0) ? sprintf("%.2f", a / b) : "-"
    printf "  %-48s %12s %12s %8s   %s\n", label, (a == "" ? "-" : a), (b == "" ? "-" : b), ratio, aim
  }
  END {
    printf "  %-48s %12s %12s %8s   %s\n", "", "two nodes", "one node", "ratio", "aim"
    n = split(senders, list, ",")
    for (i = 1; i <= n; i++) {
      c = list[i]
      row("POST /2/message x" c ", across nodes: messages/s", v["two", "message_c" c "_per_s"], v["one", "message_c" c "_per_s"], ">= 0.8")
      row("  p99 ms, request to agent push", v["two", "message_c" c "_p99_ms"], v["one", "message_c" c "_p99_ms"], "")
    }
    row("server CPU ms per 1000 messages (all nodes)", v["two", "cpu_ms_per_1000"], v["one", "cpu_ms_per_1000"], "")
    printf "  %-48s %12s\n", "three nodes, " visitors " visitors:", ""
    printf "  %-48s %12s\n", "  KiB per visitor socket (all nodes)", v["three", "memory_kib_per_socket"]
    printf "  %-48s %12s\n", "  broadcast to all: deliveries/s", v["three", "broadcast_per_s"]
    printf "  %-48s %12s\n", "  broadcast p99 ms, request to receipt", v["three", "broadcast_p99_ms"]
  }' "$work/one.out" "$work/two.out" "$work/three.out"
