#!/usr/bin/env bash
# The Debian packages: cpack builds them from the build tree. The station package holds the
# services and the tools without Qt, the operator package the two window programs; the
# station's maintainer scripts create the user, set the helper programs, restart running
# services after an upgrade and stop them before removal; dependencies come from the
# programs' libraries; lintian finds no error.
. "$(dirname "$0")/common.sh"
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf; do
  command -v "$tool" >/dev/null || { fail "$tool is missing (scripts/deps.sh installs it)"; finish; }
done
start=$SECONDS
if ! cpack --config "$ZARIX_BUILD_DIR/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack"
  finish
fi
echo "cpack took $((SECONDS - start)) s"

# The package's files as they stand in the installed system (plain files and links).
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }

for package in "${packages[@]}"; do
  debs=("$scratch/out/${package}_"*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "no single ${package}_*.deb: ${debs[*]}"; continue; }
  deb=${debs[0]}
  echo "package: $(basename "$deb"), $(($(stat -c %s "$deb") / 1024)) KiB"
  contents "$deb" >"$scratch/$package.contents"
  if [ "$package" = zarix ]; then station_files; else operator_files; fi | sort >"$scratch/$package.expected"
  diff -u "$scratch/$package.expected" "$scratch/$package.contents" ||
    fail "$package contents differ (- expected, + found)"
  dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep . >&2 && fail "$package: files not owned by root"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "Package is $(field Package)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "$package: Architecture is $(field Architecture)"
  [[ $(field Maintainer) == *"<"*@*.*">" && $(field Maintainer) != *localhost* ]] ||
    fail "$package: Maintainer is $(field Maintainer)"
  # (whole output first: a reader that ends the pipe early, as head does, fails the pipe)
  description=$(field Description)
  synopsis=${description%%$'\n'*}
  [ "${#synopsis}" -le 80 ] || fail "$package: synopsis longer than 80 characters: $synopsis"
  mkdir -p "$scratch/x"
  dpkg-deb -x "$deb" "$scratch/x"
done

# Programs executable, stripped, built hardened (stack protector, fortified calls, full
# RELRO, PIE).
x="$scratch/x$ZARIX_INSTALL_PREFIX"
for p in "${programs[@]}"; do
  f="$x/bin/$p"
  [ -f "$f" ] || continue
  [ -x "$f" ] || fail "$p not executable"
  # (read whole first: grep -q ending a pipe early would fail the pipe)
  sections=$(readelf -S -W "$f"); header=$(readelf -h "$f"); dynamic=$(readelf -d "$f")
  segments=$(readelf -l -W "$f"); symbols=$(readelf --dyn-syms -W "$f")
  grep -q '\.debug_info' <<<"$sections" && fail "$p is not stripped"
  grep -q 'Type: *DYN' <<<"$header" || fail "$p is not a position-independent executable"
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$p is not bound at start (-z now)"
  grep -q GNU_RELRO <<<"$segments" || fail "$p has no read-only relocations (-z relro)"
  case "$p" in
    conhue | conspan) ;;  # no function with a buffer to protect
    *) grep -q '__stack_chk_fail' <<<"$symbols" || fail "$p has no stack protector" ;;
  esac
done
symbols=$(readelf --dyn-syms -W "$x/bin/Vandor")
grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "Vandor has no fortified calls"
dynamic=$(readelf -d "$x/lib/libvexo.so.1")
grep -q 'SONAME.*\[libvexo\.so\.1\]' <<<"$dynamic" || fail "libvexo has no versioned SONAME"

# The station needs no Qt; the operator programs do.
station_deb=("$scratch/out/zarix_"*.deb)
operator_deb=("$scratch/out/zarix-operator_"*.deb)
depends=$(dpkg-deb -f "${station_deb[0]}" Depends)
for dep in adduser libasound2 libsqlite3-0; do
  grep -q "\b$dep\b" <<<"$depends" || fail "zarix Depends lacks $dep: $depends"
done
grep -qi qt <<<"$depends" && fail "zarix depends on Qt: $depends"
grep -q '\blibqt6widgets6\b' <<<"$(dpkg-deb -f "${operator_deb[0]}" Depends)" ||
  fail "zarix-operator Depends lacks libqt6widgets6: $(dpkg-deb -f "${operator_deb[0]}" Depends)"

mkdir -p "$scratch/control"
dpkg-deb -e "${station_deb[0]}" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || { fail "$script missing or not executable"; continue; }
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
postinst=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$scratch/control/postinst")
grep -q 'adduser .*--system .*zarix$' <<<"$postinst" ||
  fail "postinst does not create the user"

# The maintainer scripts against a recorder in place of systemctl: an upgrade restarts the
# services that run, a first install starts nothing, a removal stops them first.
mkdir -p "$scratch/fake" "$scratch/fake/run/systemd/system"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"$SYSTEMCTL_LOG"\n' "$tool" >"$scratch/fake/$tool"
  chmod +x "$scratch/fake/$tool"
