#!/usr/bin/env bash
# HTTP throughput of the engine, measured with wrk on loopback.
#
#   bench/http.sh              starts a server of its own (build/tarvo, private
#                              MariaDB, a fresh schema) and stops it afterwards
#   bench/http.sh URL [HURL]   measures a running server at URL (and its health
#                              listener at HURL, if given)
#
# BENCH_DURATION (5s), BENCH_CONNECTIONS (64), BENCH_THREADS (2) tune wrk;
# BENCH_ROUNDS (3) rounds measure every target in turn, and the best round of
# each counts, so that load from elsewhere on the machine hits all alike.
# BENCH_PATHS (space-separated) replaces the default routes of the main port:
# an unknown path (the whole chain, answered 404), GET /notice (the chat
# window's first request at every page view) and a routed JSON answer behind
# the token guard that needs no database (GET /ai_default_prompt). Paths in
# BENCH_TOKEN_PATHS are sent with the demo administrator's token.
# BENCH_UPLOAD_MIB (89) is the size of one multipart upload to /uploadfile
# timed after the wrk runs (0 skips it); its stored copy is removed again.
#
# Each run also measures build/beast_ref, a bare Beast server answering 404,
# once with as many I/O threads as the main port (one per core) and once with
# as many as the health listener (BENCH_HEALTH_IO_THREADS, 4), and reports
# each rate as a ratio to the reference with the same threads.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${TARVO_BIN:-${TARVO_BUILD_DIR:-$ROOT/build}/tarvo}
DURATION=${BENCH_DURATION:-5s}
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-2}
UPLOAD_MIB=${BENCH_UPLOAD_MIB:-89}
# An unknown path runs the whole chain (global steps, request log, 404).
read -r -a PATHS <<<"${BENCH_PATHS:-/404-probe /notice?kefu_id=admin /ai_default_prompt}"
read -r -a TOKEN_PATHS <<<"${BENCH_TOKEN_PATHS:-/ai_default_prompt}"

command -v wrk >/dev/null || { echo "bench: wrk is missing (scripts/setup installs it)" >&2; exit 1; }

url=${1:-}
health_url=${2:-}
work=""
server_pid=""
ref_pids=()
schema=""
started_db=0

cleanup() {
  for pid in "${ref_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [[ -n $server_pid ]]; then kill -KILL "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $schema ]]; then echo "DROP DATABASE IF EXISTS \`$schema\`;" | "$ROOT/scripts/db" sql >/dev/null 2>&1 || true; fi
  if [[ -n $work ]]; then rm -rf "$work"; fi
  if (( started_db )); then "$ROOT/scripts/db" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

if [[ -z $url ]]; then
  [[ -x $BIN ]] || { echo "bench: $BIN not built (scripts/build)" >&2; exit 1; }
  if ! "$ROOT/scripts/db" status >/dev/null 2>&1; then
    "$ROOT/scripts/db" start
    started_db=1
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-XXXXXX")
  schema="tarvo_bench_$$"
  bench_install "$BIN" "$work" "$schema"

  port=$(bench_free_port)
  health_port=$(bench_free_port)
  # Output goes to files, as in a deployment, so the request lines are part
  # of what is measured.
  (cd "$work" && exec env TARVO_HEALTH_PORT="$health_port" "$BIN" server -p "$port" >"$work/stdout.log" 2>"$work/stderr.log") &
  server_pid=$!
  url="http://127.0.0.1:$port"
  health_url="http://127.0.0.1:$health_port"
  ready=0
  for _ in $(seq 200); do
    if curl -fsS -o /dev/null "$health_url/" 2>/dev/null && curl -sS -o /dev/null "$url/" 2>/dev/null; then
      ready=1
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if (( !ready )); then
    echo "bench: the server did not come up" >&2
    cat "$work/stderr.log" >&2
    exit 1
  fi
  echo "bench: $BIN on $url, health $health_url, $(nproc) cores"
fi
url=${url%/}
health_url=${health_url%/}

