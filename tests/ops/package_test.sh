#!/usr/bin/env bash
# The Debian package made by CPack (test ops_package_build): its name, control data, contents,
# conffiles and dependencies; lintian; then installed with dpkg -i: the system user, file modes,
# systemd-analyze verify on the installed unit, the installed binary's --version, a start against
# the local stack the way the unit starts it (secrets from the EnvironmentFile), a job, a clean stop
# by SIGTERM; finally purged, leaving nothing of it behind.
#
# systemd is not the init process on the test machines, so the unit cannot be started with
# systemctl: run_unit (below) runs the unit's ExecStart as its User with the variables of its
# EnvironmentFile in an otherwise clean environment, its umask, no new privileges, and the
# system-call filter, address families and write-or-execute rule that systemd would apply
# (unit_sandbox, built beside this test). The service reaches every server by the name
# "localhost", so that names are looked up under those rules. The unit's exposure as
# systemd-analyze security rates it must stay at 2.0 or below.
source "$(dirname "$0")/lib.sh"

ARCH=$(dpkg --print-architecture)
[ -f "$OPS_DEB" ] || fail "no $OPS_DEB: the package was not built (test ops_package_build)"

# --- the package file ----------------------------------------------------------------------------
control="$OPS_SCRATCH/control"
data="$OPS_SCRATCH/data"
dpkg-deb --control "$OPS_DEB" "$control"
dpkg-deb --extract "$OPS_DEB" "$data"

