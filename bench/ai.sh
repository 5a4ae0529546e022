#!/usr/bin/env bash
# Waiting on the model costs no request worker: VISITORS visitors (500) each
# post a message that the fake model answers after DELAY_MS (5000), while a
# second client measures GET /notice and POST /2/message of other visitors
# (whose AI answers are used up). Starts its own server, fake model and
# schema on the private MariaDB, and stops them afterwards.
#
#   bench/ai.sh                 BENCH_AI_VISITORS, BENCH_AI_DELAY_MS tune it
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${TARVO_BIN:-${TARVO_BUILD_DIR:-$ROOT/build}/tarvo}
VISITORS=${BENCH_AI_VISITORS:-500}
DELAY_MS=${BENCH_AI_DELAY_MS:-5000}

work=""
server_pid=""
fake_pid=""
schema=""
started_db=0
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
# shellcheck disable=SC2317  # called by the trap
cleanup() { bench_cleanup $server_pid $fake_pid; }
trap cleanup EXIT

[[ -x $BIN ]] || { echo "bench: $BIN not built (scripts/build)" >&2; exit 1; }
[[ -d $ROOT/tests/e2e/node_modules/ws ]] || { echo "bench: run scripts/setup first (tests/e2e/node_modules)" >&2; exit 1; }
bench_db_up

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-ai-XXXXXX")
schema="tarvo_bench_ai_$$"
bench_install "$BIN" "$work" "$schema"

# The fake model, answering on its standard output with its port.
coproc FAKE { exec node "$ROOT/tests/e2e/lib/fake_responses.mjs"; }
fake_pid=$FAKE_PID
read -r _ fake_port <&"${FAKE[0]}"
fake_url="http://127.0.0.1:$fake_port"

port=$(bench_free_port)
health_port=$(bench_free_port)
# The load makes its visitors' credentials (they go straight into the schema) with this key.
export TARVO_TOKEN_KEY="bench-ai-token-key-$$"
(cd "$work" && exec env TARVO_HEALTH_PORT="$health_port" TARVO_AI_BASE_URL="$fake_url/v1" \
  # One load tool on loopback stands in for every client: no per-address caps.
  TARVO_AI_API_KEYS="sk-bench-not-a-real-key-0000000000000000000000000" TARVO_TRUSTED_PROXIES=127.0.0.1 TARVO_SOCKETS_PER_ADDRESS=1000000 TARVO_LOGINS_PER_MINUTE=1000000 \
  "$BIN" server -p "$port" >"$work/stdout.log" 2>"$work/stderr.log") &
server_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$health_port/" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/stderr.log" >&2; exit 1; }
  sleep 0.1
done
echo "bench: $BIN on $url, fake model on $fake_url answering after ${DELAY_MS} ms, $VISITORS visitors, $(nproc) cores"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
node "$ROOT/bench/ai_load.mjs" load "$url" "$fake_url" "$schema" "$VISITORS" "$DELAY_MS"
awk '/^VmRSS|^VmHWM|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "" }' "/proc/$server_pid/status"
