#!/usr/bin/env bash
# Local test servers on loopback ports, each under one temporary directory.
#
#   scripts/services.sh start   start every service (already running ones are kept)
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

# Prints a free loopback port not handed out before in this run.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    grep -qx "$p" "$STATE/ports" 2>/dev/null && continue
    port_in_use "$p" && continue
    echo "$p" >>"$STATE/ports"
    echo "$p"
    return 0
  done
  log "no free port found"
  return 1
}

# Records a started process: record_pid NAME PID
record_pid() { echo "$1 $2" >>"$PIDS"; }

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

running() {
  [ -f "$PIDS" ] || return 1
  local name pid
  while read -r name pid; do
    kill -0 "$pid" 2>/dev/null || return 1
  done <"$PIDS"
  [ -s "$PIDS" ]
}

stop_all() {
  [ -f "$PIDS" ] || return 0
  local name pid
  # Reverse order of start.
  tac "$PIDS" | while read -r name pid; do
    if declare -F "stop_$name" >/dev/null; then "stop_$name" "$pid" || true; fi
    kill "$pid" 2>/dev/null || true
  done
  local deadline=$((SECONDS + 15))
  while read -r name pid; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done <"$PIDS"
  rm -f "$PIDS" "$ENVFILE" "$STATE/ports"
}

modules=()
for f in "$ROOT"/scripts/services.d/*.sh; do
  [ -e "$f" ] && modules+=("$f")
done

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
    for f in "${modules[@]}"; do
      unset -f service_start
      # shellcheck disable=SC1090
      source "$f"
      if ! service_start; then
        log "$(basename "$f") failed; stopping what was started"
        stop_all
        exit 1
      fi
    done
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
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
