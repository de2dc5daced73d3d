#!/usr/bin/env bash
# cmake --install into a staging folder: exactly the programs, the library, the scene, the
# README, the units, the system user and the polkit rule, in their places; programs that
# run from there (no path into the build tree).
. "$(dirname "$0")/common.sh"
stage="$scratch/stage"
stage_install "$stage"
prefix="$stage$ZARIX_INSTALL_PREFIX"

{ station_files; operator_files; } | sort >"$scratch/expected"

# The whole tree, nothing more and nothing less (tests, probes and benchmarks stay out).
(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | sort) >"$scratch/found"
if ! diff -u "$scratch/expected" "$scratch/found"; then fail "installed tree differs (- expected, + found)"; fi

for p in "${programs[@]}"; do
  f="$prefix/bin/$p"
  [ -x "$f" ] || { fail "$p is not executable"; continue; }
  # (whole outputs first: a reader that ends a pipe early, as grep -q does, fails the pipe)
  dynamic=$(readelf -d "$f")
  rpaths=$(grep -E 'R(UN)?PATH' <<<"$dynamic" || true)
  if grep -qF "$ZARIX_BUILD_DIR" <<<"$rpaths"; then fail "$p looks into the build tree"; fi
done
cmp -s "$prefix/share/zarix/scenes/default.scene" "$ZARIX_SOURCE_DIR/sim/scenes/default.scene" ||
  fail "default scene differs from sim/scenes/default.scene"
symbols=$(readelf --dyn-syms -W "$prefix/lib/libvexo.so")
grep -qw vexo <<<"$symbols" || fail "libvexo.so does not export vexo"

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

# Every program gives one version, the build's, and its usage; an unknown option is refused
# with the usage on stderr and exit code 2 (before a service touches any state).
versions=""
for p in "${programs[@]}"; do
  out=$(ZARIX_ROOT="$scratch/none" "$prefix/bin/$p" --version 2>&1) || fail "$p --version: exit $?"
  [[ $out =~ ^$p\ ([^ ]+)$ ]] || { fail "$p --version: $out"; continue; }
  versions+="${BASH_REMATCH[1]}"$'\n'
  out=$(ZARIX_ROOT="$scratch/none" "$prefix/bin/$p" --help 2>&1) || fail "$p --help: exit $?"
  [[ $out == "usage: $p "* ]] || fail "$p --help: $out"
  [ -e "$scratch/none" ] && fail "$p made the state root while answering --help or --version"
  rm -rf "$scratch/none"
  set +e
  err=$(ZARIX_ROOT="$scratch/none" timeout 10 "$prefix/bin/$p" --no-such-option 2>&1 >/dev/null)
  code=$?
  set -e
  case "$p" in
    conhue | conspan | svcctl | reg) ;;  # command lines of their own
    # (Pelbrix, Faultra, Extrova and Pultara keep theirs, but refuse a word with two dashes)
    *) [ "$code" -eq 2 ] && [[ $err == *"usage: $p "* ]] || fail "$p --no-such-option: exit $code, $err"
       [ -e "$scratch/none" ] && fail "$p made the state root before refusing its arguments" ;;
  esac
  rm -rf "$scratch/none"
done
[ "$(sort -u <<<"${versions%$'\n'}" | wc -l)" -eq 1 ] || fail "programs give different versions: $versions"

# A window program without a display says so and ends with 1 (not an abort).
set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/Calorel" 2>&1)
code=$?
set -e
[ "$code" -eq 1 ] && [[ $err == *"no display"* ]] || fail "Calorel without a display: exit $code, $err"

# Another prefix at install time: everything lands under it, the units name its programs.
other="$scratch/other"
cmake --install "$ZARIX_BUILD_DIR" --prefix "$other/p" >"$scratch/other.log" 2>&1 ||
  { cat "$scratch/other.log" >&2; fail "cmake --install --prefix"; }
grep -E '^-- (Installing|Up-to-date): ' "$scratch/other.log" | grep -v -- " $other/p/" >&2 &&
  fail "cmake --install --prefix wrote outside the prefix"
for u in "${units[@]}"; do
  f="$other/p/lib/systemd/system/$u.service"
  [ -f "$f" ] || { fail "no $f"; continue; }
  grep -q "^ExecStart=@$other/p/bin/" "$f" || fail "$u.service does not start the program under the prefix: $(grep ExecStart= "$f")"
done

# Installs side by side (the package is built beside the other deploy tests): each one's units
# are whole and name its own programs.
for i in 1 2 3 4 5 6; do
  cmake --install "$ZARIX_BUILD_DIR" --prefix "$other/side$i" --component station >"$scratch/side$i.log" 2>&1 &
done
wait
for i in 1 2 3 4 5 6; do
  for u in "${units[@]}"; do
    f="$other/side$i/lib/systemd/system/$u.service"
    grep -q "^ExecStart=@$other/side$i/bin/" "$f" 2>/dev/null ||
      fail "side-by-side install $i: $u.service does not start its own program: $(grep ExecStart= "$f" 2>&1)"
  done
done
finish
