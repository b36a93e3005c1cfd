# Peers of the Windows programs' runs under wine, sourced by the scripts that need them.
# Each function records the process id of what it starts; the caller ends it by that id.

# start_virtual_display WORK GEOMETRY: an Xvfb on a free display (Xvfb picks it and reports it
# through a file descriptor); sets XVFB_PID and exports DISPLAY.
start_virtual_display() {
  exec 3>"$1/display"
  Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  [ -s "$1/display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$1/display")"
}

# start_demo_simulator WORK SIM_BIN: the demo's three live meters on a loopback TCP port, and a
# fourth at address 4 that refuses the phase B voltage (entry 14) with status 05; sets SIM_PID
# and SIM_PORT.
start_demo_simulator() {
  "$2" --tcp 0 --live --meter 1 --meter 2 --meter 3,xor --meter 4,refuse=14 >"$1/sim.out" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 1 100); do grep -q '^tcp ' "$1/sim.out" && break; sleep 0.1; done
  SIM_PORT=$(awk '/^tcp /{print $2}' "$1/sim.out")
  [ -n "$SIM_PORT" ] || { echo "the meter simulator did not start" >&2; return 1; }
}
