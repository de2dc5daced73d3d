#!/usr/bin/env bash
# The installed service units: systemd-analyze verify accepts them without a word (it only
# warns about unknown keys and bad values, so any output fails), and each carries what a
# station relies on: the system user, the state root, restart on failure, its ordering.
. "$(dirname "$0")/common.sh"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd; scripts/deps.sh installs it)"
  exit 77
fi
stage="$scratch/stage"
stage_install "$stage"
# verify --root needs the system's own units (sysinit.target, ...) inside that root.
mkdir -p "$stage$ZARIX_SYSTEMD_UNITDIR"
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  [ -d "$dir" ] && cp -an "$dir/." "$stage$ZARIX_SYSTEMD_UNITDIR/"
done
paths=()
for u in "${units[@]}"; do paths+=("$stage$ZARIX_SYSTEMD_UNITDIR/$u.service"); done
if ! out=$(systemd-analyze verify --root="$stage" --man=no "${paths[@]}" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

# Each unit's settings as "unit key" -> values joined by blanks (repeated keys add up).
declare -A settings
for u in "${units[@]}"; do
  while IFS= read -r line; do
    case "$line" in '#'* | '['* | '') continue ;; esac
    k="$u ${line%%=*}"
    settings[$k]="${settings[$k]:+${settings[$k]} }${line#*=}"
  done <"$stage$ZARIX_SYSTEMD_UNITDIR/$u.service"
done
value() { printf '%s' "${settings[$1 $2]:-}"; }
expect() { # unit key wanted
  local got; got=$(value "$1" "$2")
  [ "$got" = "$3" ] || fail "$1.service: $2 is '$got', wanted '$3'"
}
#      unit      After=                                           Wants=
table=("Vandor   network.target sound.target Dorvenna.service      -"
       "Linvara  network.target Vandor.service                     Vandor.service"
       "Quilvex  network.target Vandor.service Linvara.service     Vandor.service"
       "Quilvex2 network.target Vandor.service                     Vandor.service"
       "Dorvenna network.target                                    -")
for row in "${table[@]}"; do
  read -r -a f <<<"$row"
  u=${f[0]}
  wants=${f[-1]}; [ "$wants" = - ] && wants=""
  after=$(printf '%s ' "${f[@]:1:${#f[@]}-2}"); after=${after% }
  expect "$u" After "$after"
  expect "$u" Wants "$wants"
  expect "$u" User zarix
  expect "$u" StateDirectory zarix
  expect "$u" Environment "ZARIX_ROOT=/var/lib/zarix"
  expect "$u" Restart on-failure
  expect "$u" NoNewPrivileges yes
  expect "$u" ProtectSystem strict
  expect "$u" WantedBy multi-user.target
  # Sound cards and serial ports must stay reachable.
  expect "$u" PrivateDevices ""
  [[ " $(value "$u" DeviceAllow) " == *" char-ttyS rw "* ]] || fail "$u.service: serial ports closed"
  [[ " $(value "$u" SupplementaryGroups) " == *" dialout "* ]] || fail "$u.service: not in group dialout"
done
[[ " $(value Vandor DeviceAllow) " == *" char-alsa rw "* ]] || fail "Vandor.service: sound cards closed"
[[ " $(value Vandor SupplementaryGroups) " == *" audio "* ]] || fail "Vandor.service: not in group audio"
# The reboot request and the send service's restart go through D-Bus and systemctl.
expect Vandor RestrictAddressFamilies "AF_UNIX AF_INET AF_INET6"
finish