field() { sed -n "s/^$1: //p" "$control/control"; }
[ "$(field Package)" = velmora ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$OPS_VERSION" ] || fail "Version is \"$(field Version)\", not $OPS_VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture is \"$(field Architecture)\""

for path in usr/bin/velmora etc/velmora/config.yaml etc/default/velmora \
  lib/systemd/system/velmora.service usr/share/man/man1/velmora.1.gz \
  usr/share/doc/velmora/copyright usr/share/doc/velmora/changelog.gz \
  usr/share/velmora/prometheus/velmora-alerts.yml; do
  [ -f "$data/$path" ] || fail "the package lacks /$path"
done
diff <(printf '%s\n' /etc/default/velmora /etc/velmora/config.yaml) <(sort "$control/conffiles") ||
  fail "the conffiles are not the two files below /etc"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "the maintainer script $script is missing or not executable"
done
file "$data/usr/bin/velmora" | grep -q ", stripped" || fail "the packaged binary is not stripped"

# Every shared library the binary needs comes from a package named in Depends.
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
[[ "$depends" == *" adduser "* ]] || fail "Depends lacks adduser (used by postinst): $depends"
needed=$(readelf -d "$data/usr/bin/velmora" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no shared libraries in the binary"
for lib in $needed; do
  path=$(ldd "$data/usr/bin/velmora" | awk -v l="$lib" '$1 == l { print $3 }')
  [ -n "$path" ] || fail "$lib does not resolve on this machine"
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
    owner=$(dpkg -S "$path" | head -n 1 | cut -d: -f1)
  [[ "$depends" == *" $owner "* ]] || fail "$lib comes from $owner, which Depends does not name"
done

lint="$OPS_SCRATCH/lintian.txt"
if ! lintian --fail-on error,warning --tag-display-limit 0 "$OPS_DEB" >"$lint" 2>&1; then
  cat "$lint" >&2
  fail "lintian reports errors or warnings"
fi
ops_log "lintian: no errors or warnings ($(wc -l <"$lint") other lines)"

# --- installed -----------------------------------------------------------------------------------
ops_require_root
ops_require_services
ops_start_stack ops_package
ops_install

[ "$(package_state)" = installed ] || fail "dpkg does not list velmora as installed"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd velmora) || fail "no user velmora"
((uid < 1000)) || fail "velmora is not a system user (uid $uid)"
[ "$(getent group velmora | cut -d: -f3)" = "$gid" ] || fail "velmora's group is not its own"
[ "$home" = /nonexistent ] || fail "velmora's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "velmora's shell is $shell"
[ "$(stat -c '%U:%G %a' "$OPS_CONFIG")" = "root:velmora 640" ] ||
  fail "$OPS_CONFIG is $(stat -c '%U:%G %a' "$OPS_CONFIG"), not root:velmora 640"
[ "$(stat -c '%U:%G %a' "$OPS_ENV_FILE")" = "root:root 600" ] ||
  fail "$OPS_ENV_FILE is $(stat -c '%U:%G %a' "$OPS_ENV_FILE"), not root:root 600"
[ "$(stat -c '%U:%G %a' "$OPS_LOG_DIR")" = "velmora:velmora 750" ] ||
  fail "$OPS_LOG_DIR is $(stat -c '%U:%G %a' "$OPS_LOG_DIR"), not velmora:velmora 750"

UNIT=/lib/systemd/system/velmora.service
verify=$(systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"
# Every setting of the unit named NAME, in order; a line ending in "\" goes on in the next,
# joined with a blank. unit_value: the one in force (the last).
unit_values() {
  sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$UNIT" | sed -n "s/^$1=//p"
}
unit_value() { unit_values "$1" | tail -n 1; }

exposure=$(systemd-analyze security --offline=yes "$UNIT" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for $UNIT"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "systemd-analyze security rates the unit's exposure $exposure, above 2.0"
ops_log "systemd-analyze security: exposure $exposure"

expected="velmora version v$OPS_VERSION"
[ "$(/usr/bin/velmora --version)" = "$expected" ] || fail "velmora --version is not \"$expected\""
as_velmora=(setpriv --reuid=velmora --regid=velmora --init-groups --no-new-privs --)
[ "$("${as_velmora[@]}" /usr/bin/velmora --version)" = "$expected" ] ||
  fail "velmora --version run by the user velmora is not \"$expected\""

# syscall_names NAME|@SET...: the system calls named, sets expanded as systemd-analyze lists them.
syscall_names() {
  local item member
  for item in "$@"; do
    if [[ "$item" == @* ]]; then
      while read -r member; do syscall_names "$member"; done < <(
        systemd-analyze syscall-filter --no-pager "$item" | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p'
      )
    else
      echo "$item"
    fi
  done
}
# The numbers of the system calls named on standard input that this machine has.
syscall_numbers() {
  { echo '#include <sys/syscall.h>'; sed 's/.*/& SYS_&/'; } | cpp -P - |
    awk '$2 ~ /^[0-9]+$/ { print $2 }'
}

# SANDBOX: unit_sandbox with the unit's SystemCallFilter= (the first an allow-list, "~" lines
# taking calls out of it, and the calls systemd always allows), SystemCallErrorNumber=,
# RestrictAddressFamilies= and MemoryDenyWriteExecute=. The helper is copied where the service's
# user can run it.
SANDBOX_DIR=$(mktemp -d /tmp/velmora-sandbox.XXXXXX)
remove_sandbox() { rm -rf "$SANDBOX_DIR"; }
OPS_CLEANUP_HOOKS+=(remove_sandbox)
chmod 0755 "$SANDBOX_DIR"
install -m 0755 "$OPS_BUILD_DIR/tests/ops/unit_sandbox" "$SANDBOX_DIR/unit_sandbox" ||
  fail "unit_sandbox is not built"
allowed="$OPS_SCRATCH/syscalls.allowed"
refused="$OPS_SCRATCH/syscalls.refused"
syscall_names execve exit exit_group getrlimit rt_sigreturn sigreturn clock_gettime gettimeofday \
  time nanosleep clock_nanosleep >"$allowed"
: >"$refused"
while read -r filter; do
  # shellcheck disable=SC2086 # a list of names
  case "$filter" in
    "~"*) syscall_names ${filter#\~} >>"$refused" ;;
    *) syscall_names $filter >>"$allowed" ;;
  esac
done < <(unit_values SystemCallFilter)
numbers=$(comm -23 <(sort -u "$allowed") <(sort -u "$refused") | syscall_numbers | sort -nu)
(($(wc -l <<<"$numbers") > 150)) ||
  fail "the unit's SystemCallFilter= allows $(wc -l <<<"$numbers") calls: is it expanded?"
SANDBOX=("$SANDBOX_DIR/unit_sandbox" --syscalls "$(paste -sd, <<<"$numbers")")
[ -z "$(unit_value SystemCallErrorNumber)" ] || SANDBOX+=(--errno "$(unit_value SystemCallErrorNumber)")
families=$(unit_value RestrictAddressFamilies)
[ -z "$families" ] || SANDBOX+=(--address-families "${families// /,}")
[ "$(unit_value MemoryDenyWriteExecute)" != yes ] || SANDBOX+=(--deny-write-execute)
SANDBOX+=(--)
# Names are still looked up with netlink refused (the resolver asks it for the host's addresses).
lookup=$("${as_velmora[@]}" "${SANDBOX[@]}" getent ahosts localhost) ||
  fail "getent ahosts localhost fails under the unit's rules"
[[ "$lookup" == *127.0.0.1* ]] || fail "localhost does not resolve under the unit's rules: $lookup"

# run_unit NAME: starts what systemd would start for the unit, output in NAME.out/.err in the
# scratch directory, with OPS_SERVICE_ENV standing for the operator's edits of the configuration.
# Sets SERVICE_PID.
run_unit() {
  local out=$1 env_file user
  env_file=$(unit_value EnvironmentFile)
  user=$(unit_value User)
  (
    umask "$(unit_value UMask)"
    environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      HOME=/nonexistent "USER=$user" "LOGNAME=$user" SHELL=/usr/sbin/nologin)
    # EnvironmentFile=-FILE: FILE may be missing. Lines NAME=VALUE; "#" and ";" start comments.
    if [ -f "${env_file#-}" ]; then
      while IFS= read -r line; do
        [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || continue
        name=${line%%=*}
        value=${line#*=}
        value=${value#\"}
        value=${value%\"}
        printf -v "$name" '%s' "$value"
        environment+=("$name=$value")
      done <"${env_file#-}"
    fi
    # ExecStart's "${NAME}" words take the values just read, as systemd substitutes them (an
    # unset one as the empty text).
    set +u
    eval "set -- $(unit_value ExecStart)"
    exec 9>&- # the package lock stays with the test
    exec setpriv --reuid="$user" --regid="$(unit_value Group)" --init-groups --no-new-privs -- \
      env -i "${environment[@]}" "${OPS_SERVICE_ENV[@]}" "${SANDBOX[@]}" "$@" \
      >"$OPS_SCRATCH/$out.out" 2>"$OPS_SCRATCH/$out.err"
  ) &
  SERVICE_PID=$!
}
stop_service() {
  if [ -n "${SERVICE_PID:-}" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -KILL "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}
OPS_CLEANUP_HOOKS+=(stop_service)

# Every server by name, looked up under the unit's rules.
OPS_SERVICE_ENV=("${OPS_SERVICE_ENV[@]//127.0.0.1/localhost}")
printf 'VELMORA_MONGO_ADDR=%s\n' "${VELMORA_TEST_MONGO//127.0.0.1/localhost}" >"$OPS_ENV_FILE"

# Without the broker's password the start-up fails: what follows shows the EnvironmentFile's
# secret reaching the service.
run_unit velmora
status=0
wait "$SERVICE_PID" || status=$?
[ "$status" = 1 ] || fail "without MQTT's password the service ended with status $status, not 1:" \
  "$(tail -n 5 "$OPS_SCRATCH/velmora.err")"
(($(log_count 创建MQTT客户端错误) == 1)) ||
  fail "without MQTT's password the log holds no MQTT error: $(cat "$OPS_LOG_DIR"/velmora.log.*)"

printf 'VELMORA_MQTT_PASSWORD="%s"\n' "$VELMORA_TEST_MQTT_PASSWORD" >>"$OPS_ENV_FILE"
service_alive() {
  kill -0 "$SERVICE_PID" 2>/dev/null ||
    fail "the service ended: $(tail -n 5 "$OPS_SCRATCH/velmora.err" "$OPS_LOG_DIR"/velmora.log.*)"
}
run_unit velmora
ops_job_completes service_alive
# The system-call filter is in force in the service itself.
grep -q '^Seccomp:[[:space:]]*2$' "/proc/$SERVICE_PID/status" ||
  fail "the service runs without a system-call filter: $(grep Seccomp "/proc/$SERVICE_PID/status")"
# A job with a script: the script images (memfd_create, userfaultfd, mmap over the heap) work
# under the filter, and map nothing writable and executable.
script_job="$OPS_SCRATCH/script-job.json"
sed "s/\"#project\": *\"demo\"/\"#project\": \"ops_package\"/" \
  "$OPS_SOURCE_DIR/examples/jobs/05-variables-script.json" >"$script_job"
ops_job_completes service_alive "$script_job" 'completed*"shipDate":"2026-12-13"*'
# (Without them every evaluation would build its interpreter afresh, and say so.)
(($(log_count "script interpreter images unavailable") == 0)) ||
  fail "the script images do not work under the unit's rules: $(cat "$OPS_LOG_DIR"/velmora.log.*)"
# The unit's comment on the script images names the restore mode the service took under its
# rules.
mode=$(cat "$OPS_LOG_DIR"/velmora.log.* | sed -n 's/.*script images restored in mode \([a-z]*\).*/\1/p' |
  head -n 1)
[ -n "$mode" ] || fail "the log names no restore mode: $(cat "$OPS_LOG_DIR"/velmora.log.*)"
grep -q "^#.*restore mode $mode " "$UNIT" ||
  fail "the service restores script images in mode $mode, which the unit's comment does not name"
! grep -q ' rwx' "/proc/$SERVICE_PID/maps" ||
  fail "the service maps memory writable and executable: $(grep ' rwx' "/proc/$SERVICE_PID/maps")"
service_alive
kill -TERM "$SERVICE_PID"
status=0
wait "$SERVICE_PID" || status=$?
[ "$status" = 0 ] || fail "after SIGTERM the service ended with status $status"
(($(log_count 服务退出) == 1)) || fail "$OPS_LOG_DIR holds no exit line: $(ls -l "$OPS_LOG_DIR")"
[ -z "$(find "$OPS_LOG_DIR" -mindepth 1 ! -user velmora)" ] ||
  fail "files in $OPS_LOG_DIR not owned by velmora: $(ls -l "$OPS_LOG_DIR")"

# --- purged --------------------------------------------------------------------------------------
ops_purge
[ "$(package_state)" = not-installed ] || [ -z "$(package_state)" ] || fail "velmora is still known"
for path in /usr/bin/velmora /etc/velmora "$OPS_ENV_FILE" "$UNIT" "$OPS_LOG_DIR" \
  /usr/share/doc/velmora /usr/share/man/man1/velmora.1.gz /usr/share/velmora; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
if [ "$OPS_USER_EXISTED" = 0 ] && getent passwd velmora >/dev/null; then
  fail "the user velmora is left after the test"
fi
ops_log "passed"
