// Fuzzes the HostLine decoder with lines as a host sends them on the host link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Source/PIPES.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  PipeRecord record;
  int got = PipeDecodeLine(line, size, &record);
  if (got != 0 && got != 160) std::abort();
  if (got == 0) return 0;
  if (record.end != 0) std::abort();

  // A decoded record survives encoding and decoding unchanged.
  char encoded[kHostLineSize + 8];
  std::memset(encoded, 0x55, sizeof encoded);
  if (PipeEncodeLine(&record, encoded, kHostLineSize) != kHostLineSize) std::abort();
  for (size_t i = kHostLineSize; i < sizeof encoded; ++i) {
    if (static_cast<unsigned char>(encoded[i]) != 0x55) std::abort();
  }
  PipeRecord again;
  if (PipeDecodeLine(encoded, kHostLineSize, &again) != 160) std::abort();
  if (std::memcmp(&record, &again, sizeof record) != 0) std::abort();

  // A short line buffer takes no more than its size.
  size_t small = size % kHostLineSize;
  std::memset(encoded, 0x55, sizeof encoded);
  PipeEncodeLine(&record, encoded, small);
  for (size_t i = small; i < sizeof encoded; ++i) {
    if (static_cast<unsigned char>(encoded[i]) != 0x55) std::abort();
  }
  return 0;
}
