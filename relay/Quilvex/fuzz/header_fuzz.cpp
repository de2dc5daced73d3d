// One line through the block-header recognition: header kinds, station id, the 12-digit
// time word and the zone word after it (MEZ, MESZ, UTC, +h, -hhmm, ...), with each time
// correction. The line may be rewritten in place but never lengthened.
//
// The first byte chooses the time correction; the rest is the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "relay/Quilvex/quilvex.h"

namespace {
time_t FixedNow() { return 1615000000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool ready = false;
  if (!ready) {
    g_data.second_instance = 1;  // no pipe to the communication service
    DataSetClock(FixedNow);
    ready = true;
  }
  g_data.time_correction = data[0] & 3;
  DataStoreReset();
  std::vector<char> line(data + 1, data + size);
  line.push_back('\0');
  const size_t length = std::strlen(line.data());
  std::vector<char> before(line);
  const int result = ParseBlockHeader(line.data());
  if (result != 0 && result != 1) __builtin_trap();
  if (std::strlen(line.data()) != length) __builtin_trap();
  // A rewritten time changes digits only.
  for (size_t i = 0; i < length; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (line[i] != before[i] && !digit) __builtin_trap();
  }
  return 0;
}
