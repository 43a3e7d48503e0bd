# FerretDB (MongoDB wire protocol) with the SQLite handler on a free loopback port, its databases
# under the state directory. Telemetry is off and the debug HTTP listener is on a port of its own,
# so that the server needs no network and several copies can run side by side.
#   VELMORA_TEST_MONGO   mongodb://127.0.0.1:port/

FERRETDB_BIN="${FERRETDB_BIN:-${VELMORA_TOOLS_DIR:-$HOME/.cache/velmora/bin}/ferretdb}"

service_start() {
  local dir="$STATE/ferretdb" port debug_port
  if [ ! -x "$FERRETDB_BIN" ]; then
    log "ferretdb not found at $FERRETDB_BIN (run scripts/setup)"
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/state"
  port=$(free_port) || return 1
  debug_port=$(free_port) || return 1
  spawn ferretdb "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
    --listen-addr="127.0.0.1:$port" --debug-addr="127.0.0.1:$debug_port" \
    --state-dir="$dir/state" --telemetry=disable --log-level=warn || return 1
  wait_port 30 "$port" || {
    log "ferretdb did not listen (see $STATE/ferretdb.log)"
    return 1
  }
  export_var VELMORA_TEST_MONGO "mongodb://127.0.0.1:$port/"
}
