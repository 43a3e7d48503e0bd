# Shared by the tests that install the Debian package and run the installed service. Source it
# with the arguments SOURCE_DIR BUILD_DIR DEB_DIR VERSION (as tests/ops/CMakeLists.txt passes
# them).
#
# Such a test needs root (dpkg -i) and the servers of scripts/services.sh: without them it fails
# when VELMORA_REQUIRE_SERVICES=1 (scripts/test, CI) and is skipped otherwise. It holds a lock of
# the whole machine while the package is installed, refuses to touch a velmora package it did not
# install, and on its way out stops what it started, purges the package and removes the system
# user the package created (the package itself keeps that user on purge, as Debian does). Its
# scratch directory is removed after a pass and kept, with its path printed, after a failure.

set -euo pipefail

OPS_NAME=$(basename "$0" .sh)
OPS_SOURCE_DIR=$1
OPS_BUILD_DIR=$2
OPS_DEB_DIR=$3
OPS_VERSION=$4
OPS_DEB="$OPS_DEB_DIR/velmora_${OPS_VERSION}_$(dpkg --print-architecture).deb"
OPS_LOG_DIR=/var/log/velmora
OPS_CONFIG=/etc/velmora/config.yaml
OPS_ENV_FILE=/etc/default/velmora

OPS_SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/velmora-$OPS_NAME.XXXXXX")
OPS_INSTALLED=0
OPS_USER_EXISTED=1
OPS_CLEANUP_HOOKS=()

STACK_DIR=$OPS_SCRATCH
STACK_LOG_PREFIX=$OPS_NAME
# shellcheck source=scripts/lib/stack.sh
source "$OPS_SOURCE_DIR/scripts/lib/stack.sh"

ops_log() { echo "$OPS_NAME: $*" >&2; }
fail() {
  echo "$OPS_NAME: FAIL: $*" >&2
  exit 1
}

# The test cannot run on this machine: a failure where the services are required, else a skip
# (exit status 77, which CTest reports as skipped).
skip_or_fail() {
  [ "${VELMORA_REQUIRE_SERVICES:-}" = 1 ] && fail "$*"
  echo "$OPS_NAME: SKIP: $*"
  exit 77
}

ops_require_root() {
  [ "$(id -u)" -eq 0 ] || skip_or_fail "installing the package (dpkg -i) needs root; run as root"
}

ops_require_services() {
  local v
  for v in VELMORA_TEST_MONGO VELMORA_TEST_REDIS VELMORA_TEST_MQTT VELMORA_TEST_MQTT_USER \
    VELMORA_TEST_MQTT_PASSWORD; do
    [ -n "${!v:-}" ] || skip_or_fail "$v is not set: start the servers with" \
      "scripts/services.sh start and eval \"\$(scripts/services.sh env)\""
  done
}

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds; fails the test when
# it has not within SECONDS.
wait_until() {
  local secs=$1 what=$2
  local deadline=$((SECONDS + secs))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what: not within ${secs}s"
    sleep 0.2
  done
}

# contains FILE TEXT: FILE holds TEXT (a fixed string).
contains() { [ -e "$1" ] && grep -qF -- "$2" "$1"; }

