#!/usr/bin/env bash
# Runs Orvanta's window tests: a virtual display, a wine prefix of their own, the meter
# simulator with the demo's three meters, and a real orvantad for the configurator, all on
# loopback. Everything started here is ended by its process id (wine through its prefix).
# Usage: run_ui_tests.sh LINUX_BUILD_DIR UI_TESTS_EXE ORVANTA_EXE [test options]
# With ORV_OPC_CLIENT and ORV_OPC_PS set (our OPC DA client and proxy/stub), the program is then
# registered by its switch and the client, activating it through COM, takes its tour of it.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
LINUX_BUILD=$1 UI_TESTS=$2 EXE=$3
SIM_BIN=$LINUX_BUILD/tools/meter_sim/meter_sim
SERVICE_BIN=$LINUX_BUILD/linux_service/orvantad
if [ ! -x "$SIM_BIN" ] || [ ! -x "$SERVICE_BIN" ] || ! command -v Xvfb >/dev/null; then
  echo "needs the Linux build ($SIM_BIN, $SERVICE_BIN) and Xvfb"
  exit 77
fi

# A process as "pid start-time": the pair names it even after its number is used again.
identity() { [ -r "/proc/$1/stat" ] && echo "$1 $(awk '{print $22}' "/proc/$1/stat" 2>/dev/null)"; }
alive() { [ -n "$1" ] && [ "$(identity "${1%% *}")" = "$1" ]; }
service_pids() {  # the processes that run the copy of the service in folder $1
  local p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$1/service/orvantad" ] 2>/dev/null && echo "${p#/proc/}"
  done
}
# Ends what the run in folder $1 started: its wine, its service (which detaches, so no process
# group holds it), and the peers it recorded in "started", each only while it is still the same
# process; then the folder.
end_run() {
  local work=$1 pid line
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  for _ in 1 2 3; do for pid in $(service_pids "$work"); do kill -9 "$pid" 2>/dev/null; done; sleep 0.2; done
  if [ -f "$work/started" ]; then
    while read -r line; do alive "$line" && kill "${line%% *}" 2>/dev/null; done <"$work/started"
  fi
  rm -rf "$work"
}
# A run killed outright (a test time-out sends SIGKILL) could not clean up: its leftovers go
# first, found by their owner, a wrapper that no longer runs. Runs that still go on are left alone.
for stale in /tmp/orvanta-ui.*; do
  [ -f "$stale/owner" ] && ! alive "$(cat "$stale/owner")" && end_run "$stale"
done

WORK=$(mktemp -d /tmp/orvanta-ui.XXXXXX)
identity $$ >"$WORK/owner"
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
XVFB_PID="" SIM_PID="" LATE_SIM_PID=""
started() { identity "$1" >>"$WORK/started"; }
cleanup() { end_run "$WORK"; }
trap cleanup EXIT
# A signal ends the run at once (the long steps run in the background for this) and cleans up.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# Runs a command with wine's "fixme" lines filtered out, in the background so that a signal is
# handled at once; returns the command's exit code.
filtered() {
  local code=$WORK/code.$BASHPID.$RANDOM rc
  { "$@"; echo $? >"$code"; } 2>&1 | grep -v '^[0-9a-f]*:fixme:' &
  wait $!
  rc=$(cat "$code" 2>/dev/null || echo 1)
  rm -f "$code"
  return "$rc"
}

source "$SRC/scripts/windows_peers.sh"
start_virtual_display "$WORK" 1366x768x24 || exit 1
started "$XVFB_PID"
start_demo_simulator "$WORK" "$SIM_BIN" || exit 1
started "$SIM_PID"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UA_ON=0 UA_PORT=0
source "$SRC/scripts/demo_meters.sh"
mkdir -p "$WORK/demo" "$WORK/service"
meter_list | sed 's/$/\r/' | iconv -f UTF-8 -t CP1251 >"$WORK/demo/SET4TM.cfg"
WEB_PORT=$(free_port)
printf '[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=%s\r\n' "$WEB_PORT" >"$WORK/demo/cnf.ini"

# The service whose configuration the configurator reads and writes.
SERVICE_PORT=$(free_port) SERVICE_PWD="Ui pass:1"
cp "$SERVICE_BIN" "$WORK/service/orvantad"
cp "$WORK/demo/SET4TM.cfg" "$WORK/service/"
printf '[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=%s\r\n[pwd]\r\npwd=%s\r\n' \
  "$SERVICE_PORT" "$SERVICE_PWD" >"$WORK/service/cnf.ini"
ORVANTAD_HOME="$WORK/service" "$WORK/service/orvantad"

wineboot -i >/dev/null 2>&1
# A crash prints its stack into the log and ends, instead of waiting on a crash dialog.
wine reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w
winpath() { echo "Z:${1//\//\\}"; }
# A converter in TCP client mode that answers late; it connects once a test listens on its port.
LATE_PORT=$(free_port)
"$SIM_BIN" --connect "127.0.0.1:$LATE_PORT" --late 50-150 --meter 1 --meter 2 >"$WORK/late_sim.out" 2>&1 &
LATE_SIM_PID=$!
started "$LATE_SIM_PID"
ORV_UI_LATE_PORT=$LATE_PORT \
ORV_UI_EXE=$(winpath "$(readlink -f "$EXE")") ORV_UI_DEMO=$(winpath "$WORK/demo") \
ORV_UI_SERVICE_PORT=$SERVICE_PORT ORV_UI_SERVICE_PWD=$SERVICE_PWD \
WINEDLLOVERRIDES="mscoree,mshtml=" filtered wine "$UI_TESTS" "${@:4}"
rc=$?
[ -n "${ORV_OPC_CLIENT:-}" ] && [ -n "${ORV_OPC_PS:-}" ] || exit "$rc"

# OPC DA out of process: COM starts the registered program (-Embedding), which polls the demo's
# simulated meters; closing its window must send the client the shutdown request.
fail() { echo "FAIL: $*"; rc=1; }
OPC=$WORK/opcda
# This run's copy of the program, seen with either path separator (wine shows Windows paths).
# The window tests wait for each of their instances to end, so none holds the mutex now.
path_re() { printf '%s' "$1" | sed 's#[.]#\\.#g; s#/#[\\\\/]#g'; }
ORV_RE="$(path_re "$OPC/Orvanta.exe")"
orvanta_running() { pgrep -f "$ORV_RE" >/dev/null; }
mkdir -p "$OPC"
cp "$EXE" "$OPC/Orvanta.exe"
cp "$WORK/demo/SET4TM.cfg" "$OPC/"
CLSID='{3E097C8E-1D70-4D82-A028-1A44F7678CF0}'
wine "$OPC/Orvanta.exe" /RegServer || fail "register switch"
wine reg query "HKCR\\CLSID\\$CLSID\\LocalServer32" 2>/dev/null | grep -qi 'Orvanta.exe' || fail "LocalServer32 names Orvanta.exe"
wine regsvr32 /s "$ORV_OPC_PS" || fail "register proxy/stub"
filtered wine "$ORV_OPC_CLIENT" "$(winpath "$OPC")" window || fail "the client's tour of Orvanta.exe"
for _ in $(seq 1 100); do orvanta_running || break; sleep 0.2; done
orvanta_running && fail "Orvanta.exe still runs after its window was closed"
# Started by COM for one client that only reads a modem's status item and lets go: the program
# ends by itself and saves its files on the way, as at any close.
printf '1\r\nModem1\r\nCOM9\r\n0\r\n1\r\n\r\n0\r\n0\r\n0\r\n6\r\n0\r\n600\r\n4\r\n0\r\n71,0,1\r\n400\r\n0\r\n' \
  >"$OPC/SET4TM.gsm"
rm -f "$OPC/SET4TM.val"
filtered wine "$ORV_OPC_CLIENT" "$(winpath "$OPC")" release ||
  fail "a client of the COM-started program reads the modem status item"
for _ in $(seq 1 100); do orvanta_running || break; sleep 0.2; done
orvanta_running && fail "Orvanta.exe still runs after its last client let go"
[ -f "$OPC/SET4TM.val" ] || fail "SET4TM.val saved when the last client let go"
wine "$OPC/Orvanta.exe" /UnregServer || fail "unregister switch"
wine reg query "HKCR\\CLSID\\$CLSID" >/dev/null 2>&1 && fail "class key left after unregistering"
# The menu's register and unregister commands of a program the user started.
wine "$OPC/Orvanta.exe" &
ORV_PID=$!
filtered wine "$ORV_OPC_CLIENT" "$(winpath "$OPC")" menu || fail "the register and unregister menu commands"
for _ in $(seq 1 100); do kill -0 "$ORV_PID" 2>/dev/null || break; sleep 0.2; done
kill -0 "$ORV_PID" 2>/dev/null && fail "Orvanta.exe still runs after its window was closed (menu)"
wine regsvr32 /u /s "$ORV_OPC_PS"
exit "$rc"
