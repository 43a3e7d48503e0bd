# Helpers for the local stack of scripts/run and of the tests that run the installed service:
# processes started in the background with their output in the state directory, stopped newest
# first; the two stand-ins on free ports; the environment that points the service at them. Source
# it; set STACK_DIR first (and STACK_LOG_PREFIX to name the caller in its messages).

STACK_PIDS=()
STACK_NAMES=()

stack_log() { echo "${STACK_LOG_PREFIX:-run}: $*" >&2; }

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

# stack_start_standins BUILD: starts the platform API stand-in and the gateway stand-in of the
# build directory BUILD against the servers of scripts/services.sh (the VELMORA_TEST_* variables)
# and sets STACK_API, STACK_GATEWAY and STACK_CONTROL to their addresses. Both record what they
# receive in STACK_DIR (api.jsonl, gateway.jsonl).
stack_start_standins() {
  local build=$1
  rm -f "$STACK_DIR/api.ready" "$STACK_DIR/gateway.ready"
  stack_spawn devapi "$build/tools/devapi/devapi" --mongo "$VELMORA_TEST_MONGO" \
    --redis "$VELMORA_TEST_REDIS" --record "$STACK_DIR/api.jsonl" \
    --ready-file "$STACK_DIR/api.ready"
  stack_spawn devgateway "$build/tools/devgateway/devgateway" --listen 127.0.0.1:0 \
    --control 127.0.0.1:0 --record "$STACK_DIR/gateway.jsonl" \
    --ready-file "$STACK_DIR/gateway.ready"
  stack_wait_file "$STACK_DIR/api.ready" 20 devapi || return 1
  stack_wait_file "$STACK_DIR/gateway.ready" 20 devgateway || return 1
  STACK_API=$(stack_ready_value "$STACK_DIR/api.ready" api)
  STACK_GATEWAY=$(stack_ready_value "$STACK_DIR/gateway.ready" gateway)
  STACK_CONTROL=$(stack_ready_value "$STACK_DIR/gateway.ready" control)
}

# stack_service_env: sets STACK_SERVICE_ENV to the environment overrides (NAME=value) that point a
# configuration holding the keys of examples/config.yaml at the local stack. Variable names with a
# dot cannot be exported by the shell: pass them with env.
stack_service_env() {
  STACK_SERVICE_ENV=(
    "MONGO.ADDR=$VELMORA_TEST_MONGO"
    "REDIS.ADDRS=$VELMORA_TEST_REDIS"
    "MQTT.HOST=${VELMORA_TEST_MQTT%:*}"
    "MQTT.PORT=${VELMORA_TEST_MQTT##*:}"
    "MQTT.USERNAME=${VELMORA_TEST_MQTT_USER:-}"
    "MQTT.PASSWORD=${VELMORA_TEST_MQTT_PASSWORD:-}"
    "API.HOST=$STACK_API"
    "ZEEBE.GATEWAYADDRESS=$STACK_GATEWAY"
  )
}

# stack_submit BUILD FILE: submits the job of FILE to the gateway stand-in and prints its key.
stack_submit() {
  local keys
  keys=$("$1/tools/devgateway/devgateway" submit --control "$STACK_CONTROL" "$2") || return 1
  echo "${keys//[^0-9]/}"
}

# stack_outcome BUILD FILE KEY SECONDS [FROM]: prints the outcome of job KEY, submitted from
# FILE ("completed  result <element> = ..." or "failed     <message>"); fails when it has none
# within SECONDS. With FROM, the API requests logged after line FROM of api.jsonl are the job's
# (jobs go one at a time): a job that publishes no result is explained by the updates it sent.
stack_outcome() {
  local element
  element=$(sed -n 's/^ *"elementId": *"\([^"]*\)".*/\1/p' "$2" | head -n 1)
  local requests=()
  [ -n "${5:-}" ] && requests=(--requests "$STACK_DIR/api.jsonl" --from "$5")
  "$1/tools/devdata/devdata" outcome --records "$STACK_DIR/gateway.jsonl" --key "$3" \
    --element "$element" --timeout "$4" "${requests[@]}"
}

# stack_job BUILD FILE: submits the job of FILE and prints its outcome; fails when it has none
# within 60 seconds.
stack_job() {
  local key before
  before=$(wc -l <"$STACK_DIR/api.jsonl" 2>/dev/null || echo 0)
  key=$(stack_submit "$1" "$2") || return 1
  stack_outcome "$1" "$2" "$key" 60 "$before"
}
