# RabbitMQ on free loopback ports (AMQP, distribution and its own epmd), with its node name,
# configuration, data and logs under the state directory. Debian's /usr/sbin wrapper switches to
# the rabbitmq user and fails silently when detached, so the server script is run directly.
#   VELMORA_TEST_AMQP                         host:port
#   VELMORA_TEST_RABBITMQ_TLS                 host:port of the TLS listener: it serves server.pem of
#                                             $STATE/tls and requires a client certificate signed
#                                             by ca.pem (one set of TLS options per server)
#   VELMORA_TEST_AMQP_USER/_PASSWORD/_VHOST   a user with all rights on a vhost of its own

RABBITMQ_LIB="${RABBITMQ_LIB:-/usr/lib/rabbitmq/bin}"
RABBITMQ_TEST_USER="velmora"
# Characters that need escaping in AMQP URLs on purpose: the client must pass them through intact.
RABBITMQ_TEST_PASSWORD="amqp-p@ss:w/rd"
RABBITMQ_TEST_VHOST="velmora"

# The environment every RabbitMQ command of this state directory runs with.
rabbitmq_env() {
  local dir="$STATE/rabbitmq"
  # A node name per state directory, so that several test setups can share the machine.
  local id
  id=$(printf '%s' "$STATE" | cksum | cut -d' ' -f1)
  RABBITMQ_NODE="velmoratest$id@localhost"
  RABBITMQ_ENV=(
    HOME="$dir/home"
    RABBITMQ_NODENAME="$RABBITMQ_NODE"
    RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
    RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
    RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$dir/mnesia"
    RABBITMQ_LOG_BASE="$dir/log"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  )
  [ -f "$dir/ports" ] && RABBITMQ_ENV+=($(cat "$dir/ports"))
  return 0
}

# rabbitmqctl_ SECONDS ARGS...: rabbitmqctl against our node, ended after SECONDS.
rabbitmqctl_() {
  local secs=$1
  shift
  rabbitmq_env
  timeout "$secs" env "${RABBITMQ_ENV[@]}" "$RABBITMQ_LIB/rabbitmqctl" -n "$RABBITMQ_NODE" "$@"
}

service_start() {
  local dir="$STATE/rabbitmq" tls="$STATE/tls" amqp_port tls_port dist_port epmd_port
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  amqp_port=$(free_port) || return 1
  tls_port=$(free_port) || return 1
  dist_port=$(free_port) || return 1
  epmd_port=$(free_port) || return 1
  # An epmd of our own: stopping it cannot disturb other Erlang nodes on the machine.
  printf '%s\n' "RABBITMQ_NODE_PORT=$amqp_port" "RABBITMQ_DIST_PORT=$dist_port" \
    "ERL_EPMD_PORT=$epmd_port" >"$dir/ports"
  : >"$dir/rabbitmq-env.conf"
  printf '[].\n' >"$dir/enabled_plugins"
  printf '[].\n' >"$dir/advanced.config"
  cat >"$dir/rabbitmq.conf" <<CONF
loopback_users = none
log.console = false
log.file.level = info
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $tls/ca.pem
ssl_options.certfile = $tls/server.pem
ssl_options.keyfile = $tls/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
CONF
  # A fixed cookie for the server and rabbitmqctl alike.
  head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/home/.erlang.cookie"
  chmod 400 "$dir/home/.erlang.cookie"

  rabbitmq_env
  spawn rabbitmq env "${RABBITMQ_ENV[@]}" "$RABBITMQ_LIB/rabbitmq-server" || return 1
  # await_startup fails at once while the Erlang node itself is not up yet: ask again until then.
  local deadline=$((SECONDS + 60))
  until rabbitmqctl_ 30 await_startup --timeout 30 >/dev/null 2>&1; do
    if ((SECONDS >= deadline)) || ! kill -0 "$(awk '$1 == "rabbitmq" {p = $2} END {print p}' "$PIDS")" 2>/dev/null; then
      log "rabbitmq did not start within 60s (see $STATE/rabbitmq.log and $dir/log)"
      return 1
    fi
    sleep 1
  done
  wait_port 10 "$amqp_port" && wait_port 10 "$tls_port" || return 1
  rabbitmqctl_ 30 add_vhost "$RABBITMQ_TEST_VHOST" >/dev/null &&
    rabbitmqctl_ 30 add_user "$RABBITMQ_TEST_USER" "$RABBITMQ_TEST_PASSWORD" >/dev/null &&
    rabbitmqctl_ 30 set_permissions -p "$RABBITMQ_TEST_VHOST" "$RABBITMQ_TEST_USER" \
      '.*' '.*' '.*' >/dev/null || {
    log "rabbitmq: creating the test vhost and user failed"
    return 1
  }
  export_var VELMORA_TEST_AMQP "127.0.0.1:$amqp_port"
  export_var VELMORA_TEST_RABBITMQ_TLS "127.0.0.1:$tls_port"
  export_var VELMORA_TEST_AMQP_USER "$RABBITMQ_TEST_USER"
  export_var VELMORA_TEST_AMQP_PASSWORD "$RABBITMQ_TEST_PASSWORD"
  export_var VELMORA_TEST_AMQP_VHOST "$RABBITMQ_TEST_VHOST"
}

# Stops the node cleanly, then its epmd (which the Erlang runtime leaves running).
stop_rabbitmq() {
  local dir="$STATE/rabbitmq" epmd_port
  [ -f "$dir/ports" ] || return 0
  rabbitmqctl_ 30 stop >/dev/null 2>&1 || true
  local deadline=$((SECONDS + 15))
  # A zombie counts as gone: it only waits for its parent to collect it.
  while kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ] &&
    ((SECONDS < deadline)); do sleep 0.2; done
  epmd_port=$(sed -n 's/^ERL_EPMD_PORT=//p' "$dir/ports")
  [ -n "$epmd_port" ] && epmd -port "$epmd_port" -kill >/dev/null 2>&1
  return 0
}