# dpkg ARGS... waiting while another process holds dpkg's lock (an installation of packages
# elsewhere on the machine), for up to ten minutes.
dpkg_waiting() {
  local deadline=$((SECONDS + 600)) out
  while :; do
    if out=$(dpkg "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out" >&2
      return 0
    fi
    if grep -q "locked by another process" <<<"$out" && ((SECONDS < deadline)); then
      sleep 1
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}

package_state() { dpkg-query -W -f='${db:Status-Status}' velmora 2>/dev/null || true; }

# Installs the package under the machine-wide lock (descriptor 9), which stays held until the test
# ends. Processes started afterwards are given it closed, so that none keeps it beyond the test.
ops_install() {
  mkdir -p /run/lock
  exec 9>/run/lock/velmora-package-test.lock
  flock -w 1800 9 || fail "another test kept the package lock for 30 minutes"
  local state
  state=$(package_state)
  [ -z "$state" ] || [ "$state" = not-installed ] ||
    fail "a velmora package is on this machine already (state: $state); this test installs and" \
      "purges its own and leaves that one alone: dpkg --purge velmora first"
  getent passwd velmora >/dev/null || OPS_USER_EXISTED=0
  OPS_INSTALLED=1
  ops_log "installing $(basename "$OPS_DEB")"
  dpkg_waiting -i "$OPS_DEB" || fail "dpkg -i $OPS_DEB failed"
}

# Purges the package and removes the system user if the package created it.
ops_purge() {
  [ "$OPS_INSTALLED" = 1 ] || return 0
  OPS_INSTALLED=0
  local state
  state=$(package_state)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    dpkg_waiting --purge velmora || fail "dpkg --purge velmora failed"
  fi
  if [ "$OPS_USER_EXISTED" = 0 ]; then
    if getent passwd velmora >/dev/null; then userdel velmora; fi
    if getent group velmora >/dev/null; then groupdel velmora; fi
  fi
  return 0
}

ops_cleanup() {
  local status=$? hook
  trap - EXIT
  set +e
  for hook in "${OPS_CLEANUP_HOOKS[@]}"; do "$hook"; done
  stack_stop_all
  ops_purge
  if [ "$status" = 0 ] || [ "$status" = 77 ]; then
    rm -rf "$OPS_SCRATCH"
  else
    ops_log "kept the scratch directory $OPS_SCRATCH"
  fi
  exit "$status"
}
trap ops_cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# ops_start_stack PROJECT: starts the stand-ins and loads the demo data as project PROJECT; sets
# OPS_JOB to a copy of the first example job that names PROJECT, and OPS_SERVICE_ENV to the
# overrides pointing the packaged configuration at the stack, except those the test passes as
# secrets (MONGO.ADDR, MQTT.PASSWORD).
ops_start_stack() {
  local project=$1 entry
  stack_start_standins "$OPS_BUILD_DIR" || fail "the stand-ins did not start"
  "$OPS_BUILD_DIR/tools/devdata/devdata" load --mongo "$VELMORA_TEST_MONGO" \
    --redis "$VELMORA_TEST_REDIS" --project "$project" "$OPS_SOURCE_DIR/examples/demo" >&2 ||
    fail "devdata load failed"
  OPS_JOB="$OPS_SCRATCH/job.json"
  sed "s/\"#project\": *\"demo\"/\"#project\": \"$project\"/" \
    "$OPS_SOURCE_DIR/examples/jobs/01-select-by-ids.json" >"$OPS_JOB"
  contains "$OPS_JOB" "\"#project\": \"$project\"" || fail "the example job names no project"
  stack_service_env
  OPS_SERVICE_ENV=()
  for entry in "${STACK_SERVICE_ENV[@]}"; do
    case "$entry" in
      MONGO.ADDR=* | MQTT.PASSWORD=*) ;;
      *) OPS_SERVICE_ENV+=("$entry") ;;
    esac
  done
}

# ops_job_completes ALIVE [FILE PATTERN]: the example job (or the job of FILE) is completed with
# the new status of its records (or an outcome matching the glob PATTERN), while the command ALIVE
# keeps succeeding (it fails the test at once when the service has ended).
ops_job_completes() {
  local job=${2:-$OPS_JOB} want=${3:-'completed*已审核*'}
  local key outcome deadline=$((SECONDS + 90))
  key=$(stack_submit "$OPS_BUILD_DIR" "$job") || fail "the gateway stand-in refused the job"
  until outcome=$(stack_outcome "$OPS_BUILD_DIR" "$job" "$key" 1); do
    "$1"
    ((SECONDS < deadline)) || fail "the job had no outcome within 90 s"
  done
  ops_log "job: $outcome"
  # shellcheck disable=SC2053 # a glob
  [[ "$outcome" == $want ]] || fail "the job's outcome is not $want: $outcome"
}

# Lines of the service's log file holding TEXT (0 when there is no log file yet).
log_count() { cat "$OPS_LOG_DIR"/velmora.log.* 2>/dev/null | grep -cF -- "$1" || true; }
