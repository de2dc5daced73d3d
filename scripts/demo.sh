#!/usr/bin/env bash
# The demonstration that run.sh starts: the measuring service on the instrument simulator,
# in the state root $ZARIX_ROOT, with the programs from build/bin.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="$top/build/bin"
export ZARIX_SOUND=sim ZARIX_LABJACK=sim
export ZARIX_SIM_SPEED="${ZARIX_SIM_SPEED:-10}"        # 10 simulated seconds per real second
export ZARIX_REBOOT_COMMAND="${ZARIX_REBOOT_COMMAND:-/bin/true}"  # never reboot this machine
watch_seconds="${DEMO_SECONDS:-60}"
key='HKLM\SYSTEM\CurrentControlSet\Services\Vandor\Parameters'

echo "== state root: $ZARIX_ROOT"
"$bin/svcctl" stop Vandor >/dev/null 2>&1 || true
"$bin/svcctl" install Vandor "$bin/Vandor" >/dev/null 2>&1 || true

stop_service() { "$bin/svcctl" stop Vandor || true; }
trap stop_service EXIT

echo "== starting the measuring service on the simulator (speed x$ZARIX_SIM_SPEED)"
"$bin/svcctl" start Vandor
port_of() { printf '%d' "$("$bin/reg" query "$key" /v "protocols[$1].port" | awk '/REG_DWORD/ {print $3}')"; }
port0=$(port_of 0)
port1=$(port_of 1)

echo "== command interface n0 (port $port0): a one-minute averaging time, wind on n1, the ports listing"
exec 3<>"/dev/tcp/127.0.0.1/$port0"
printf 'averagetime = 60\r\nn1: height velocity direction\r\nports\r\n' >&3
timeout 3 cat <&3 | tr -d '\000' || true
exec 3>&-

echo "== data interface n1 (port $port1): data blocks for ${watch_seconds} s"
timeout "$watch_seconds" cat <"/dev/tcp/127.0.0.1/$port1" | tr -d '\000' || true

echo "== last event-log entries"
tail -n 5 "$ZARIX_ROOT/log/events.log" || true
