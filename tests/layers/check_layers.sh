#!/bin/sh
# Fails when a library includes a header of a floor above it or of another program.
# Floors, lowest first: platform/; Source/ and sim/; the measuring service's station floor and
# its numeric core; measure; control; the programs (sim/ only under a program's main). A file
# may include its own room and what lies below it, never upward and never a neighbour
# program's code. Tests, fuzz targets and benchmarks stand above everything and are not
# scanned.
# Usage: check_layers.sh <source root>
root=${1:-.}
cd "$root" || exit 2

find platform Source sim measuring relay tools operator -type f \( -name '*.h' -o -name '*.cpp' \) \
    ! -path '*/tests/*' ! -path '*/fuzz/*' 2>/dev/null | sort |
  xargs grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' /dev/null |
  awk '
  # The measuring service library that links nothing of the service (the numeric core): it
  # includes only itself and platform/; anyone may use it.
  BEGIN {
    n = split("measuring/measure/fft.h measuring/measure/fft.cpp measuring/measure/beam.h " \
              "measuring/measure/beam.cpp measuring/measure/moments.cpp measuring/measure/eval_classic.h " \
              "measuring/measure/echo_sums.h measuring/measure/result.h " \
              "measuring/measure/fixed_echo_shape.h measuring/measure/fixed_echo_shape.cpp", list, " ")
    for (i = 1; i <= n; i++) numeric[list[i]] = 1
    failed = 0
  }
  # Sets FLOOR and ROOM of a path.
  function place(p,   parts) {
    if (p in numeric) { FLOOR = 3; ROOM = "numeric"; return }
    if (p ~ /^platform\//) { FLOOR = 0; ROOM = "platform"; return }
    if (p ~ /^Source\//) { FLOOR = 1; ROOM = "Source"; return }
    if (p ~ /^sim\//) { FLOOR = 1; ROOM = "sim"; return }
    if (p == "measuring/control/main.cpp") { FLOOR = 6; ROOM = "measuring"; return }  # the program
    if (p ~ /^measuring\/station\//) { FLOOR = 2; ROOM = "measuring"; return }
    if (p ~ /^measuring\/measure\//) { FLOOR = 4; ROOM = "measuring"; return }
    if (p ~ /^measuring\/control\//) { FLOOR = 5; ROOM = "measuring"; return }
    if (p ~ /^measuring\//) { FLOOR = 6; ROOM = "measuring"; return }
    if (p ~ /^tools\/common\//) { FLOOR = 5; ROOM = "tools/common"; return }
    if (p ~ /^(relay|tools)\//) { split(p, parts, "/"); FLOOR = 6; ROOM = parts[1] "/" parts[2]; return }
    if (p ~ /^operator\//) { FLOOR = 6; ROOM = "operator"; return }
    FLOOR = 9; ROOM = "other"
  }
  {
    colon = index($0, ":")
    file = substr($0, 1, colon - 1)
    inc = $0
    sub(/^[^"]*"/, "", inc)
    sub(/".*$/, "", inc)
    place(file); floor = FLOOR; room = ROOM
    place(inc); ifloor = FLOOR; iroom = ROOM
    ok = 0
    if (iroom == room && ifloor <= floor) ok = 1
    # The shared floors: platform under all; Source under the programs; sim only from above.
    if (iroom == "platform") ok = 1
    if (iroom == "Source" && room != "platform" && room != "sim" && room != "numeric") ok = 1
    if (iroom == "sim" && floor >= 6) ok = 1
    # The measuring service upper floors and the programs stand on the numeric core.
    if (iroom == "numeric" && floor >= 4) ok = 1
    # The tools shared helpers serve the tools only.
    if (iroom == "tools/common" && room ~ /^tools\//) ok = 1
    if (!ok) {
      printf "%s: includes %s (floor %d, %s) from floor %d (%s)\n", file, inc, ifloor, iroom, floor, room
      failed = 1
    }
  }
  END {
    if (!failed) print "layers: every include points down"
    exit failed
  }'
