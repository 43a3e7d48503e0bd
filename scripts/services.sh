#!/usr/bin/env bash
# Local test servers on loopback ports, each under one temporary directory.
#
#   scripts/services.sh start   start every service (already running ones are kept)
#   scripts/services.sh start redis ferretdb ...   start only these (the load benchmark's way)
#   scripts/services.sh env     print the export lines the tests read
#   scripts/services.sh stop    stop exactly the processes that start started
#
# Each service is a file scripts/services.d/NN-name.sh defining `service_start`, which starts the
# service with the helpers below, waits until it answers, and calls `export_var` for its address.
# VELMORA_SERVICES_DIR chooses the state directory (default: /tmp/velmora-services-$UID).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
STATE="${VELMORA_SERVICES_DIR:-/tmp/velmora-services-$(id -u)}"
PIDS="$STATE/pids"
ENVFILE="$STATE/env"

log() { echo "services: $*" >&2; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints a free loopback port not handed out before in this run. The ports lie below the kernel's
# range for the local ends of outgoing connections (ip_local_port_range), and so do port + 10000
# (a Redis cluster node's bus): a port from that range, free when it was picked, is taken by some
# client's connection often enough before the server binds it, on a machine busy with tests.
free_port() {
  local p low=32768 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((low - 20000))
  ((span >= 2000)) || span=2000
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % span))
    grep -qx "$p" "$STATE/ports" 2>/dev/null && continue
    port_in_use "$p" && continue
    echo "$p" >>"$STATE/ports"
    echo "$p"
    return 0
  done
  log "no free port found"
  return 1
}

# The start time of a process (clock ticks since boot), empty when it does not exist. Together
# with the pid it identifies the process, so that a pid reused by an unrelated process is never
# taken for ours.
proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # Fields after the command name, which may hold blanks: state is the first, starttime the 20th.
  set -- ${stat##*) }
  echo "${20:-}"
}

# Records a started process: record_pid NAME PID
record_pid() { echo "$1 $2 $(proc_start "$2")" >>"$PIDS"; }

# True when PID is alive and is still the process recorded with START (a record without a start
# time, as older versions of this script wrote, is trusted by pid alone).
ours() {
  if [ -z "${2:-}" ]; then kill -0 "$1" 2>/dev/null; else [ "$(proc_start "$1")" = "$2" ]; fi
}

# Runs a command in the background with its output in $STATE/NAME.log and records its pid.
spawn() {
  local name=$1
  shift
  nohup "$@" >"$STATE/$name.log" 2>&1 </dev/null &
  record_pid "$name" $!
}

# Waits until a command succeeds: wait_for SECONDS DESCRIPTION COMMAND...
wait_for() {
  local secs=$1 what=$2
  shift 2
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      log "$what did not come up within ${secs}s"
      return 1
    fi
    sleep 0.2
  done
}

wait_port() { wait_for "$1" "port $2" port_in_use "$2"; }

export_var() { echo "export $1=$(printf '%q' "$2")" >>"$ENVFILE"; }

# Certificates for the servers' TLS listeners, made with openssl when the services start and never
# kept in the repository, under $STATE/tls (readable by the servers' users):
#   ca.pem, ca.key            a private certificate authority
#   server.pem, server.key    a server certificate it signed, for localhost and 127.0.0.1
#   client.pem, client.key    a client certificate it signed (CN velmora-client)
#   other-ca.pem              a CA that signed nothing here (a wrong CA for tests)
#   expired.pem               the server's key certified for the same names, expired yesterday
#   misnamed.pem              the server's key certified for another name only (elsewhere.test)
# Made once per start; the path is exported as VELMORA_TEST_TLS_DIR.
make_certificates() {
  local dir="$STATE/tls"
  rm -rf "$dir"
  mkdir -p "$dir"
  (
    cd "$dir"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    local ca_ext=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth,clientAuth" >server.ext
    printf '%s\n' "subjectAltName=DNS:elsewhere.test" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >misnamed.ext
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=clientAuth" >client.ext
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj '/CN=velmora test CA' "${ca_ext[@]}"
    openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.pem -days 30 -subj '/CN=velmora other CA' "${ca_ext[@]}"
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj '/CN=localhost'
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 -extfile server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1 -extfile server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out misnamed.pem -days 30 -extfile misnamed.ext
    openssl req "${ec[@]}" -keyout client.key -out client.csr -subj '/CN=velmora-client'
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30 -extfile client.ext
    chmod 644 ./*.pem ./*.key
  ) >"$STATE/tls.log" 2>&1 || {
    log "making the TLS certificates failed, see $STATE/tls.log"
    return 1
  }
  export_var VELMORA_TEST_TLS_DIR "$dir"
}

# The modules of this checkout, so that a start after adding a module does not keep an old set.
# Each module with a checksum of its text and of this script's, so that servers started by an older
# checkout (without a listener the tests now need, say) are started again.
module_list() {
  local self f
  self=$(sha1sum "$0" | cut -c1-12)
  for f in "${modules[@]}"; do
    echo "${f##*/} $(sha1sum "$f" | cut -c1-12) $self"
  done
}

