#!/usr/bin/env bash
# Runs Orvanta.exe under wine on a virtual display with the demo's three simulated meters,
# opens its main window and takes a screenshot of it (docs/orvanta-main-window.png by default).
# Usage: windows_screenshot.sh [OUT] [VIEW]; VIEW "meter" takes the meter editor instead
# (as docs/orvanta-meter-editor.png), "group" the editor of a new poll group
# (as docs/orvanta-group-editor.png), each on a 1366x768 screen with its taskbar.
# Needs the Linux build (meter simulator) and the Windows build (Orvanta.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-docs/orvanta-main-window.png}
VIEW=${2:-}
DESKTOP=1366x768
LINUX_BUILD=${LINUX_BUILD:-build/linux}
WINDOWS_BUILD=${WINDOWS_BUILD:-build/windows}
SIM_BIN=$LINUX_BUILD/tools/meter_sim/meter_sim
EXE=$WINDOWS_BUILD/windows_app/win32/Orvanta.exe
[ -x "$SIM_BIN" ] && [ -f "$EXE" ] || { echo "build the Linux and Windows trees first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/orvanta-shot.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
XVFB_PID="" SIM_PID=""
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source scripts/windows_peers.sh
start_virtual_display "$WORK" 1400x800x24 || exit 1
start_demo_simulator "$WORK" "$SIM_BIN" || exit 1
UA_ON=0 UA_PORT=0
source scripts/demo_meters.sh
APP=$WORK/app
mkdir -p "$APP"
cp "$EXE" "$APP/"
meter_list | sed 's/$/\r/' | iconv -f UTF-8 -t CP1251 >"$APP/SET4TM.cfg"

wineboot -i >/dev/null 2>&1
wineserver -w
# Inside wine's own desktop, so the window has its frame. It starts in the tray; the helper
# restores it, selects the first meter and returns once its values are shown.
wine explorer /desktop=orvanta,$DESKTOP "$APP/Orvanta.exe" >/dev/null 2>&1 &
wine explorer /desktop=orvanta,$DESKTOP "$WINDOWS_BUILD/windows_app/orvanta_show.exe" 'Z:'"${WORK//\//\\}"'\\shown' \
  $VIEW >/dev/null 2>&1 &
for _ in $(seq 1 3600); do [ -f "$WORK/shown" ] && break; sleep 0.1; done
[ -f "$WORK/shown" ] || { echo "the main window did not show values" >&2; exit 1; }
sleep 1.5  # one more refresh of the grid (every 500 ms) paints the last values
mkdir -p "$(dirname "$OUT")"
read -r X Y W H <"$WORK/shown"  # the window's place on the desktop
import -window root -crop "${W}x${H}+${X}+${Y}" "$OUT"
echo "screenshot: $OUT"
