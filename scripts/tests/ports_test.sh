#!/usr/bin/env bash
# run.sh's port check (scripts/ports.sh): a port another program holds is named, and the range
# it suggests instead is one it found free. A real listener holds one of the run's ports; which
# other ports are free is the test's own (port_free stands in for the machine).
set -euo pipefail
. "$(dirname "$0")/../ports.sh"
failed=0
expect() {  # what, text, pattern
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "FAIL: $1: expected '$3' in:"
    echo "$2"
    failed=1
  fi
}

# A port held by a listener is named busy.
exec 3< <(python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(60)')
listener=$!
trap 'kill "$listener" 2>/dev/null || true' EXIT
read -r held <&3
ports=()
for n in 0 1 2 3 4 5 6; do ports[n]=$((held - 1 + n)); done  # n1 is the held port
out=$(busy_ports)
expect "a held port" "$out" "port $held (n1, the measuring service's data lines) is in use"

# The suggestion skips a range with a busy port, and the run's own range.
port_free() { ! grep -qx "$1" <<<"$taken"; }
ports=(55000 55001 55002 55003 55004 55005 55006)
taken=$'55002\n56003'
out=$(ports_free 2>&1 || true)
expect "56003 busy" "$out" "ZARIX_BASE_PORT=57000 ./run.sh (n0..n6 = 57000..57006)"
expect "56003 busy" "$out" "port 55002 (n2, the measuring service's second data lines) is in use"
ports=(57000 57001 57002 57003 57004 57005 57006)
taken=$'57004\n56006'
out=$(ports_free 2>&1 || true)
expect "the run's own range" "$out" "ZARIX_BASE_PORT=58000 ./run.sh"
taken=$(for b in 56000 57000 58000 59000 60000 61000 62000 63000 64000 65000; do echo $((b + 5)); done)
out=$(ports_free 2>&1 || true)
expect "every range busy" "$out" "none of the ranges from 56000, 57000, ... 65000 is free now"
taken=""
ports_free || { echo "FAIL: free ports are refused"; failed=1; }

[ "$failed" -eq 0 ] && echo "ports: busy ports named, free ranges suggested"
exit "$failed"
