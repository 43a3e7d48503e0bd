# Mosquitto (MQTT 3.1.1 / 5) on a free loopback port with a configuration of our own.
# Anonymous clients are allowed; one user from a password file serves the credential tests.
#   VELMORA_TEST_MQTT                 host:port
#   VELMORA_TEST_MQTT_USER/_PASSWORD  the password-file user
#   VELMORA_TEST_MOSQUITTO_BIN        the broker binary, for tests that run a broker of their own

MOSQUITTO_BIN="${MOSQUITTO_BIN:-/usr/sbin/mosquitto}"
MOSQUITTO_USER="velmora"
# Characters that need escaping in URLs on purpose: the clients must pass them through intact.
MOSQUITTO_PASSWORD="mq-p@ss:w/rd"

service_start() {
  local dir="$STATE/mosquitto" port
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port) || return 1
  mosquitto_passwd -b -c "$dir/passwd" "$MOSQUITTO_USER" "$MOSQUITTO_PASSWORD" >/dev/null 2>&1 || {
    log "mosquitto_passwd failed"
    return 1
  }
  chmod 600 "$dir/passwd"
  cat >"$dir/mosquitto.conf" <<CONF
# Keep root when started as root: the password file stays readable and nothing changes owner.
user $(id -un)
listener $port 127.0.0.1
allow_anonymous true
password_file $dir/passwd
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
CONF
  spawn mosquitto "$MOSQUITTO_BIN" -c "$dir/mosquitto.conf" || return 1
  wait_port 15 "$port" || return 1
  export_var VELMORA_TEST_MQTT "127.0.0.1:$port"
  export_var VELMORA_TEST_MQTT_USER "$MOSQUITTO_USER"
  export_var VELMORA_TEST_MQTT_PASSWORD "$MOSQUITTO_PASSWORD"
  export_var VELMORA_TEST_MOSQUITTO_BIN "$MOSQUITTO_BIN"
}
