# Mosquitto (MQTT 3.1.1 / 5) on a free loopback port with a configuration of our own.
# Anonymous clients are allowed; one user from a password file serves the credential tests.
# Beside the plain listener the same broker listens with TLS, with the certificates of $STATE/tls:
#   VELMORA_TEST_MQTT                 host:port
#   VELMORA_TEST_MQTT_TLS             host:port serving server.pem
#   VELMORA_TEST_MQTT_TLS_CLIENT      host:port serving server.pem that requires a client
#                                     certificate signed by ca.pem
#   VELMORA_TEST_MQTT_TLS_EXPIRED     host:port serving expired.pem
#   VELMORA_TEST_MQTT_TLS_MISNAMED    host:port serving misnamed.pem (for elsewhere.test only)
#   VELMORA_TEST_MQTT_USER/_PASSWORD  the password-file user
#   VELMORA_TEST_MOSQUITTO_BIN        the broker binary, for tests that run a broker of their own

MOSQUITTO_BIN="${MOSQUITTO_BIN:-/usr/sbin/mosquitto}"
MOSQUITTO_USER="velmora"
# Characters that need escaping in URLs on purpose: the clients must pass them through intact.
MOSQUITTO_PASSWORD="mq-p@ss:w/rd"

service_start() {
  local dir="$STATE/mosquitto" tls="$STATE/tls" port tls_port client_port expired_port misnamed_port
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port) || return 1
  tls_port=$(free_port) || return 1
  client_port=$(free_port) || return 1
  expired_port=$(free_port) || return 1
  misnamed_port=$(free_port) || return 1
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

listener $tls_port 127.0.0.1
cafile $tls/ca.pem
certfile $tls/server.pem
keyfile $tls/server.key

listener $client_port 127.0.0.1
cafile $tls/ca.pem
certfile $tls/server.pem
keyfile $tls/server.key
require_certificate true

listener $expired_port 127.0.0.1
cafile $tls/ca.pem
certfile $tls/expired.pem
keyfile $tls/server.key

listener $misnamed_port 127.0.0.1
cafile $tls/ca.pem
certfile $tls/misnamed.pem
keyfile $tls/server.key
CONF
  spawn mosquitto "$MOSQUITTO_BIN" -c "$dir/mosquitto.conf" || return 1
  local p
  for p in "$port" "$tls_port" "$client_port" "$expired_port" "$misnamed_port"; do
    wait_port 15 "$p" || return 1
  done
  export_var VELMORA_TEST_MQTT "127.0.0.1:$port"
  export_var VELMORA_TEST_MQTT_TLS "127.0.0.1:$tls_port"
  export_var VELMORA_TEST_MQTT_TLS_CLIENT "127.0.0.1:$client_port"
  export_var VELMORA_TEST_MQTT_TLS_EXPIRED "127.0.0.1:$expired_port"
  export_var VELMORA_TEST_MQTT_TLS_MISNAMED "127.0.0.1:$misnamed_port"
  export_var VELMORA_TEST_MQTT_USER "$MOSQUITTO_USER"
  export_var VELMORA_TEST_MQTT_PASSWORD "$MOSQUITTO_PASSWORD"
  export_var VELMORA_TEST_MOSQUITTO_BIN "$MOSQUITTO_BIN"
}
