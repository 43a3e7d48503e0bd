# FerretDB (MongoDB wire protocol) with the SQLite handler on a free loopback port, its databases
# under the state directory. Telemetry is off and the debug HTTP listener is on a port of its own,
# so that the server needs no network and several copies can run side by side. Beside the plain
# listener the same server listens with TLS, with the certificates of $STATE/tls: its certificate
# is server.pem, and it asks every client for a certificate signed by ca.pem.
#   VELMORA_TEST_MONGO                  mongodb://127.0.0.1:port/
#   VELMORA_TEST_MONGO_TLS              mongodb://127.0.0.1:port/ of the TLS listener (no options)
#   VELMORA_TEST_MONGO_TLS_CLIENT_PEM   client.pem and client.key in one file, as the driver's
#                                       tlsCertificateKeyFile takes them
#   VELMORA_TEST_FERRETDB_BIN           the server binary, for tests that run a server of their own

FERRETDB_BIN="${FERRETDB_BIN:-${VELMORA_TOOLS_DIR:-$HOME/.cache/velmora/bin}/ferretdb}"

service_start() {
  local dir="$STATE/ferretdb" tls="$STATE/tls" port tls_port debug_port
  if [ ! -x "$FERRETDB_BIN" ]; then
    log "ferretdb not found at $FERRETDB_BIN (run scripts/setup)"
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/state"
  port=$(free_port) || return 1
  tls_port=$(free_port) || return 1
  debug_port=$(free_port) || return 1
  cat "$tls/client.pem" "$tls/client.key" >"$dir/client-with-key.pem"
  spawn ferretdb "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
    --listen-addr="127.0.0.1:$port" --debug-addr="127.0.0.1:$debug_port" \
    --listen-tls="127.0.0.1:$tls_port" --listen-tls-cert-file="$tls/server.pem" \
    --listen-tls-key-file="$tls/server.key" --listen-tls-ca-file="$tls/ca.pem" \
    --state-dir="$dir/state" --telemetry=disable --log-level=warn || return 1
  wait_port 30 "$port" && wait_port 30 "$tls_port" || {
    log "ferretdb did not listen (see $STATE/ferretdb.log)"
    return 1
  }
  export_var VELMORA_TEST_MONGO "mongodb://127.0.0.1:$port/"
  export_var VELMORA_TEST_MONGO_TLS "mongodb://127.0.0.1:$tls_port/"
  export_var VELMORA_TEST_MONGO_TLS_CLIENT_PEM "$dir/client-with-key.pem"
  export_var VELMORA_TEST_FERRETDB_BIN "$FERRETDB_BIN"
}
