#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 libasound2-dev alsa-utils libfftw3-dev
  clang libclang-rt-dev lld
  python3 qt6-base-dev qt6-translations-l10n
  ccache # a compiler cache: a rebuild of an unchanged file costs a look-up
  dpkg-dev file systemd # the Debian package (cpack finds its programs' libraries with file and
                        # dpkg-shlibdeps) and the units' check (systemd-analyze)
  lintian # the package check (deploy/tests/package.sh): no error or warning
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