running() {
  [ -s "$PIDS" ] && [ -f "$ENVFILE" ] || return 1
  [ "$(cat "$STATE/modules" 2>/dev/null)" = "$(module_list)" ] || return 1
  local name pid start
  while read -r name pid start; do
    ours "$pid" "$start" || return 1
  done <"$PIDS"
}

# Stops the processes recorded after line FROM of the pid file (all of them by default), newest
# first, and forgets them.
stop_recorded() {
  local from=${1:-0}
  [ -f "$PIDS" ] || return 0
  local name pid start
  # Reverse order of start.
  tail -n +$((from + 1)) "$PIDS" | tac | while read -r name pid start; do
    ours "$pid" "$start" || continue
    if declare -F "stop_$name" >/dev/null; then "stop_$name" "$pid" || true; fi
    kill "$pid" 2>/dev/null || true
  done
  local deadline=$((SECONDS + 15))
  tail -n +$((from + 1)) "$PIDS" | while read -r name pid start; do
    while ours "$pid" "$start" && ((SECONDS < deadline)); do sleep 0.1; done
    ours "$pid" "$start" && kill -9 "$pid" 2>/dev/null
    true
  done
  local kept
  kept=$(head -n "$from" "$PIDS")
  if [ -n "$kept" ]; then printf '%s\n' "$kept" >"$PIDS"; else : >"$PIDS"; fi
}

stop_all() {
  stop_recorded 0
  rm -f "$PIDS" "$ENVFILE" "$STATE/ports" "$STATE/modules"
}

modules=()
for f in "$ROOT"/scripts/services.d/*.sh; do
  [ -e "$f" ] && modules+=("$f")
done

# `start NAME...` starts only the named modules (redis, ferretdb, mosquitto, rabbitmq).
if [ "${1:-}" = start ] && [ $# -gt 1 ]; then
  chosen=()
  for name in "${@:2}"; do
    match=("$ROOT"/scripts/services.d/[0-9]*-"$name".sh)
    if [ ! -e "${match[0]}" ]; then
      log "no service module named $name"
      exit 2
    fi
    chosen+=("${match[0]}")
  done
  mapfile -t modules < <(printf '%s\n' "${chosen[@]}" | sort)
fi

case "${1:-}" in
  start)
    mkdir -p "$STATE"
    if running; then
      log "already running ($STATE)"
      exit 0
    fi
    for f in "${modules[@]}"; do
      # shellcheck disable=SC1090
      source "$f"
    done
    stop_all
    : >"$PIDS"
    : >"$ENVFILE"
    : >"$STATE/ports"
    make_certificates || exit 1
    for f in "${modules[@]}"; do
      unset -f service_start
      # shellcheck disable=SC1090
      source "$f"
      # A port picked as free can be taken before the server binds it: try a module up to three
      # times, stopping what the failed attempt started and keeping its exports out.
      ok=0
      for attempt in 1 2 3; do
        mark=$(wc -l <"$PIDS")
        env_mark=$(wc -l <"$ENVFILE")
        if (set +e; service_start); then
          ok=1
          break
        fi
        log "$(basename "$f") failed (attempt $attempt)"
        stop_recorded "$mark"
        head -n "$env_mark" "$ENVFILE" >"$ENVFILE.tmp" && mv "$ENVFILE.tmp" "$ENVFILE"
      done
      if [ "$ok" != 1 ]; then
        log "$(basename "$f") failed; stopping what was started"
        stop_all
        exit 1
      fi
    done
    module_list >"$STATE/modules"
    log "started ($STATE)"
    ;;
  env)
    [ -f "$ENVFILE" ] && cat "$ENVFILE"
    ;;
  stop)
    for f in "${modules[@]}"; do
      # shellcheck disable=SC1090
      source "$f"
    done
    stop_all
    log "stopped"
    ;;
  *)
    echo "usage: $0 start [NAME...]|stop|env" >&2
    exit 2
    ;;
esac
