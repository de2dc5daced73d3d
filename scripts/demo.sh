#!/usr/bin/env bash
# The demonstration run by run.sh: uses the programs in build/bin on the state root $ZARIX_ROOT.
set -euo pipefail
bin="$(cd "$(dirname "$0")/.." && pwd)/build/bin"
echo "state root: $ZARIX_ROOT"
if [ -x "$bin/reg" ]; then
  "$bin/reg" add 'HKLM\SYSTEM\CurrentControlSet\Services\Vandor\Parameters' /f >/dev/null
  "$bin/reg" query 'HKLM\SYSTEM\CurrentControlSet\Services' /s
else
  echo "nothing to run yet"
fi
