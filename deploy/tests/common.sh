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
station_programs=(Vandor Linvara Quilvex Dorvenna Pelbrix Extrova Faultra Tonprobe conhue conspan svcctl reg)
operator_programs=(Pultara Calorel)
programs=("${station_programs[@]}" "${operator_programs[@]}")
packages=(zarix zarix-operator)
project_version=$(sed -n 's/^project(zarix VERSION \([0-9.]*\).*/\1/p' "$ZARIX_SOURCE_DIR/CMakeLists.txt")

# What each package holds, under the configured prefix and the system folders (one path a
# line). The plain install holds both.
station_files() {
  local p
  for p in "${station_programs[@]}"; do echo "$ZARIX_INSTALL_PREFIX/bin/$p"; done
  printf '%s\n' "$ZARIX_INSTALL_PREFIX/lib/libvexo.so" "$ZARIX_INSTALL_PREFIX/lib/libvexo.so.1" \
    "$ZARIX_INSTALL_PREFIX/lib/libvexo.so.$project_version" \
    "$ZARIX_INSTALL_PREFIX/include/vexo.h" \
    "$ZARIX_INSTALL_PREFIX/share/zarix/scenes/default.scene" \
    "$ZARIX_INSTALL_PREFIX/share/doc/zarix/README.md" \
    /usr/lib/sysusers.d/zarix.conf /usr/share/polkit-1/rules.d/zarix.rules \
    /usr/share/doc/zarix/copyright /usr/share/doc/zarix/changelog.gz /usr/share/lintian/overrides/zarix
  for p in "${units[@]}"; do echo "$ZARIX_SYSTEMD_UNITDIR/$p.service"; done
}
operator_files() {
  local p
  for p in "${operator_programs[@]}"; do echo "$ZARIX_INSTALL_PREFIX/bin/$p"; done
  printf '%s\n' /usr/share/doc/zarix-operator/copyright /usr/share/doc/zarix-operator/changelog.gz \
    /usr/share/lintian/overrides/zarix-operator
}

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
