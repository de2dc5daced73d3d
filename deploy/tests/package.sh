#!/usr/bin/env bash
# The Debian package: cpack builds it from the build tree; it holds the installed tree, its
# maintainer scripts create the user, and its dependencies come from the programs' libraries.
. "$(dirname "$0")/common.sh"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { fail "$tool is missing (scripts/deps.sh installs it)"; finish; }
done
start=$SECONDS
if ! cpack --config "$ZARIX_BUILD_DIR/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack"
  finish
fi
echo "cpack took $((SECONDS - start)) s"
debs=("$scratch"/out/zarix_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "no single zarix_*.deb: ${debs[*]}"; finish; }
deb=${debs[0]}
echo "package: $(basename "$deb"), $(($(stat -c %s "$deb") / 1024)) KiB"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$scratch/contents"
expected=()
for p in "${programs[@]}"; do expected+=("$ZARIX_INSTALL_PREFIX/bin/$p"); done
expected+=("$ZARIX_INSTALL_PREFIX/lib/libvexo.so"
           "$ZARIX_INSTALL_PREFIX/share/zarix/scenes/default.scene"
           "$ZARIX_INSTALL_PREFIX/share/doc/zarix/README.md"
           /usr/lib/sysusers.d/zarix.conf
           /usr/share/polkit-1/rules.d/zarix.rules)
for u in "${units[@]}"; do expected+=("$ZARIX_SYSTEMD_UNITDIR/$u.service"); done
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/contents" || fail "package contents differ (- expected, + found)"

# Files are root's; programs executable; binaries stripped (the package is not the build).
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep . >&2 && fail "files not owned by root"
dpkg-deb -c "$deb" | grep "opt/zarix/bin/Vandor$" | grep -q '^-rwxr-xr-x' || fail "Vandor not executable"
mkdir -p "$scratch/x"
dpkg-deb -x "$deb" "$scratch/x"
readelf -S -W "$scratch/x$ZARIX_INSTALL_PREFIX/bin/Vandor" | grep -q '\.debug_info' && fail "Vandor is not stripped"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarix ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
for dep in adduser libasound2 libsqlite3-0 libqt6widgets6; do
  field Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done

mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || { fail "$script missing or not executable"; continue; }
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done
grep -q 'adduser .*--system .*zarix' "$scratch/control/postinst" || fail "postinst does not create the user"
finish
