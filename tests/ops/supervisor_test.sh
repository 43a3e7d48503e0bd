#!/usr/bin/env bash
# The supervisord program entry of the README, as it stands there, run by Debian's supervisor
# with the installed package against the local stack: the service starts and handles a job;
# `supervisorctl stop` ends it with status 0 and it stays stopped; after SIGKILL supervisord
# starts it again; a broken configuration file ends in FATAL after the entry's retries, with the
# configuration error in the program's log.
source "$(dirname "$0")/lib.sh"

command -v supervisord >/dev/null || skip_or_fail "supervisor is not installed (scripts/setup)"
[ -f "$OPS_DEB" ] || fail "no $OPS_DEB: the package was not built (test ops_package_build)"

# The entry: the ini block of the README that holds [program:velmora], without its indentation.
entry="$OPS_SCRATCH/velmora.conf"
awk '/^ *```ini$/ { block = ""; inside = 1; next }
     inside && /^ *```$/ {
       inside = 0
       if (block ~ /\[program:velmora\]/) { printf "%s", block; exit }
     }
     inside { sub(/^  /, ""); block = block $0 "\n" }' "$OPS_SOURCE_DIR/README.md" >"$entry"
grep -qx '\[program:velmora\]' "$entry" || fail "README.md has no ini block with [program:velmora]"
entry_value() { sed -n "s/^$1=//p" "$entry" | tail -n 1; }
retries=$(entry_value startretries)
[ -n "$retries" ] || fail "the README's entry does not say startretries"

ops_require_root
ops_require_services
ops_start_stack ops_supervisor
ops_install

conf="$OPS_SCRATCH/supervisord.conf"
cat >"$conf" <<CONF
[unix_http_server]
file=$OPS_SCRATCH/supervisor.sock
chmod=0700

[supervisord]
logfile=$OPS_SCRATCH/supervisord.log
pidfile=$OPS_SCRATCH/supervisord.pid
childlogdir=$OPS_SCRATCH
nodaemon=true

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://$OPS_SCRATCH/supervisor.sock

[include]
files=$entry
CONF

ctl() { supervisorctl -c "$conf" "$@"; }
state() { ctl status velmora 2>/dev/null | awk '{ print $2 }'; }
in_state() { [ "$(state)" = "$1" ]; }
service_pid() { ctl pid velmora 2>/dev/null || true; }
supervisor_log() { cat "$OPS_SCRATCH/supervisord.log"; }
log_lines() { grep -cF -- "$1" "$OPS_SCRATCH/supervisord.log" || true; }

# The secrets go in as the entry's environment line expects them; the rest of the stack's
# addresses stand for the operator's edits of the configuration and reach the service through
# supervisord's own environment.
env "${OPS_SERVICE_ENV[@]}" VELMORA_MONGO_ADDR="$VELMORA_TEST_MONGO" \
  VELMORA_MQTT_PASSWORD="$VELMORA_TEST_MQTT_PASSWORD" VELMORA_REDIS_PASSWORD= \
  VELMORA_RABBITMQ_PASSWORD= supervisord -c "$conf" >"$OPS_SCRATCH/supervisord.out" 2>&1 9>&- &
SUPERVISORD_PID=$!
stop_supervisord() {
  kill -0 "$SUPERVISORD_PID" 2>/dev/null || return 0
  kill -TERM "$SUPERVISORD_PID"
  # supervisord stops the service first, which may take the entry's stopwaitsecs.
  local deadline=$((SECONDS + 120))
  while kill -0 "$SUPERVISORD_PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  kill -0 "$SUPERVISORD_PID" 2>/dev/null && kill -KILL "$SUPERVISORD_PID"
  wait "$SUPERVISORD_PID" 2>/dev/null || true
}
OPS_CLEANUP_HOOKS+=(stop_supervisord)
supervisord_alive() {
  kill -0 "$SUPERVISORD_PID" 2>/dev/null ||
    fail "supervisord ended: $(cat "$OPS_SCRATCH/supervisord.out")"
}

# --- started by supervisord, serving -------------------------------------------------------------
running_or_alive() { supervisord_alive && in_state RUNNING; }
still_running() {
  supervisord_alive && in_state RUNNING || fail "velmora is $(state), not RUNNING"
}
wait_until 60 "velmora RUNNING under supervisord" running_or_alive
ops_job_completes still_running

# --- supervisorctl stop: status 0, and it stays stopped ------------------------------------------
out=$(ctl stop velmora) || fail "supervisorctl stop: $out"
in_state STOPPED || fail "after supervisorctl stop the state is $(state)"
(($(log_lines "stopped: velmora (exit status 0)") == 1)) ||
  fail "supervisord did not see exit status 0: $(supervisor_log)"
(($(log_count 服务退出) == 1)) || fail "the service's log holds no exit line"
spawned=$(log_lines "spawned: 'velmora'")
# supervisord restarts an exited program within a second of its exit; five seconds show that
# it does not for a stopped one.
for _ in $(seq 25); do
  in_state STOPPED || fail "the stopped service came back: $(state)"
  sleep 0.2
done
(($(log_lines "spawned: 'velmora'") == spawned)) || fail "supervisord started the stopped service"

# --- SIGKILL: supervisord starts it again --------------------------------------------------------
out=$(ctl start velmora) || fail "supervisorctl start: $out"
killed=$(service_pid)
((killed > 0)) || fail "no pid for the running service"
kill -KILL "$killed"
restarted() { local p; p=$(service_pid); ((p > 0 && p != killed)) && in_state RUNNING; }
wait_until 60 "velmora running again after SIGKILL" restarted
(($(log_lines "exited: velmora (terminated by SIGKILL; not expected)") == 1)) ||
  fail "supervisord did not record the unexpected exit: $(supervisor_log)"
ops_job_completes still_running

# --- a broken configuration: FATAL after the retries, the error in the program's log ------------
out=$(ctl stop velmora) || fail "supervisorctl stop: $out"
printf 'log:\n  level: [4\n' >"$OPS_CONFIG"
mark=$(wc -l <"$OPS_SCRATCH/supervisord.log")
ctl start velmora >/dev/null || true
fatal() { supervisord_alive && in_state FATAL; }
wait_until 120 "velmora FATAL with a broken configuration" fatal
(($(log_lines "gave up: velmora entered FATAL state") == 1)) ||
  fail "supervisord did not give up: $(supervisor_log)"
tail -n +$((mark + 1)) "$OPS_SCRATCH/supervisord.log" >"$OPS_SCRATCH/broken.log"
attempts=$(grep -c "spawned: 'velmora'" "$OPS_SCRATCH/broken.log")
failed=$(grep -c "exited: velmora (exit status 1; not expected)" "$OPS_SCRATCH/broken.log")
((failed == attempts)) ||
  fail "not every start with the broken configuration ended with status 1: $(supervisor_log)"
# The retries: the starts after the last one supervisord took for a success (on a loaded machine
# a start may outlast startsecs before it fails, and then counts as running).
final=$(awk '/success: velmora entered RUNNING/ { n = 0 } /spawned: .velmora./ { n++ }
             END { print n }' "$OPS_SCRATCH/broken.log")
((final == retries + 1)) ||
  fail "$final starts before FATAL, not $((retries + 1)) (startretries=$retries): $(supervisor_log)"
errors=$(ctl tail -100000 velmora stderr)
(($(grep -cF "Fatal error config file: " <<<"$errors") == attempts)) ||
  fail "the program's log does not hold the configuration error of each start: $errors"

stop_supervisord
left=$(ps -u velmora -o pid=,args= || true)
[ -z "$left" ] || fail "processes of the user velmora are left: $left"
ops_log "passed"
