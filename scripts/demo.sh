#!/usr/bin/env bash
# The demonstration that run.sh starts: the measuring service on the instrument simulator,
# in the state root $ZARIX_ROOT, with the programs from build/bin.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="$top/build/bin"
export ZARIX_SOUND=sim ZARIX_LABJACK=sim
export ZARIX_SIM_SPEED="${ZARIX_SIM_SPEED:-20}"        # 20 simulated seconds per real second
export ZARIX_REBOOT_COMMAND="${ZARIX_REBOOT_COMMAND:-/bin/true}"  # never reboot this machine
watch_seconds="${DEMO_SECONDS:-90}"
key='HKLM\SYSTEM\CurrentControlSet\Services\Vandor\Parameters'

echo "== state root: $ZARIX_ROOT"
"$bin/svcctl" stop Vandor >/dev/null 2>&1 || true
"$bin/svcctl" install Vandor "$bin/Vandor" >/dev/null 2>&1 || true

stop_service() { "$bin/svcctl" stop Vandor || true; }
trap stop_service EXIT

echo "== starting the measuring service on the simulator (speed x$ZARIX_SIM_SPEED)"
"$bin/svcctl" start Vandor
port0=$("$bin/reg" query "$key" /v 'protocols[0].port' | awk '/REG_DWORD/ {print strtonum($3)}')
port1=$("$bin/reg" query "$key" /v 'protocols[1].port' | awk '/REG_DWORD/ {print strtonum($3)}')

echo "== command interface n0 (port $port0): banner, then the ports listing"
exec 3<>"/dev/tcp/127.0.0.1/$port0"
printf 'ports\r\n' >&3
timeout 3 cat <&3 | tr -d '\000' || true
exec 3>&-

echo "== data interface n1 (port $port1): data blocks for ${watch_seconds} s"
timeout "$watch_seconds" cat <"/dev/tcp/127.0.0.1/$port1" | tr -d '\000' || true

echo "== last event-log entries"
tail -n 5 "$ZARIX_ROOT/log/events.log" || true
