#!/usr/bin/env bash
# cmake --install into a staging folder: exactly the programs, the library, the scene, the
# README, the units, the system user and the polkit rule, in their places; programs that
# run from there (no path into the build tree).
. "$(dirname "$0")/common.sh"
stage="$scratch/stage"
stage_install "$stage"
prefix="$stage$ZARIX_INSTALL_PREFIX"

expected=()
for p in "${programs[@]}"; do expected+=("$ZARIX_INSTALL_PREFIX/bin/$p"); done
expected+=("$ZARIX_INSTALL_PREFIX/lib/libvexo.so"
           "$ZARIX_INSTALL_PREFIX/share/zarix/scenes/default.scene"
           "$ZARIX_INSTALL_PREFIX/share/doc/zarix/README.md"
           /usr/lib/sysusers.d/zarix.conf
           /usr/share/polkit-1/rules.d/zarix.rules)
for u in "${units[@]}"; do expected+=("$ZARIX_SYSTEMD_UNITDIR/$u.service"); done

# The whole tree, nothing more and nothing less (tests, probes and benchmarks stay out).
(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | sort) >"$scratch/found"
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/found"; then fail "installed tree differs (- expected, + found)"; fi

for p in "${programs[@]}"; do
  f="$prefix/bin/$p"
  [ -x "$f" ] || { fail "$p is not executable"; continue; }
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q "$ZARIX_BUILD_DIR"; then fail "$p looks into the build tree"; fi
done
cmp -s "$prefix/share/zarix/scenes/default.scene" "$ZARIX_SOURCE_DIR/sim/scenes/default.scene" ||
  fail "default scene differs from sim/scenes/default.scene"
readelf --dyn-syms -W "$prefix/lib/libvexo.so" | grep -qw vexo || fail "libvexo.so does not export vexo"

# Each unit starts an installed program, under the unit's own name as argv[0].
for u in "${units[@]}"; do
  exec_line=$(grep '^ExecStart=' "$stage$ZARIX_SYSTEMD_UNITDIR/$u.service")
  read -r program argv0 rest <<<"${exec_line#ExecStart=@}"
  [ -x "$stage$program" ] || fail "$u.service starts $program, which is not installed"
  [ "$argv0" = "$u" ] || fail "$u.service starts its program as '$argv0'"
  [ -z "$rest" ] || fail "$u.service passes arguments: $rest"
done

# A program from the tree answers (the tools print their usage).
out=$("$prefix/bin/svcctl" 2>&1 || true)
grep -q '^usage: svcctl install NAME BINARY' <<<"$out" || fail "installed svcctl does not run: $out"
finish
