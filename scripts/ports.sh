# The demonstration's seven ports n0..n6, for run.sh (before the build) and demo.sh: sourced,
# not run. demo_ports BIN_DIR sets the array `ports`: from ZARIX_BASE_PORT on (n<k> =
# ZARIX_BASE_PORT + k) when it is set, else those stored in the state root (when the build's
# reg can read them), else 55000..55006. busy_ports prints a line for each port another
# program holds; it is empty when all are free.
port_names=("n0, the measuring service's command interface" "n1, the measuring service's data lines"
            "n2, the measuring service's second data lines" "n3, the communication service's host sessions"
            "n4, the send service's line input" "n5, the send service's first host" "n6, the send service's second host")
vandor_key='HKLM\SYSTEM\CurrentControlSet\Services\Vandor\Parameters'

demo_ports() {
  local bin=$1 n p
  ports=()
  if [ -n "${ZARIX_BASE_PORT:-}" ]; then
    case "$ZARIX_BASE_PORT" in
      *[!0-9]* | "") echo "ZARIX_BASE_PORT must be a number (1024-65529)" >&2; return 2 ;;
    esac
    if [ "${#ZARIX_BASE_PORT}" -gt 5 ] || [ "$ZARIX_BASE_PORT" -lt 1024 ] || [ "$ZARIX_BASE_PORT" -gt 65529 ]; then
      echo "ZARIX_BASE_PORT must be 1024-65529" >&2
      return 2
    fi
    for n in 0 1 2 3 4 5 6; do ports[n]=$((10#$ZARIX_BASE_PORT + n)); done
    return 0
  fi
  for n in 0 1 2 3 4 5 6; do
    p=""
    if [ -x "$bin/reg" ] && [ -f "$ZARIX_ROOT/registry.db" ]; then
      p=$("$bin/reg" query "$vandor_key" /v "protocols[$n].port" 2>/dev/null | awk '/REG_DWORD/ {print $3}')
    fi
    if [ -n "$p" ]; then ports[n]=$(printf '%d' "$p"); else ports[n]=$((55000 + n)); fi
  done
}

# A port is free when it can be bound (python3), or, on a machine that has no python3 yet
# (run.sh checks before it installs anything), when nothing answers on it.
port_free() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1])))' "$1" 2>/dev/null
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

busy_ports() {
  local n
  for n in 0 1 2 3 4 5 6; do
    if ! port_free "${ports[n]}"; then
      echo "  port ${ports[n]} (${port_names[n]}) is in use by another program"
    fi
  done
}

# The first of 56000, 57000, ..., 65000 whose seven ports are all free now (and not those of
# this run); empty when none is.
free_base() {
  local base n
  for base in 56000 57000 58000 59000 60000 61000 62000 63000 64000 65000; do
    [ "$base" = "${ports[0]}" ] && continue
    for n in 0 1 2 3 4 5 6; do port_free $((base + n)) || continue 2; done
    echo "$base"
    return 0
  done
}

# Says which ports are busy and how to choose others (a range it found free); false when any
# is busy.
ports_free() {
  local busy base
  busy=$(busy_ports)
  [ -z "$busy" ] && return 0
  printf 'run.sh: cannot start the demo:\n%s\n' "$busy" >&2
  base=$(free_base)
  if [ -n "$base" ]; then
    echo "Choose seven other ports with ZARIX_BASE_PORT: $base..$((base + 6)) are free now, so" \
      "ZARIX_BASE_PORT=$base ./run.sh (n0..n6 = $base..$((base + 6)))." >&2
  else
    echo "Choose seven other free ports with ZARIX_BASE_PORT=FIRST ./run.sh (n0..n6 = FIRST..FIRST+6);" \
      "none of the ranges from 56000, 57000, ... 65000 is free now." >&2
  fi
  return 1
}
