# Helpers for the local stack of scripts/run: processes started in the background with their
# output in the state directory, stopped newest first. Source it; set STACK_DIR first.

STACK_PIDS=()
STACK_NAMES=()

stack_log() { echo "run: $*" >&2; }

# stack_spawn NAME COMMAND...: starts COMMAND with its output in $STACK_DIR/NAME.log.
stack_spawn() {
  local name=$1
  shift
  "$@" >"$STACK_DIR/$name.log" 2>&1 </dev/null &
  STACK_PIDS+=($!)
  STACK_NAMES+=("$name")
}

# The pid of the process started as NAME.
stack_pid() {
  local i
  for i in "${!STACK_NAMES[@]}"; do
    [ "${STACK_NAMES[$i]}" = "$1" ] && echo "${STACK_PIDS[$i]}" && return 0
  done
  return 1
}

# stack_wait_file FILE SECONDS NAME: waits until FILE is not empty while NAME keeps running.
stack_wait_file() {
  local file=$1 deadline=$((SECONDS + $2)) pid
  pid=$(stack_pid "$3")
  until [ -s "$file" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      stack_log "$3 ended early; its log ($STACK_DIR/$3.log):"
      tail -n 20 "$STACK_DIR/$3.log" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      stack_log "$3 did not become ready within $2 s"
      return 1
    fi
    sleep 0.1
  done
}

# The text value of KEY in the one-line JSON object of FILE ({"api":"127.0.0.1:1234"}).
stack_ready_value() { sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" "$1"; }

# Stops every started process, newest first: SIGTERM, then SIGKILL after 15 seconds.
stack_stop_all() {
  local i pid deadline
  for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STACK_PIDS[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 15))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      stack_log "${STACK_NAMES[$i]} did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  STACK_PIDS=()
  STACK_NAMES=()
}