token=""
if (( ${#TOKEN_PATHS[@]} )); then
  token=$(curl -sS -X POST -d 'username=admin&password=tarvo-demo' "$url/check" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [[ -n $token ]] || echo "bench: no token for admin / tarvo-demo: ${TOKEN_PATHS[*]} run without one" >&2
fi
declare -A header_of=()
for p in "${TOKEN_PATHS[@]}"; do header_of["$url$p"]="quorel-token: $token"; done

# The reference servers, built on demand.
REF_BIN=${TARVO_BUILD_DIR:-$ROOT/build}/beast_ref
cmake --build "${TARVO_BUILD_DIR:-$ROOT/build}" --target beast_ref >/dev/null
start_ref() {  # THREADS; sets ref_url
  local port
  port=$(bench_free_port)
  "$REF_BIN" "$port" "$1" >/dev/null 2>&1 &
  ref_pids+=($!)
  for _ in $(seq 100); do curl -sS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break; sleep 0.05; done
  ref_url="http://127.0.0.1:$port/"
}
start_ref "$(( $(nproc) > 2 ? $(nproc) : 2 ))"
ref_main=$ref_url
start_ref "${BENCH_HEALTH_IO_THREADS:-4}"
ref_health=$ref_url

# Each target with the reference it is compared with.
targets=("$ref_main")
declare -A ref_of=(["$ref_main"]=$ref_main)
for p in "${PATHS[@]}"; do targets+=("$url$p"); ref_of["$url$p"]=$ref_main; done
if [[ -n $health_url ]]; then
  targets+=("$ref_health" "$health_url/")
  ref_of["$ref_health"]=$ref_health
  ref_of["$health_url/"]=$ref_health
fi

declare -A best_rps best_out
for round in $(seq "$ROUNDS"); do
  for target in "${targets[@]}"; do
    echo
    echo "== round $round: $target  (wrk -t$THREADS -c$CONNECTIONS -d$DURATION)"
    headers=()
    [[ -n ${header_of[$target]:-} ]] && headers=(-H "${header_of[$target]}")
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "${headers[@]}" "$target")
    echo "$out"
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    if awk -v a="$rps" -v b="${best_rps[$target]:-0}" 'BEGIN { exit !(a > b) }'; then
      best_rps[$target]=$rps
      best_out[$target]=$out
    fi
  done
done

summary=()
for target in "${targets[@]}"; do
  ref_rps=${best_rps[${ref_of[$target]}]}
  out=${best_out[$target]}
  rps=${best_rps[$target]}
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  errors=$(awk '/Socket errors:/ { s = $0 } END { print (s ? s : "no socket errors") }' <<<"$out")
  label=$target
  [[ $target == "$ref_main" ]] && label="$target (bare Beast, main's threads)"
  [[ $target == "$ref_health" ]] && label="$target (bare Beast, health's threads)"
  ratio=$(awk -v a="$rps" -v b="$ref_rps" 'BEGIN { if (b > 0) printf "%.2f x", a / b; else print "-" }')
  summary+=("$(printf '%-58s %12s req/s  %7s   p50 %-9s p99 %-9s %s' "$label" "$rps" "$ratio" "$p50" "$p99" "$errors")")
done

if (( UPLOAD_MIB > 0 )); then
  # A large body streams to a spill file; the rate shows the read path's cost.
  upload=$(mktemp "${TMPDIR:-/tmp}/tarvo-bench-upload-XXXXXX")
  head -c "$((UPLOAD_MIB * 1024 * 1024))" /dev/zero >"$upload"
  echo
  echo "== $url/uploadfile  ($UPLOAD_MIB MiB multipart, curl)"
  # Uploads take an agent token (or a visitor's credential).
  token=$(curl -sS --data-urlencode username=admin --data-urlencode "password=${BENCH_ADMIN_PASSWORD:-tarvo-demo}" "$url/check" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  out=$(curl -sS -o "$upload.answer" -w '%{time_total} %{speed_upload}' -H "quorel-token: $token" \
    -F "realfile=@$upload;filename=bench.bin" "$url/uploadfile")
  read -r seconds rate <<<"$out"
  stored=$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$upload.answer")
  [[ -n $work && -n $stored ]] && rm -f "$work/$stored"
  rm -f "$upload" "$upload.answer"
  summary+=("$(printf '%-40s %12s s       %s MiB/s' "$url/uploadfile" "$seconds" "$(awk -v r="$rate" 'BEGIN { printf "%.1f", r / 1048576 }')")")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [[ -n $server_pid && -r /proc/$server_pid/status ]]; then
  # Resident memory now and at its peak, after the load.
  awk '/^VmRSS|^VmHWM|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "" }' "/proc/$server_pid/status"
fi
