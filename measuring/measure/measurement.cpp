#include "measuring/measure/measurement.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"

std::atomic<int64_t> IntervalEnd{0};
std::atomic<int32_t> RemainingSeconds{0};
std::atomic<double> FreqResolution[5] = {0.0, 0.0, 0.0, 0.0, 0.0};

double FreqMinDistance() {
  double d = 0.0;
  for (const auto& r : FreqResolution) d = std::max(d, r.load());
  return d;
}

namespace {

// Per antenna, the first settings version that holds the antenna's last range statement
// (0: none yet). Written by the command thread, read by the store's thread.
std::atomic<uint64_t> g_range_stated_in[kAntennaCount];

// The token of a queued automatic range: the version of the settings it was found on, and
// the antenna.
bool AutomaticRangeStillStands(uint64_t token) {
  const int a = static_cast<int>(token % kAntennaCount);
  return token / kAntennaCount >= g_range_stated_in[a].load();
}

// An anonymous mapping is zero-filled, as the globals these records were; it is made once,
// at the first use of the record, and never unmapped.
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

// Made on first use, whenever that comes.
Measurement& MeasurementRecord() {
  static Measurement record(LargeSpectraOfProcess());
  return record;
}

void AutomaticRangeStore(int a, uint8_t range) {
  if (a < 0 || a >= kAntennaCount) return;
  // Stored by the store's own thread: the measurement never waits out a busy store.
  char name[32];
  std::snprintf(name, sizeof name, "sdr_prmtr[%d].range", a);
  const uint64_t version = std::min<uint64_t>(SettingsViewVersion(), UINT64_MAX / kAntennaCount - 1);
  StoreWriteLaterWhile(AutomaticRangeStillStands, version * kAntennaCount + static_cast<uint64_t>(a), kSlot0Key,
                       name, StoredType::kBinary, &range, 1);
}

void AutomaticRangeStated(int a) {
  if (a < 0 || a >= kAntennaCount) return;
  g_range_stated_in[a] = SettingsPublishedVersion() + 1;
}

Measurement& MeasurementRecordFresh() {
  Measurement& record = MeasurementRecord();
  // Pages given back read as zeros again: the spectra are as mapped, and no page is written.
  LargeSpectra& large = LargeSpectraOfProcess();
  if (madvise(&large, sizeof(LargeSpectra), MADV_DONTNEED) != 0) std::memset(&large, 0, sizeof(LargeSpectra));
  record.~Measurement();
  // What the record shares with other threads starts anew with it.
  IntervalEnd = 0;
  RemainingSeconds = 0;
  for (auto& r : FreqResolution) r = 0.0;
  return *new (&record) Measurement(large);
}
