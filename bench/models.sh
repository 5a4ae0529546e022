#!/usr/bin/env bash
# Times the hot queries of models on 100,000 visitors and 1,000,000 messages
# in a scratch schema of the private MariaDB (migrated, as an installation is;
# BENCH_VERSION_ONE=1 leaves it at version 1), and prints their EXPLAIN plans.
#   bench/models.sh [VISITORS] [MESSAGES]
# BUILD_DIR picks the build directory (default build); KEEP=1 keeps the schema.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SCHEMA=tarvo_bench

cd "$ROOT"
scripts/db start
eval "$(scripts/db env)"
scripts/db create "$SCHEMA"
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target models_bench
status=0
"$BUILD_DIR/models_bench" "$SCHEMA" "$ROOT/import.sql" "${1:-100000}" "${2:-1000000}" || status=$?
if [ "${KEEP:-0}" != 1 ]; then
  echo "DROP DATABASE \`$SCHEMA\`" | scripts/db sql
fi
exit "$status"
