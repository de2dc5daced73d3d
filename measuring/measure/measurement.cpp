#include "measuring/measure/measurement.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<int64_t> IntervalEnd{0};
std::atomic<int32_t> RemainingSeconds{0};
std::atomic<double> FreqResolution[5] = {0.0, 0.0, 0.0, 0.0, 0.0};

double FreqMinDistance() {
  double d = 0.0;
  for (const auto& r : FreqResolution) d = std::max(d, r.load());
  return d;
}

namespace {

// An anonymous mapping is zero-filled, as the globals these records were; it is made once,
// at the first use of the record (before main), and never unmapped.
LargeSpectra& MapLargeSpectra() {
  void* at = mmap(nullptr, sizeof(LargeSpectra), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    // Nothing can be measured without them; as when the program's image could not be loaded.
    std::fprintf(stderr, "measuring: no memory for the spectra (%zu bytes): %s\n", sizeof(LargeSpectra),
                 std::strerror(errno));
    std::abort();
  }
  return *new (at) LargeSpectra;
}

LargeSpectra& LargeSpectraOfProcess() {
  static LargeSpectra& large = MapLargeSpectra();
  return large;
}

}  // namespace

// Made on first use, so that a step bound to it before main finds it made.
Measurement& MeasurementRecord() {
  static Measurement record(LargeSpectraOfProcess());
  return record;
}

Measurement& MeasurementRecordFresh() {
  Measurement& record = MeasurementRecord();
  // Pages given back read as zeros again: the spectra are as mapped, and no page is written.
  LargeSpectra& large = LargeSpectraOfProcess();
  if (madvise(&large, sizeof(LargeSpectra), MADV_DONTNEED) != 0) std::memset(&large, 0, sizeof(LargeSpectra));
  record.~Measurement();
  return *new (&record) Measurement(large);
}
