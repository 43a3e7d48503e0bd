# Redis: one single server and a cluster of three masters, each on free loopback ports with its
# data under the state directory and nothing saved to disk; beside them the same over TLS only
# (certificates of make_certificates): a single server that takes clients with or without a
# certificate, one that requires a client certificate, and a cluster of three masters with a
# replica each whose bus and replication run over TLS too.
#   VELMORA_TEST_REDIS               host:port of the single server
#   VELMORA_TEST_REDIS_CLUSTER       host:port,host:port,host:port of the cluster masters
#   VELMORA_TEST_REDIS_SERVER        the redis-server binary, for tests that run a server of their own
#   VELMORA_TEST_REDIS_TLS           host:port of the single TLS server (client certificate optional)
#   VELMORA_TEST_REDIS_TLS_MUTUAL    host:port of the TLS server requiring a client certificate
#   VELMORA_TEST_REDIS_TLS_CLUSTER   host:port,... of the TLS cluster's six nodes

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

# redis_tls_spawn NAME PORT DIR [ARGS...]: the same listening on PORT with TLS only.
redis_tls_spawn() {
  local name=$1 port=$2 dir=$3 tls="$STATE/tls"
  shift 3
  redis_spawn "$name" 0 "$dir" --tls-port "$port" --tls-cert-file "$tls/server.pem" \
    --tls-key-file "$tls/server.key" --tls-ca-cert-file "$tls/ca.pem" "$@"
}

# The client's TLS options of redis-cli: the private CA, and the client certificate for servers
# that require one.
redis_cli_tls() {
  echo --tls --cacert "$STATE/tls/ca.pem" --cert "$STATE/tls/client.pem" --key "$STATE/tls/client.key"
}

# redis_cli PORT [tls] -- ARGS...
redis_cli() {
  local port=$1 opts=()
  shift
  if [ "${1:-}" = tls ]; then
    read -ra opts <<<"$(redis_cli_tls)"
    shift
  fi
  [ "${1:-}" = -- ] && shift
  "$REDIS_CLI_BIN" -h 127.0.0.1 -p "$port" "${opts[@]}" "$@"
}

redis_ping() { [ "$(redis_cli "$@" -- ping 2>/dev/null)" = PONG ]; }

# redis_cluster_ok [tls] PORT...
redis_cluster_ok() {
  local p mode=
  if [ "${1:-}" = tls ]; then
    mode=tls
    shift
  fi
  for p in "$@"; do
    redis_cli "$p" $mode -- cluster info 2>/dev/null | grep -q '^cluster_state:ok' || return 1
  done
}

# True when every replica among the ports has its master link up.
redis_replicas_synced() {
  local p info
  for p in "$@"; do
    info=$(redis_cli "$p" tls -- info replication 2>/dev/null) || return 1
    if grep -q '^role:slave' <<<"$info"; then
      grep -q '^master_link_status:up' <<<"$info" || return 1
    fi
  done
}

# A free port whose cluster bus port (port + 10000) is free as well; both are reserved.
redis_cluster_port() {
  local p
  p=$(free_port) || return 1
  while port_in_use $((p + 10000)) || ((p + 10000 > 65535)); do p=$(free_port) || return 1; done
  echo $((p + 10000)) >>"$STATE/ports"
  echo "$p"
}

# redis_cluster NAME NODES REPLICAS SPAWN [ARGS...]: NODES servers started with SPAWN, joined into
# a cluster with REPLICAS replicas per master; prints their addresses joined by commas.
redis_cluster() {
  local name=$1 nodes=$2 replicas=$3 spawner=$4 mode= p ports=() addrs=() cli_tls=()
  shift 4
  [ "$spawner" = redis_tls_spawn ] && mode=tls && read -ra cli_tls <<<"$(redis_cli_tls)"
  for _ in $(seq 1 "$nodes"); do
    p=$(redis_cluster_port) || return 1
    ports+=("$p")
    addrs+=("127.0.0.1:$p")
    "$spawner" "redis_${name//-/_}_$p" "$p" "$dir/$name-$p" --cluster-enabled yes \
      --cluster-config-file "$dir/$name-$p/nodes.conf" --cluster-node-timeout 5000 "$@" || return 1
  done
  for p in "${ports[@]}"; do
    wait_for 15 "redis $name node on $p" redis_ping "$p" $mode || return 1
  done
  if ! "$REDIS_CLI_BIN" "${cli_tls[@]}" --cluster create "${addrs[@]}" \
    --cluster-replicas "$replicas" --cluster-yes >"$dir/$name-create.log" 2>&1; then
    log "redis-cli --cluster create failed (see $dir/$name-create.log)"
    return 1
  fi
  wait_for 30 "redis $name state ok" redis_cluster_ok $mode "${ports[@]}" || return 1
  if [ -n "$mode" ]; then
    wait_for 30 "redis $name replicas in sync" redis_replicas_synced "${ports[@]}" || return 1
  fi
  (IFS=,; echo "${addrs[*]}")
}

service_start() {
  local dir="$STATE/redis" port tls_port mutual_port cluster tls_cluster
  rm -rf "$dir"
  mkdir -p "$dir"

  port=$(free_port) || return 1
  redis_spawn redis "$port" "$dir/single" || return 1
  wait_for 15 "redis on $port" redis_ping "$port" || return 1
  cluster=$(redis_cluster cluster 3 0 redis_spawn) || return 1

  tls_port=$(free_port) || return 1
  redis_tls_spawn redis_tls "$tls_port" "$dir/tls" --tls-auth-clients optional || return 1
  mutual_port=$(free_port) || return 1
  redis_tls_spawn redis_tls_mutual "$mutual_port" "$dir/tls-mutual" --tls-auth-clients yes ||
    return 1
  wait_for 15 "redis with TLS on $tls_port" redis_ping "$tls_port" tls || return 1
  wait_for 15 "redis with TLS on $mutual_port" redis_ping "$mutual_port" tls || return 1
  # The nodes present server.pem as their client certificate to each other on the bus and for
  # replication; clients may come without one.
  tls_cluster=$(redis_cluster tls-cluster 6 1 redis_tls_spawn --tls-cluster yes \
    --tls-replication yes --tls-auth-clients optional) || return 1

  export_var VELMORA_TEST_REDIS "127.0.0.1:$port"
  export_var VELMORA_TEST_REDIS_CLUSTER "$cluster"
  export_var VELMORA_TEST_REDIS_SERVER "$REDIS_SERVER_BIN"
  export_var VELMORA_TEST_REDIS_TLS "127.0.0.1:$tls_port"
  export_var VELMORA_TEST_REDIS_TLS_MUTUAL "127.0.0.1:$mutual_port"
  export_var VELMORA_TEST_REDIS_TLS_CLUSTER "$tls_cluster"
}
