# Redis: one single server and a cluster of three masters, each on free loopback ports with its
# data under the state directory and nothing saved to disk.
#   VELMORA_TEST_REDIS           host:port of the single server
#   VELMORA_TEST_REDIS_CLUSTER   host:port,host:port,host:port of the cluster masters
#   VELMORA_TEST_REDIS_SERVER    the redis-server binary, for tests that run a server of their own

REDIS_SERVER_BIN="${REDIS_SERVER_BIN:-/usr/bin/redis-server}"
REDIS_CLI_BIN="${REDIS_CLI_BIN:-/usr/bin/redis-cli}"

# redis_spawn NAME PORT DIR [ARGS...]: a server without persistence on 127.0.0.1:PORT.
redis_spawn() {
  local name=$1 port=$2 dir=$3
  shift 3
  mkdir -p "$dir"
  spawn "$name" "$REDIS_SERVER_BIN" --bind 127.0.0.1 --port "$port" --dir "$dir" \
    --save "" --appendonly no --protected-mode yes --daemonize no "$@" || return 1
}

redis_ping() { [ "$("$REDIS_CLI_BIN" -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = PONG ]; }

redis_cluster_ok() {
  local p
  for p in "$@"; do
    "$REDIS_CLI_BIN" -h 127.0.0.1 -p "$p" cluster info 2>/dev/null | grep -q '^cluster_state:ok' ||
      return 1
  done
}

service_start() {
  local dir="$STATE/redis" port p ports=() addrs=()
  rm -rf "$dir"
  mkdir -p "$dir"

  port=$(free_port) || return 1
  redis_spawn redis "$port" "$dir/single" || return 1
  wait_for 15 "redis on $port" redis_ping "$port" || return 1

  for _ in 1 2 3; do
    p=$(free_port) || return 1
    # The cluster bus listens on port + 10000: make sure that one is free as well.
    while port_in_use $((p + 10000)) || ((p + 10000 > 65535)); do p=$(free_port) || return 1; done
    echo $((p + 10000)) >>"$STATE/ports"
    ports+=("$p")
    addrs+=("127.0.0.1:$p")
    redis_spawn "redis_cluster_$p" "$p" "$dir/cluster-$p" --cluster-enabled yes \
      --cluster-config-file "$dir/cluster-$p/nodes.conf" --cluster-node-timeout 5000 || return 1
  done
  for p in "${ports[@]}"; do
    wait_for 15 "redis cluster node on $p" redis_ping "$p" || return 1
  done
  if ! "$REDIS_CLI_BIN" --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes \
    >"$dir/cluster-create.log" 2>&1; then
    log "redis-cli --cluster create failed (see $dir/cluster-create.log)"
    return 1
  fi
  wait_for 30 "redis cluster state ok" redis_cluster_ok "${ports[@]}" || return 1

  export_var VELMORA_TEST_REDIS "127.0.0.1:$port"
  export_var VELMORA_TEST_REDIS_CLUSTER "$(IFS=,; echo "${addrs[*]}")"
  export_var VELMORA_TEST_REDIS_SERVER "$REDIS_SERVER_BIN"
}
