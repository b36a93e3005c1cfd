#!/usr/bin/env bash
# The OPC DA server under wine, out of process: the host registers itself by its switch (keys
# checked with `wine reg query`), polls the meter simulator on loopback, and our client takes the
# whole tour through our proxy/stub; unregistering removes the keys again.
# Arguments: WINE HOST_EXE CLIENT_EXE PROXY_DLL METER_SIM [bench]
set -uo pipefail
WINE=$1 HOST=$2 CLIENT=$3 PROXY=$4 SIM=$5 MODE=${6:-tour}
export WINEDEBUG=-all
[ -x "$SIM" ] || { echo "meter simulator missing: $SIM (build the native tree first)"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orv_opcda.XXXXXX")
SIM_PID=""
failed=0
cleanup() {
  "$WINE" "$WORK/opc_da_host.exe" /UnregServer >/dev/null 2>&1
  "$WINE" regsvr32 /u /s "$PROXY" >/dev/null 2>&1
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failed=1; }

CLSID='{3E097C8E-1D70-4D82-A028-1A44F7678CF0}'
CATID='{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}'
query() { "$WINE" reg query "$@" 2>/dev/null | tr -d '\r'; }

"$SIM" --tcp 0 --bind 127.0.0.1 --live --meter 1 >"$WORK/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 100); do grep -q '^tcp ' "$WORK/sim.out" && break; sleep 0.1; done
SIM_PORT=$(awk '/^tcp /{print $2}' "$WORK/sim.out")
[ -n "$SIM_PORT" ] || { cat "$WORK/sim.out"; fail "the meter simulator did not start"; exit 1; }

cp "$HOST" "$WORK/opc_da_host.exe"
(cd "$WORK" && "$WINE" ./opc_da_host.exe --meter-list 127.0.0.1 "$SIM_PORT") || fail "meter list"

"$WINE" "$WORK/opc_da_host.exe" /RegServer || fail "register switch"
out=$(query "HKCR\\CLSID\\$CLSID\\LocalServer32")
echo "$out" | grep -qi 'opc_da_host.exe' || fail "LocalServer32: $out"
query "HKCR\\CLSID\\$CLSID\\ProgID" | grep -q 'Orvanta.OPCServer' || fail "ProgID under the class"
query "HKCR\\Orvanta.OPCServer\\Clsid" | grep -qi "$CLSID" || fail "ProgID's Clsid"
query "HKCR\\Orvanta.OPCServer\\OPC" >/dev/null || fail "ProgID's OPC key"
query "HKCR\\CLSID\\$CLSID\\Version" | grep -q '1.0' || fail "Version"
query "HKCR\\CLSID\\$CLSID\\TypeLib" | grep -qi '{118921D1-0703-11D5-962A-00A024AEBA44}' || fail "TypeLib"
query "HKCR\\CLSID\\$CLSID" /v AppID | grep -qi "$CLSID" || fail "AppID value"
query "HKCR\\AppID\\$CLSID" /v RunAs | grep -q 'Interactive User' || fail "RunAs"
query "HKCR\\CLSID\\$CLSID\\Implemented Categories\\$CATID" >/dev/null || fail "implemented category"
query "HKCR\\Component Categories\\$CATID" | grep -q 'OPC Daten Server V2.0' || fail "category description"
query "HKCR\\TypeLib\\{118921D1-0703-11D5-962A-00A024AEBA44}\\1.0" | grep -q 'Orvanta OPC DA 2 server library' \
  || fail "type library registered"

"$WINE" regsvr32 /s "$PROXY" || fail "register proxy/stub"
WINDIR="Z:${WORK//\//\\}"
"$WINE" "$CLIENT" "$WINDIR" $([ "$MODE" = bench ] && echo bench) || fail "the client's tour"
if [ "$MODE" != bench ]; then
  # The host ended after the shutdown request; give wine a moment to let it go.
  for _ in $(seq 1 50); do pgrep -f "$WORK/opc_da_host.exe" >/dev/null || break; sleep 0.2; done
  # A second client, COM starting the host anew: flat browsing, the browse filters and the
  # server's memory over many item definitions.
  "$WINE" "$CLIENT" "$WINDIR" browse || fail "browsing and item definitions"
  for _ in $(seq 1 50); do pgrep -f "$WORK/opc_da_host.exe" >/dev/null || break; sleep 0.2; done
fi

"$WINE" "$WORK/opc_da_host.exe" /UnregServer || fail "unregister switch"
query "HKCR\\CLSID\\$CLSID" >/dev/null && fail "class key left after unregistering"
query "HKCR\\Orvanta.OPCServer" >/dev/null && fail "ProgID left after unregistering"
query "HKCR\\AppID\\$CLSID" >/dev/null && fail "AppID left after unregistering"
query "HKCR\\Component Categories\\$CATID" >/dev/null || fail "the category itself must stay"
# Nothing left to unregister is no failure.
"$WINE" "$WORK/opc_da_host.exe" /UnregServer || fail "unregister switch with nothing registered"

# Installed under a path with a blank, the class names the program by its short form.
mkdir -p "$WORK/with blank"
cp "$HOST" "$WORK/with blank/opc_da_host.exe"
"$WINE" "$WORK/with blank/opc_da_host.exe" /RegServer || fail "register from a path with a blank"
out=$(query "HKCR\\CLSID\\$CLSID\\LocalServer32" | grep REG_SZ)
echo "$out" | grep -q ' [A-Za-z]:\\[^ ]*$' || fail "LocalServer32 with a blank in it: $out"
"$WINE" "$WORK/with blank/opc_da_host.exe" /UnregServer || fail "unregister from a path with a blank"

# Per user, the type library goes through the per-user calls of oleaut32 (wine carries them out
# for all users and says so in a fixme line, which is what shows the call here).
TYPELIB='HKCR\TypeLib\{118921D1-0703-11D5-962A-00A024AEBA44}\1.0'
out=$(WINEDEBUG=fixme+all "$WINE" "$WORK/opc_da_host.exe" /RegServerPerUser 2>&1) || fail "register per user"
echo "$out" | grep -q 'RegisterTypeLibForUser' || fail "per-user registration of the type library: $out"
query "$TYPELIB" | grep -q 'Orvanta OPC DA 2 server library' || fail "type library registered per user"
query "HKCR\\CLSID\\$CLSID\\LocalServer32" | grep -qi 'opc_da_host.exe' || fail "class registered per user"
out=$(WINEDEBUG=fixme+all "$WINE" "$WORK/opc_da_host.exe" /UnregServerPerUser 2>&1) || fail "unregister per user"
echo "$out" | grep -q 'UnRegisterTypeLibForUser' || fail "per-user unregistration of the type library: $out"
query "$TYPELIB" >/dev/null && fail "type library left after unregistering per user"
query "HKCR\\CLSID\\$CLSID" >/dev/null && fail "class key left after unregistering per user"
exit $failed
