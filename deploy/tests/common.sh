# Shared by the deploy tests: a scratch folder removed at exit, a staged install, checks.
set -euo pipefail
# ctest passes where things are; run by hand, the checkout's build/ and its cache tell.
: "${ZARIX_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${ZARIX_BUILD_DIR:=$ZARIX_SOURCE_DIR/build}"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$ZARIX_BUILD_DIR/CMakeCache.txt"; }
: "${ZARIX_INSTALL_PREFIX:=$(cached CMAKE_INSTALL_PREFIX)}"
: "${ZARIX_SYSTEMD_UNITDIR:=$(cached ZARIX_SYSTEMD_UNITDIR)}"
[ -n "$ZARIX_INSTALL_PREFIX" ] && [ -n "$ZARIX_SYSTEMD_UNITDIR" ] ||
  { echo "no configured build in $ZARIX_BUILD_DIR" >&2; exit 1; }
scratch=$(mktemp -d /tmp/zx-deploy-XXXXXX)
cleanup_steps=()
cleanup() {
  local step
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[$i]}" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

units=(Vandor Linvara Quilvex Quilvex2 Dorvenna)
programs=(Vandor Linvara Quilvex Dorvenna Pelbrix Pultara Extrova Faultra Tonprobe conhue conspan Calorel
          svcctl reg)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

# Installs the build into $1 as the package would (DESTDIR staging).
stage_install() {
  DESTDIR="$1" cmake --install "$ZARIX_BUILD_DIR" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
}