done
run_script() {  # script args...: with systemd "running" (the sed makes its check look in fake/)
  local script=$1; shift
  sed "s|/run/systemd/system|$scratch/fake/run/systemd/system|g; /^if \[ \"\$1\" = configure \]; then\$/,/^fi\$/{/^if \[ \"\$1\" = configure \]; then\$/!{/^fi\$/!s/.*/:/}}" \
    "$scratch/control/$script" >"$scratch/$script.test"
  SYSTEMCTL_LOG="$scratch/systemctl.log" PATH="$scratch/fake:$PATH" sh "$scratch/$script.test" "$@"
}
: >"$scratch/systemctl.log"
run_script postinst configure "" || fail "postinst configure (first install) failed"
grep -q restart "$scratch/systemctl.log" && fail "a first install restarts services: $(cat "$scratch/systemctl.log")"
: >"$scratch/systemctl.log"
run_script postinst configure 0.9.0 || fail "postinst configure (upgrade) failed"
grep -q '^deb-systemd-invoke try-restart .*Vandor.service' "$scratch/systemctl.log" ||
  fail "an upgrade does not restart the running services: $(cat "$scratch/systemctl.log")"
: >"$scratch/systemctl.log"
run_script prerm upgrade 1.0.0 || fail "prerm upgrade failed"
grep -q stop "$scratch/systemctl.log" && fail "prerm stops the services on upgrade"
run_script prerm remove || fail "prerm remove failed"
grep -q '^deb-systemd-invoke stop .*Vandor.service' "$scratch/systemctl.log" || fail "prerm remove does not stop the services"
grep -q '^systemctl' "$scratch/systemctl.log" && fail "prerm calls systemctl: $(cat "$scratch/systemctl.log")"

# The links `systemctl enable` makes go with the package: postinst records them for
# deb-systemd-helper, whose disable in prerm takes them away. The real deb-systemd-helper, on
# a scratch root (DPKG_ROOT) holding the package's units.
if command -v deb-systemd-helper >/dev/null; then
  sysroot="$scratch/sysroot"
  wants="$sysroot/etc/systemd/system/multi-user.target.wants"
  mkdir -p "$sysroot$ZARIX_SYSTEMD_UNITDIR" "$wants" "$scratch/real"
  for unit in "${units[@]}"; do cp "$scratch/x$ZARIX_SYSTEMD_UNITDIR/$unit.service" "$sysroot$ZARIX_SYSTEMD_UNITDIR/"; done
  cp "$scratch/fake/systemctl" "$scratch/fake/deb-systemd-invoke" "$scratch/real/"
  real_script() {  # as run_script, with deb-systemd-helper itself
    sed "s|/run/systemd/system|$scratch/fake/run/systemd/system|g; /^if \[ \"\$1\" = configure \]; then\$/,/^fi\$/{/^if \[ \"\$1\" = configure \]; then\$/!{/^fi\$/!s/.*/:/}}" \
      "$scratch/control/$1" >"$scratch/$1.real"
    DPKG_MAINTSCRIPT_PACKAGE=zarix DPKG_ROOT="$sysroot" SYSTEMCTL_LOG="$scratch/systemctl.log" PATH="$scratch/real:$PATH" sh "$scratch/$1.real" "${@:2}"
  }
  links() { find "$wants" -mindepth 1 2>/dev/null | sed 's|.*/||' | tr '\n' ' '; }
  real_script postinst configure "" || fail "postinst configure with deb-systemd-helper failed"
  [ -z "$(links)" ] || fail "postinst enabled units: $(links)"
  mkdir -p "$wants"
  for unit in Vandor Linvara; do  # systemctl enable, as the README says
    ln -s "$ZARIX_SYSTEMD_UNITDIR/$unit.service" "$wants/$unit.service"
  done
  real_script prerm remove || fail "prerm remove with deb-systemd-helper failed"
  [ -z "$(links)" ] || fail "prerm remove leaves the links of units enabled with systemctl enable: $(links)"
  real_script postrm purge || fail "postrm purge with deb-systemd-helper failed"
  leftover=$(find "$sysroot/var/lib/systemd" -type f 2>/dev/null || true)
  [ -z "$leftover" ] || fail "postrm purge leaves deb-systemd-helper's records: $leftover"
else
  fail "deb-systemd-helper is missing (init-system-helpers)"
fi

# lintian: no error or warning (the overrides it honours are the package's own, with their
# reasons). About 20 s; scripts/deps.sh installs it.
if command -v lintian >/dev/null; then
  for deb in "${station_deb[0]}" "${operator_deb[0]}"; do
    out=$(lintian --no-tag-display-limit "$deb" 2>&1 || true)
    echo "$out" | grep -E '^[EW]: ' >&2 || true
    grep -q '^[EW]: ' <<<"$out" && fail "lintian finds errors or warnings in $(basename "$deb")"
  done
else
  fail "lintian is not installed (scripts/deps.sh installs it)"
fi
finish
