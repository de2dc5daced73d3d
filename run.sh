#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system on this machine with the simulated
# instrument, in a state root of its own under the checkout (.zarix/).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs: tests and benchmarks are test.sh's.
cmake --build build -j "$(nproc)" --target deliverables
export ZARIX_ROOT="$PWD/.zarix"
mkdir -p "$ZARIX_ROOT"
exec ./scripts/demo.sh
