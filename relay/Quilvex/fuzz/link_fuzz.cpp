// What a measuring system (or anything that connects to the data port) sends on the link,
// cut into chunks as the reader delivers them: the frame parser with its receipts, the
// line cutting, the drop list, block headers with their time and zone words, the
// current-block files and the daily archives.
//
// The first byte chooses the settings (time correction, year in the archive names, file
// switching offset), the second the chunk size; the rest is the link's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/fuzz/fuzz_root.h"
#include "Source/BUFFER.h"
#include "Source/UTILITY.h"
#include "relay/Quilvex/quilvex.h"

namespace {

int32_t g_buffer = -1;
unsigned g_runs = 0;

time_t FixedNow() { return 1615000000; }  // 2021-03-06 03:06:40 UTC

void CheckReceipt(const uint8_t* bytes, size_t length) {
  // Every receipt is one of the eight fixed frames.
  bool known = false;
  for (const FrameReceipt& r : kFrameReceipts) {
    known = known || (r.length == length && std::equal(bytes, bytes + length, r.bytes));
  }
  if (!known) __builtin_trap();
}

// A failed append is retried after a pause: no pause here, the retry itself is what counts.
void NoPause(uint32_t) {}


void Setup() {
  // In memory where the machine has it: every line is appended to two files.
  zx::fuzz::MakeStateRoot("quilvex_fuzz");
  std::snprintf(g_data.averaged_path, sizeof g_data.averaged_path, "%s", "C:\\ZARIX\\Daten");
  std::snprintf(g_data.instantaneous_path, sizeof g_data.instantaneous_path, "%s", "C:\\ZARIX\\Rohdaten");
  std::snprintf(g_data.averaged_file, sizeof g_data.averaged_file, "%s", "C:\\ZARIX\\AktDaten\\Daten%s");
  std::snprintf(g_data.instantaneous_file, sizeof g_data.instantaneous_file, "%s",
                "C:\\ZARIX\\AktDaten\\Rohdaten%s");
  // The second instance asks nothing of the communication service: no pipe waits.
  g_data.second_instance = 1;
  g_data.max_time_diff = 15;
  UtilSetSleepHook(NoPause);
  DataSetClock(FixedNow);
  DataSetReceiptWriter(CheckReceipt);
  if (BufferInit() != 0 || BufferCreate(&g_buffer) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_buffer < 0) Setup();
  if (size < 2) return 0;
  // The archives grow with every input: start afresh now and then.
  if (++g_runs % 256 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(zx::fuzz::StateRoot()) / "drive_c", ec);
  }
  const uint8_t mode = data[0];
  g_data.time_correction = mode & 3;
  g_data.extended_date = (mode >> 2) & 1;
  g_data.file_switching_offset = (mode >> 3) & 1 ? 3600 : 0;
  const size_t chunk = 1 + data[1] % 64 * 37;
  data += 2;
  size -= 2;

  DataStoreReset();
  BufferClear(g_buffer);
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    BufferAppend(g_buffer, data + at, static_cast<uint32_t>(n));
    if ((mode & 0x80) != 0 && at > 0 && (at / chunk) % 3 == 0) DataLinkInterrupted();
    DataProcessReceived(g_buffer);
    // What is kept is at most one unfinished line below the buffer's limit.
    if (BufferLength(g_buffer) > BufferLimit) __builtin_trap();
    if (DataFrameState() > 7) __builtin_trap();
    const char kind = DataBlockKind();
    if (kind != 0 && kind != 'G' && kind != 'R') __builtin_trap();
    const char* station = DataStationId();
    if (station[0] != '.' || std::char_traits<char>::length(station) != 4) __builtin_trap();
  }
  return 0;
}
