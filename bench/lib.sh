# Shared by the benchmark scripts (sourced, not run). ROOT must be set.

# A TCP port that is free now.
bench_free_port() {
  node -e 'const s=require("net").createServer().listen(0,"0.0.0.0",()=>{console.log(s.address().port);s.close()})'
}

# bench_install BIN WORK SCHEMA: a working directory WORK for the server BIN
# with the assets and a freshly installed schema SCHEMA of the private MariaDB.
bench_install() {
  local bin=$1 work=$2 schema=$3
  cp -r "$ROOT/static" "$work/static"
  rm -rf "$work/static/upload"
  cp "$ROOT/import.sql" "$work/"
  cp -r "$ROOT/migrations" "$work/migrations"
  mkdir -p "$work/config"
  "$ROOT/scripts/db" create "$schema"
  (umask 077 && "$ROOT/scripts/db" mysql-json "$schema" >"$work/config/mysql.json")
  (cd "$work" && "$bin" install >"$work/install.log" 2>&1) || { cat "$work/install.log" >&2; return 1; }
}

# bench_setup NAME TARGET...: builds the targets, starts the database if
# needed and installs a fresh schema tarvo_NAME_PID into a new temporary
# directory; sets `work` and `schema`.
bench_setup() {
  local name=$1
  shift
  [[ -f $BUILD_DIR/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target "$@"
  bench_db_up
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-$name-XXXXXX")
  schema="tarvo_${name}_$$"
  bench_install "$BUILD_DIR/tarvo" "$work" "$schema"
}

# bench_add_agents SCHEMA PREFIX FIRST LAST PASSWORD: agent accounts
# PREFIX<FIRST>..PREFIX<LAST> with PASSWORD, in one statement.
bench_add_agents() {
  local schema=$1 prefix=$2 first=$3 last=$4 password=$5 i rows=()
  (( first <= last )) || return 0
  for i in $(seq "$first" "$last"); do
    rows+=("(NOW(), NOW(), '$prefix$i', MD5('$password'), '$prefix $i', '/static/images/4.jpg', 1)")
  done
  local IFS=,
  echo "INSERT INTO \`user\` (\`created_at\`,\`updated_at\`,\`name\`,\`password\`,\`nickname\`,\`avator\`,\`role\`)
        VALUES ${rows[*]};" | "$ROOT/scripts/db" sql "$schema" >/dev/null
}

# Starts the private MariaDB unless it runs (then sets started_db=1) and
# exports its TARVO_DB_* settings.
bench_db_up() {
  if ! "$ROOT/scripts/db" status >/dev/null 2>&1; then
    "$ROOT/scripts/db" start
    started_db=1
  fi
  eval "$("$ROOT/scripts/db" env)"
  export TARVO_DB_HOST TARVO_DB_PORT TARVO_DB_USER TARVO_DB_PASSWORD
}

# bench_cleanup PID...: kills the given processes, drops $schema, removes
# $work and stops the database when this run started it.
bench_cleanup() {
  local pid
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [[ -n ${schema:-} ]]; then echo "DROP DATABASE IF EXISTS \`$schema\`;" | "$ROOT/scripts/db" sql >/dev/null 2>&1 || true; fi
  if [[ -n ${work:-} ]]; then rm -rf "$work"; fi
  if (( ${started_db:-0} )); then "$ROOT/scripts/db" stop >/dev/null 2>&1 || true; fi
}

# Waits until `url` answers; ends the script with the log when the process `pid` dies or 20 s pass.
wait_up() {
  local url=$1 pid=$2 log=$3
  for _ in $(seq 200); do
    if curl -sS -o /dev/null "$url" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: $url did not come up" >&2
  cat "$log" >&2
  exit 1
}
