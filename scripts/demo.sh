#!/usr/bin/env bash
# Runs orvantad on a small demo directory: three simulated meters on a loopback TCP line, the
# service with its standby, and the web interface. Ctrl-C stops everything and removes the
# directory.
#
#   ./scripts/demo.sh            (after building into build/linux)
#   BUILD=build/other WEB_PORT=8090 ./scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/linux}
SERVICE_BIN=$BUILD/linux_service/orvantad
SIM_BIN=$BUILD/tools/meter_sim/meter_sim
for f in "$SERVICE_BIN" "$SIM_BIN"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f is missing; build first: cmake -S . -B $BUILD -G Ninja && cmake --build $BUILD" >&2
    exit 1
  fi
done

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
WEB_PORT=${WEB_PORT:-8077}
while port_busy "$WEB_PORT"; do WEB_PORT=$((WEB_PORT + 1)); done
UA_PORT=${UA_PORT:-16680}
while port_busy "$UA_PORT" || [ "$UA_PORT" = "$WEB_PORT" ]; do UA_PORT=$((UA_PORT + 1)); done
UA_LIB=$BUILD/opcua/libopcua3.so
UA_ON=0
[ -f "$UA_LIB" ] && UA_ON=1
PASSWORD=demo

DEMO=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/orvanta-demo.XXXXXX")")
SIM_PID=""

# The service's processes: every live process that runs the demo's copy of the program.
service_pids() {
  local p
  for p in $(pgrep -x orvantad || true); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$DEMO/orvantad" ] || continue
    grep -q '^State:[[:space:]]*Z' "/proc/$p/status" 2>/dev/null && continue
    echo "$p"
  done
}

cleanup() {
  trap - EXIT INT TERM
  echo
  echo "Stopping the demo..."
  # Standbys first (they were started with -w), then the service; repeat until none is left,
  # since a standby may just be taking over.
  local round p
  for round in $(seq 1 50); do
    local pids
    pids=$(service_pids)
    [ -z "$pids" ] && break
    for p in $pids; do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- ' -w' && kill -9 "$p" 2>/dev/null || true; done
    for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
    sleep 0.1
  done
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$DEMO"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

cp "$SERVICE_BIN" "$DEMO/orvantad"
[ "$UA_ON" = 1 ] && cp "$UA_LIB" "$DEMO/"
cp -r linux_service/web "$DEMO/web"

# The simulator prints "tcp PORT" once it listens; --live moves its values every second.
"$SIM_BIN" --tcp 0 --live --meter 1 --meter 2 --meter 3,xor >"$DEMO/meter_sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 50); do grep -q '^tcp ' "$DEMO/meter_sim.out" && break; sleep 0.1; done
SIM_PORT=$(awk '/^tcp /{print $2}' "$DEMO/meter_sim.out")
[ -n "$SIM_PORT" ] || { echo "demo: the meter simulator did not start" >&2; cat "$DEMO/meter_sim.out" >&2; exit 1; }

# SET4TM.cfg: three meters on the simulator's line, each polling a dozen parameters.
source scripts/demo_meters.sh
meter_list | sed 's/$/\r/' | iconv -f UTF-8 -t CP1251 >"$DEMO/SET4TM.cfg"
printf '[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=%s\r\n[pwd]\r\npwd=%s\r\n' \
  "$WEB_PORT" "$PASSWORD" >"$DEMO/cnf.ini"
chmod 600 "$DEMO/SET4TM.cfg" "$DEMO/cnf.ini"

# The service detaches at once; its standby waits beside it.
ORVANTAD_HOME="$DEMO" "$DEMO/orvantad"
for _ in $(seq 1 100); do port_busy "$WEB_PORT" && break; sleep 0.1; done
port_busy "$WEB_PORT" || { echo "demo: the service did not open its web port" >&2; exit 1; }

cat <<EOF

  Orvanta demo is running (service directory $DEMO).

  Web interface:        http://127.0.0.1:$WEB_PORT/
  Configuration pages:  http://127.0.0.1:$WEB_PORT/config.php
  Configuration files:  curl -u ':$PASSWORD' http://127.0.0.1:$WEB_PORT/cnf.ini
$( [ "$UA_ON" = 1 ] && echo "  OPC UA:               opc.tcp://127.0.0.1:$UA_PORT" )

  Press Ctrl-C to stop.
EOF
# A take-over replaces the standby's process by the new service and standby: one look may fall
# between them, so the service counts as ended only when a second look finds none either.
while sleep 1; do
  [ -n "$(service_pids)" ] || { sleep 1; [ -n "$(service_pids)" ]; } || { echo "demo: the service has ended" >&2; exit 1; }
done
