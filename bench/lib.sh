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
  mkdir -p "$work/config"
  "$ROOT/scripts/db" create "$schema"
  (umask 077 && "$ROOT/scripts/db" mysql-json "$schema" >"$work/config/mysql.json")
  (cd "$work" && "$bin" install >"$work/install.log" 2>&1) || { cat "$work/install.log" >&2; return 1; }
}
