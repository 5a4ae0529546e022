#!/usr/bin/env bash
# A long run of the chat under steady load, with faults on the way:
#   - visitor sockets and agents exchange messages both ways at a steady rate;
#     every acknowledged message must reach its connected receiver once and be
#     stored in the `message` table;
#   - the server's RSS and open descriptors are sampled throughout: they must
#     stay flat after the warm-up;
#   - MariaDB is restarted in the middle: the server must not crash and must
#     acknowledge messages again within seconds of the database being back;
#   - the server is killed (SIGKILL) near the end and started again on the same
#     port: visitors and agents reconnect as the pages do, one visitor in ten
#     stays away, and after the first status round the stored statuses must say
#     who is online.
#
# It builds build/tarvo and build/soak_load, starts the private MariaDB if
# needed, installs a fresh schema in a temporary directory and removes what it
# made. Settings (defaults in parentheses): BENCH_SECONDS (600), BENCH_VISITORS
# (10000), BENCH_AGENTS (50), BENCH_RATE (500 messages/s, both directions
# together), BENCH_ROUND (the server's status round, 5 s), BENCH_SAMPLE (RSS
# sampling period, 3 s); BENCH_KEEP=1 keeps the working directory and schema.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TARVO_BUILD_DIR:-$ROOT/build}
SECONDS_RUN=${BENCH_SECONDS:-600}
VISITORS=${BENCH_VISITORS:-10000}
AGENTS=${BENCH_AGENTS:-50}
RATE=${BENCH_RATE:-500}
ROUND=${BENCH_ROUND:-5}
SAMPLE=${BENCH_SAMPLE:-3}
PASSWORD="soak-agent"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

work=""
schema=""
started_db=0
server_pid=""
load_pid=""
sampler_pid=""

