// What the measuring system (or a serial device) sends on the link: lines cut at CR LF, a
// prompt kept before a message, device messages in both forms counted in the repeat table
// and queued for the host, the status wait after "stat", plain lines queued as they are.
//
// The first byte chooses the chunk size, whether a host is logged in, whether the error
// service takes the device messages and whether a status is awaited; the rest is the link.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay/Linvara/fuzz/fuzz_setup.h"

namespace {
int32_t g_buffer = -1;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linvara_fuzz::SetupOnce();
  if (g_buffer < 0 && BufferCreate(&g_buffer) != 0) __builtin_trap();
  if (size < 1) return 0;
  linvara_fuzz::Reset();
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) != 0) HostLogin("fuzz\\host");
  g_no_error_service = (mode & 2) == 0;
  if ((mode & 4) != 0) ReceivedWaitForStatus();
  const size_t chunk = 1 + (mode >> 3) * 23;
  BufferClear(g_buffer);
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    BufferAppend(g_buffer, data + at, static_cast<uint32_t>(n));
    ReceivedLines(g_buffer);
    linvara_fuzz::g_now += 3;
    RepeatWatchTimer();
    if (HostQueueLength() > kHostQueueLimit + kHostLineSize) __builtin_trap();
  }
  // Whatever the lines held, the host's polls empty the queue entry by entry.
  for (int polls = 0; HostLoggedIn() && HostQueueLength() > 0; ++polls) {
    if (polls > 2000) __builtin_trap();
    PipeRecord reply;
    HostQueuePoll((polls & 1) != 0, &reply);
    if (strnlen(reply.text, sizeof reply.text) == sizeof reply.text) __builtin_trap();
  }
  for (const RepeatEntry& entry : RepeatSnapshot()) {
    if (strnlen(entry.text, sizeof entry.text) > kRepeatTextMax) __builtin_trap();
  }
  return 0;
}
