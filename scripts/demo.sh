#!/usr/bin/env bash
# The demonstration that run.sh starts: the measuring service on the instrument simulator
# with the relay services around it, in the state root $ZARIX_ROOT, with the programs from
# build/bin. The data repeater stores the data blocks of n1, the communication service
# carries an operator's commands from its host interface to n0, the send service listens
# for lines to pass on to hosts.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="$top/build/bin"
export ZARIX_SOUND=sim ZARIX_LABJACK=sim
export ZARIX_SIM_SPEED="${ZARIX_SIM_SPEED:-10}"        # 10 simulated seconds per real second
export ZARIX_REBOOT_COMMAND="${ZARIX_REBOOT_COMMAND:-/bin/true}"  # never reboot this machine
watch_seconds="${DEMO_SECONDS:-60}"
services=(Vandor Quilvex Linvara Dorvenna)
services_key='HKLM\SYSTEM\CurrentControlSet\Services'
key="$services_key\\Vandor\\Parameters"

echo "== state root: $ZARIX_ROOT"
for s in "${services[@]}"; do
  "$bin/svcctl" stop "$s" >/dev/null 2>&1 || true
  "$bin/svcctl" install "$s" "$bin/$s" >/dev/null 2>&1 || true
done

# The ports n0..n6: those in the store (55000..55006 by default), or from ZARIX_BASE_PORT on
# (n<k> = ZARIX_BASE_PORT + k). A port another program holds is named, and the demo does not
# start; only ports that were free are written into the store for the next runs.
. "$top/scripts/ports.sh"
demo_ports "$bin" || exit 2
ports_free || exit 1
if [ -n "${ZARIX_BASE_PORT:-}" ]; then
  for n in 0 1 2 3 4 5 6; do
    "$bin/reg" add "$key" /v "protocols[$n].port" /t REG_DWORD /d "${ports[n]}" /f >/dev/null
  done
fi

# The measuring service's helpers: the error tool and the send client of this build (the
# setting's default is a Windows path). A value set otherwise stays.
current_text() { "$bin/reg" query "$key" /v "$1" 2>/dev/null | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
case "$(current_text errMessageProc)" in
  "" | 'C:\Zarix Software\VANDOR\Faultra.exe')
    "$bin/reg" add "$key" /v errMessageProc /t REG_EXPAND_SZ /d "$bin/Faultra" /f >/dev/null ;;
esac
[ -n "$(current_text sendMessageProc)" ] ||
  "$bin/reg" add "$key" /v sendMessageProc /t REG_SZ /d "$bin/Pelbrix" /f >/dev/null

stop_services() {
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do "$bin/svcctl" stop "${services[$i]}" >/dev/null 2>&1 || true; done
  echo "== services stopped"
}
trap stop_services EXIT

echo "== starting the measuring service on the simulator (speed x$ZARIX_SIM_SPEED)"
"$bin/svcctl" start Vandor
port_of() { printf '%d' "$("$bin/reg" query "$key" /v "protocols[$1].port" | awk '/REG_DWORD/ {print $3}')"; }
port0=$(port_of 0)
port3=$(port_of 3)

echo "== command interface n0 (port $port0): a one-minute averaging time, wind on n1"
exec 3<>"/dev/tcp/127.0.0.1/$port0"
printf 'averagetime = 60\r\nn1: height velocity direction\r\n' >&3
timeout 3 cat <&3 | tr -d '\000' || true
exec 3>&-

echo "== starting the data repeater (n1), the communication service (n0, hosts on n3) and the send service"
"$bin/reg" add "$services_key\\Quilvex\\Parameters" /v Port /t REG_SZ /d 127.0.0.1: /f >/dev/null
"$bin/reg" add "$services_key\\Linvara\\Parameters" /v Port /t REG_SZ /d 127.0.0.1: /f >/dev/null
for s in Quilvex Linvara Dorvenna; do "$bin/svcctl" start "$s"; done

echo "== an operator on the host interface n3 (port $port3) asks for the ports listing"
printf 'ports\n' | timeout 60 "$bin/Pultara" /d "127.0.0.1:$port3" || true

echo "== data blocks stored by the data repeater, for ${watch_seconds} s"
end=$((SECONDS + watch_seconds))
shown=""
while [ "$SECONDS" -lt "$end" ]; do
  current=$(find "$ZARIX_ROOT" -path '*AktDaten*' -type f -name 'Daten*' 2>/dev/null | head -n 1)
  if [ -n "$current" ]; then
    stamp=$(stat -c %Y "$current")
    if [ "$stamp" != "$shown" ]; then
      shown=$stamp
      echo "-- current block ($current):"
      tr -d '\r' <"$current"
    fi
  fi
  sleep 2
done
echo "== daily archives:"
find "$ZARIX_ROOT" -path '*/Daten/*' -type f 2>/dev/null || true

echo "== last event-log entries"
tail -n 5 "$ZARIX_ROOT/log/events.log" || true