cleanup() {
  local pids=()
  for pid in "$sampler_pid" "$load_pid" "$server_pid"; do [[ -n $pid ]] && pids+=("$pid"); done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    echo "soak: kept $work and the schema $schema"
    return
  fi
  bench_cleanup "${pids[@]}"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
event() { echo "$1 $(now_ms)" >>"$work/events"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
sql() { "$ROOT/scripts/db" sql "$schema" | tail -n +2; }

start_server() {
  # One load tool on loopback stands in for every client: no per-address caps.
  (cd "$work" && exec env -u TARVO_AI_API_KEYS TARVO_HEALTH_PORT="$health_port" TARVO_TRUSTED_PROXIES=127.0.0.1 TARVO_SOCKETS_PER_ADDRESS=1000000 TARVO_LOGINS_PER_MINUTE=1000000 \
    TARVO_STATUS_ROUND_SECONDS="$ROUND" "$BUILD_DIR/tarvo" server -p "$port" >>"$work/stdout.log" 2>>"$work/stderr.log") &
  server_pid=$!
  echo "$server_pid" >"$work/server.pid"
  wait_up "http://127.0.0.1:$health_port/" "$server_pid" "$work/stderr.log"
  wait_up "http://127.0.0.1:$port/" "$server_pid" "$work/stderr.log"
}

# One line per sample: milliseconds since the epoch, server pid, VmRSS KiB, open descriptors.
sampler() {
  local pid rss fds
  while :; do
    pid=$(cat "$work/server.pid" 2>/dev/null || true)
    if [[ -n $pid ]] && rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [[ -n $rss ]]; then
      fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
      echo "$(now_ms) $pid $rss $fds" >>"$work/samples"
    fi
    sleep "$SAMPLE"
  done
}

# Sleeps until `s` seconds after the start of the load.
at() {
  local due=$(( load_start + $1 * 1000 )) left
  left=$(( due - $(now_ms) ))
  if (( left > 0 )); then sleep "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"; fi
}

server_alive() { kill -0 "$server_pid" 2>/dev/null; }

bench_setup soak tarvo soak_load
bench_add_agents "$schema" soak 1 "$AGENTS" "$PASSWORD"
: >"$work/events"

echo "soak: $(nproc) cores, load average $(load) at the start"
echo "soak: $VISITORS visitors, $AGENTS agents, $RATE messages/s for $SECONDS_RUN s, status round $ROUND s"
port=$(bench_free_port)
health_port=$(bench_free_port)
start_server
first_pid=$server_pid
sampler &
sampler_pid=$!

"$BUILD_DIR/soak_load" --url "http://127.0.0.1:$port" --events "$work/events" --out "$work" --password "$PASSWORD" \
  --visitors "$VISITORS" --agents "$AGENTS" --rate "$RATE" --seconds "$SECONDS_RUN" > >(tee "$work/load.out") 2>&1 &
load_pid=$!
while [[ ! -s $work/started ]]; do
  kill -0 "$load_pid" 2>/dev/null || { echo "soak: the load tool ended before the load began" >&2; exit 1; }
  sleep 0.2
done
load_start=$(cat "$work/started")

# The database goes away in the middle and comes back.
at $(( SECONDS_RUN / 2 ))
event db_down
"$ROOT/scripts/db" stop
"$ROOT/scripts/db" start
event db_up
crashed=0
server_alive || crashed=1
echo "soak: the server $( (( crashed )) && echo "DIED during" || echo "survived") the database restart"

# The server is killed near the end and started again on the same port.
kill_at=$(( SECONDS_RUN * 4 / 5 ))
at "$kill_at"
if (( crashed )); then start_server; fi
event kill_soon
sleep 1
killed_pid=$server_pid
event server_killed
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
start_server
event server_up
second_pid=$server_pid

# When the load is over and the deliveries settled, the statuses are checked
# after two rounds of the restarted server.
while [[ ! -f $work/ready ]]; do
  kill -0 "$load_pid" 2>/dev/null || { echo "soak: the load tool ended early" >&2; exit 1; }
  sleep 0.5
done
sleep $(( 2 * ROUND + 2 ))
# The schema is the run's own: every visitor in it is one of the load tool's,
# under the id the server gave at its first login.
echo "SELECT visitor_id, status FROM visitor;" | sql >"$work/statuses"
awk '
  FILENAME ~ /online.txt$/ { online[$1] = 1; next }
  FILENAME ~ /gone.txt$/ { gone[$1] = 1; next }
  { status[$1] = $2 }
  END {
    for (id in online) { n_on++; if (status[id] == 1) on_ok++ }
    for (id in gone) { n_gone++; if (status[id] == 0) gone_ok++ }
    printf "RESULT status_online_connected %d\nRESULT status_online_right %d\n", n_on, on_ok
    printf "RESULT status_gone %d\nRESULT status_gone_right %d\n", n_gone, gone_ok
  }' "$work/online.txt" "$work/gone.txt" "$work/statuses" | tee "$work/status.out"

# Every acknowledged message is stored.
echo "SELECT content FROM message WHERE content LIKE 'soak-%';" | sql | sort >"$work/stored"
sort -u "$work/acked.txt" >"$work/acked.sorted"
{
  echo "RESULT stored_rows $(wc -l <"$work/stored")"
  echo "RESULT stored_twice $(uniq -d "$work/stored" | wc -l)"
  echo "RESULT acked_not_stored $(sort -u "$work/stored" | comm -23 "$work/acked.sorted" - | wc -l)"
} | tee "$work/stored.out"
event done
wait "$load_pid" || true
load_pid=""
server_alive || echo "soak: the restarted server is not running at the end"
{ kill -0 "$server_pid" 2>/dev/null && echo "RESULT server_running_at_end 1" || echo "RESULT server_running_at_end 0"; } |
  tee -a "$work/stored.out"

# Memory and descriptors of the first server from the start of the second
# quarter to its kill (steady state), and of the restarted one.
awk -v start="$load_start" -v q2="$(( load_start + SECONDS_RUN * 250 ))" -v first="$first_pid" -v second="$second_pid" '
  $2 == first { n1++; t[n1] = $1; r[n1] = $3; f[n1] = $4; if (!q && $1 >= q2) q = n1 }
  $2 == second { n2++; if (n2 == 1) { r2a = $3; f2a = $4 } r2b = $3; f2b = $4 }
  END {
    if (!n1) exit
    if (!q) q = 1
    mid = int((1 + n1) / 2)
    printf "  first server: %d samples; RSS KiB first %d, middle %d, last %d; descriptors %d, %d, %d\n", n1, r[1], r[mid], r[n1], f[1], f[mid], f[n1]
    printf "  steady state (+%.0f s to +%.0f s): RSS %d -> %d KiB, descriptors %d -> %d\n", (t[q] - start) / 1000, (t[n1] - start) / 1000, r[q], r[n1], f[q], f[n1]
    printf "RESULT rss_first_kib %d\nRESULT rss_middle_kib %d\nRESULT rss_last_kib %d\n", r[1], r[mid], r[n1]
    printf "RESULT rss_growth_kib %d\nRESULT rss_growth_pct %.2f\n", r[n1] - r[q], r[q] ? 100 * (r[n1] - r[q]) / r[q] : 0
    printf "RESULT fd_first %d\nRESULT fd_middle %d\nRESULT fd_last %d\nRESULT fd_growth %d\n", f[1], f[mid], f[n1], f[n1] - f[q]
    if (n2) printf "  restarted server: %d samples; RSS KiB %d -> %d, descriptors %d -> %d\n", n2, r2a, r2b, f2a, f2b
  }' "$work/samples" | tee "$work/memory.out"

echo
echo "== summary ($(nproc) cores, load average $(load) at the end; $VISITORS visitors, $AGENTS agents, $RATE/s for $SECONDS_RUN s)"
awk -v crashed="$crashed" '
  $1 == "RESULT" { v[$2] = $3 }
  function row(label, value, want) { printf "  %-52s %14s   %s\n", label, value, want }
  END {
    row("messages acknowledged (per s)", sprintf("%d (%.1f)", v["acked"], v["acked_per_s"]), "")
    row("  delivered to the connected receiver", v["delivered"] + 0, "= acknowledged - not expected")
    row("  lost (receiver connected throughout)", v["lost"] + 0, "0")
    row("  duplicated / misrouted", sprintf("%d / %d", v["duplicated"], v["misrouted"]), "0 / 0")
    row("  not expected: receiver offline / its socket ended", sprintf("%d / %d", v["receiver_offline"], v["receiver_dropped"]), "")
    row("  refused / without answer / not sent", sprintf("%d / %d / %d", v["refused"], v["no_answer"], v["not_sent"]), "")
    row("  request to receipt p50 / p99 ms", sprintf("%d / %d", v["receipt_p50_ms"], v["receipt_p99_ms"]), "")
    row("  acknowledged but not stored", v["acked_not_stored"] + 0, "0")
    row("  stored twice", v["stored_twice"] + 0, "0")
    row("RSS KiB first / middle / last", sprintf("%d / %d / %d", v["rss_first_kib"], v["rss_middle_kib"], v["rss_last_kib"]), "")
    row("  growth, second quarter to the kill", sprintf("%d KiB (%.2f%%)", v["rss_growth_kib"], v["rss_growth_pct"]), "flat")
    row("descriptors first / middle / last", sprintf("%d / %d / %d", v["fd_first"], v["fd_middle"], v["fd_last"]), "")
    row("  growth, second quarter to the kill", v["fd_growth"] + 0, "flat")
    row("database restart: server survived", crashed ? "no" : "yes", "yes")
    row("  database back to the first acknowledgement, s", v["db_recovery_s"], "seconds")
    row("  refused meanwhile", v["db_outage_refused"] + 0, "")
    row("kill -9: server up to the first acknowledgement, s", v["restart_first_ack_s"], "seconds")
    row("  restarted server still running at the end", v["server_running_at_end"] ? "yes" : "no", "yes")
    row("  agents reconnected", v["restart_agents_reconnected"] + 0, "all")
    row("  visitors reconnected (p90 s after up)", sprintf("%d (%.1f)", v["restart_reconnected"], v["restart_reconnect_p90_s"]), "")
    row("  reconnected visitors stored online", sprintf("%d of %d", v["status_online_right"], v["status_online_connected"]), "all")
    row("  visitors kept away stored offline", sprintf("%d of %d", v["status_gone_right"], v["status_gone"]), "all")
  }' "$work/load.out" "$work/status.out" "$work/stored.out" "$work/memory.out"
