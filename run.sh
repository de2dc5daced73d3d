#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system on this machine with the simulated
# instrument, in a state root of its own under the checkout (.zarix/).
set -euo pipefail
cd "$(dirname "$0")"
export ZARIX_ROOT="$PWD/.zarix"
# The ports first: a busy one is named before a build of some minutes, not after it.
. ./scripts/ports.sh
if [ -x build/bin/svcctl ]; then  # a demo of this root that still runs holds its own ports
  for s in Dorvenna Linvara Quilvex Vandor; do build/bin/svcctl stop "$s" >/dev/null 2>&1 || true; done
fi
demo_ports build/bin || exit 2
ports_free || exit 1
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs: tests and benchmarks are test.sh's.
cmake --build build -j "$(nproc)" --target deliverables
mkdir -p "$ZARIX_ROOT"
exec ./scripts/demo.sh
