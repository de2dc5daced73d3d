#!/bin/sh
# Fails when a library includes a header of a floor above it or of another program.
# Floors, lowest first: platform/; Source/ and sim/; the measuring service's station floor and
# its numeric core; measure; control; the programs (sim/ only under a program's main). A file may include its own room and what
# lies below it, never upward and never a neighbour program's code. Tests, fuzz targets and
# benchmarks stand above everything and are not scanned.
# Usage: check_layers.sh <source root>
root=${1:-.}
cd "$root" || exit 2

# The measuring service's libraries that link nothing of the service (the numeric core and
# the sound-card table): they include only themselves and platform/, and anyone may use them.
numeric="measuring/measure/fft.h measuring/measure/fft.cpp measuring/measure/beam.h measuring/measure/beam.cpp
measuring/measure/moments.cpp measuring/measure/eval_classic.h measuring/measure/echo_sums.h measuring/measure/result.h
measuring/measure/soundcard.h measuring/measure/soundcard.cpp"

# Prints "<floor> <room>" of a path.
place() {
  for n in $numeric; do
    [ "$1" = "$n" ] && { echo "3 numeric"; return; }
  done
  case "$1" in
    platform/*) echo "0 platform" ;;
    Source/*) echo "1 Source" ;;
    sim/*) echo "1 sim" ;;
    measuring/control/main.cpp) echo "6 measuring" ;;  # the program itself
    measuring/station/*) echo "2 measuring" ;;
    measuring/measure/*) echo "4 measuring" ;;
    measuring/control/*) echo "5 measuring" ;;
    measuring/*) echo "6 measuring" ;;
    tools/common/*) echo "5 tools/common" ;;
    relay/* | tools/*) echo "6 $(echo "$1" | cut -d/ -f1-2)" ;;
    operator/*) echo "6 operator" ;;
    *) echo "9 other" ;;
  esac
}

failed=0
files=$(find platform Source sim measuring relay tools operator -type f \( -name '*.h' -o -name '*.cpp' \) \
          ! -path '*/tests/*' ! -path '*/fuzz/*' 2>/dev/null | sort)
for f in $files; do
  set -- $(place "$f")
  floor=$1 room=$2
  for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f"); do
    case "$inc" in */*) ;; *) continue ;; esac  # same-folder includes stay in the room
    set -- $(place "$inc")
    ifloor=$1 iroom=$2
    ok=0
    if [ "$iroom" = "$room" ] && [ "$ifloor" -le "$floor" ]; then ok=1; fi
    # The shared floors: platform under all; Source under the programs; sim only from above.
    if [ "$iroom" = platform ]; then ok=1; fi
    if [ "$iroom" = Source ] && [ "$room" != platform ] && [ "$room" != sim ] && [ "$room" != numeric ]; then ok=1; fi
    if [ "$iroom" = sim ] && [ "$floor" -ge 6 ]; then ok=1; fi
    # The measuring service's upper floors and the programs stand on the numeric core.
    if [ "$iroom" = numeric ] && [ "$floor" -ge 4 ]; then ok=1; fi
    # The tools' shared helpers serve the tools only.
    if [ "$iroom" = tools/common ] && [ "${room%%/*}" = tools ]; then ok=1; fi
    if [ $ok -eq 0 ]; then
      echo "$f: includes $inc (floor $ifloor, $iroom) from floor $floor ($room)"
      failed=1
    fi
  done
done
[ $failed -eq 0 ] && echo "layers: every include points down"
exit $failed
