#!/usr/bin/env bash
# The README's station steps on the installed tree, in a state root of its own, with the
# instrument simulator: settings first, then the services installed and started with svcctl,
# the relays linked to the measuring service, data blocks in the current-block file and the
# daily archive (also from the second data repeater), the operator program's console mode,
# the event log, then stop and uninstall.
. "$(dirname "$0")/common.sh"
stage="$scratch/stage"
stage_install "$stage"
bin="$stage$ZARIX_INSTALL_PREFIX/bin"
export ZARIX_ROOT="$scratch/root" ZARIX_SOUND=sim ZARIX_LABJACK=sim ZARIX_SIM_SPEED=0
export ZARIX_REBOOT_COMMAND=/bin/true
unset ZarixRoot
mkdir -p "$ZARIX_ROOT"
svcctl() { "$bin/svcctl" "$@"; }
reg() { "$bin/reg" "$@" >/dev/null; }
services='HKLM\SYSTEM\CurrentControlSet\Services'
all=(Vandor Dorvenna Linvara Quilvex Quilvex2)
cleanup_steps+=('for s in "${all[@]}"; do svcctl stop "$s" >/dev/null 2>&1; done')

# Free ports for n0..n6, so that this station meets no other on the machine.
read -r -a port <<<"$(python3 -c '
import socket
socks = [socket.socket() for _ in range(7)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')"
# Every service reads the ports of n0..n6 from the measuring service's key (the send service
# too); the second host interface n6 opens only with Support2Hosts there.
for n in 0 1 2 3 4 5 6; do
  reg add "$services\\Vandor\\Parameters" /v "protocols[$n].port" /t REG_DWORD /d "${port[$n]}" /f
done
reg add "$services\\Vandor\\Parameters" /v Support2Hosts /t REG_DWORD /d 1 /f

# Settings written before the install stay (the relays' links, the second repeater).
reg add "$services\\Linvara\\Parameters" /v Port /t REG_SZ /d 127.0.0.1: /f
reg add "$services\\Quilvex\\Parameters" /v Port /t REG_SZ /d 127.0.0.1: /f
reg add "$services\\Quilvex2\\Parameters" /v Port /t REG_SZ /d 127.0.0.1: /f
reg add "$services\\Quilvex2\\Parameters" /v SecondDataService /t REG_DWORD /d 1 /f
reg add "$services\\Quilvex2\\Parameters" /v AveragedDataPath /t REG_SZ /d 'D:\ZARIX2\Daten' /f
reg add "$services\\Quilvex2\\Parameters" /v AveragedDataFile /t REG_SZ /d 'D:\ZARIX2\AktDaten\Daten%s' /f
reg add "$services\\Quilvex2\\Parameters" /v InstantaneousDataPath /t REG_SZ /d 'D:\ZARIX2\Rohdaten' /f
reg add "$services\\Quilvex2\\Parameters" /v InstantaneousDataFile /t REG_SZ /d 'D:\ZARIX2\AktDaten\Rohdaten%s' /f
for s in Vandor Linvara Quilvex Dorvenna; do svcctl install "$s" "$bin/$s" || fail "install $s"; done
svcctl install Quilvex2 "$bin/Quilvex" || fail "install Quilvex2"

svcctl start Vandor || { fail "start Vandor"; tail -n 20 "$ZARIX_ROOT/log/Vandor.out" >&2; finish; }
# One-minute averages, wind on n1 and n2 (the simulator runs as fast as it can).
exec 3<>"/dev/tcp/127.0.0.1/${port[0]}"
printf 'averagetime = 60\r\nn1: height velocity direction\r\nn2: height velocity direction\r\n' >&3
n0=""  # up to the echo of the last line
while IFS= read -r -t 20 line; do
  n0+="$line"$'\n'
  [[ $line == *"n2: height velocity direction"* ]] && break
done 2>/dev/null <&3 || true
exec 3>&-
[[ $n0 == *"Z A R I X   S O D A R"*"n2: height velocity direction"* ]] || fail "n0 did not take the commands: $n0"
for s in Dorvenna Linvara Quilvex Quilvex2; do svcctl start "$s" || fail "start $s"; done

# Data blocks arrive: the current-block file and the daily archive of each repeater.
arrived() {
  compgen -G "$ZARIX_ROOT/drive_c/ZARIX/AktDaten/Daten*" >/dev/null &&
    [ -n "$(find "$ZARIX_ROOT/drive_c/ZARIX/Daten" -type f 2>/dev/null)" ] &&
    [ -n "$(find "$ZARIX_ROOT/drive_d/ZARIX2/Daten" -type f 2>/dev/null)" ]
}
# Up to a minute: on a machine busy with three builds beside the tests the first blocks once
# took longer than 25 s; the wait ends as soon as they are there.
for ((i = 0; i < 600; i++)); do arrived && break; sleep 0.1; done
arrived || fail "no data blocks stored in $ZARIX_ROOT: $(cd "$ZARIX_ROOT" && find drive_* -type f)"
archives=$(find "$ZARIX_ROOT/drive_c/ZARIX/Daten" -type f)
archive=${archives%%$'\n'*}
[ -n "$archive" ] && grep -q . "$archive" || fail "archive empty: $archive"

# The send service listens on the ports chosen for n4..n6 (not on its defaults, which
# another station on the machine may hold), and none failed to open.
listening() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for n in 4 5 6; do
  listening "${port[$n]}" || fail "Dorvenna does not listen on n$n (port ${port[$n]})"
done
grep -q '"source":"Dorvenna".*"event_id":"0xE0004E20"' "$ZARIX_ROOT/log/events.log" &&
  fail "Dorvenna could not open a port: $(grep '"source":"Dorvenna".*0xE0004E20' "$ZARIX_ROOT/log/events.log")"

# The operator program's console mode, through the communication service's n3.
printf 'ports\n' | timeout 30 "$bin/Pultara" /d "127.0.0.1:${port[3]}" >"$scratch/pultara.txt" 2>&1 ||
  fail "Pultara /d: $(cat "$scratch/pultara.txt")"
# The whole listing, up to the port of this session, came before the program ended.
grep -q "n3 .* ${port[3]}" "$scratch/pultara.txt" || fail "Pultara /d: the listing was cut: $(cat "$scratch/pultara.txt")"

# Each service reported running in the event log, under its own source.
for s in Vandor Linvara Quilvex Quilvex2 Dorvenna; do
  grep -q "\"source\":\"$s\".*\"event_id\":\"0x20004E2D\"" "$ZARIX_ROOT/log/events.log" ||
    fail "no running event of $s"
  state=$(svcctl status "$s" || true)
  grep -q "^$s: RUNNING" <<<"$state" || fail "$s not running"
done

for s in Quilvex2 Quilvex Linvara Dorvenna Vandor; do svcctl stop "$s" >/dev/null || fail "stop $s"; done
for s in "${all[@]}"; do svcctl uninstall "$s" >/dev/null || fail "uninstall $s"; done
[ -z "$("$bin/reg" query "$services" 2>/dev/null | grep -E 'Vandor|Linvara|Quilvex|Dorvenna')" ] ||
  fail "service keys left after uninstall"
finish
