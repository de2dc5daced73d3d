#!/bin/sh
# Compiler launcher of the precompiled header: runs the compile (through the compiler cache),
# then writes the header's checksum beside it (<header>.gch.sum). The compiler cache, told so
# (CCACHE_PCH_EXTSUM), hashes that small file for each of the hundreds of test objects that use
# the header, instead of reading the whole header (over 100 MB) for each. The old header and
# its checksum go before the compile (the cache would take an old header at the output path
# for one this compile uses), and the new checksum is written in the same build step as the
# header, so no object is ever looked up under a checksum of another header.
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
case "$out" in
  *.gch | *.pch) rm -f "$out" "$out.sum" ;;
  *) exec "$@" ;;
esac
"$@" || exit $?
sha256sum <"$out" >"$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum"
