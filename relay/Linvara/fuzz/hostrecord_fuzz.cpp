// What a host sends on n3, chunk by chunk (a chunk ends at each '\n' of the input): control
// bytes removed, the HostLine decoded, pieces collected until the last one, the whole
// request checked against the session and dispatched (login, poll, status, time sync,
// queue for the host, write to the device, forward to the other services' pipes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "relay/Linvara/fuzz/fuzz_setup.h"

namespace {

int32_t g_record = -1;

void Chunk(const uint8_t* data, size_t size) {
  // As the host link does: bytes 0x01..0x09 go, NUL bytes stay.
  std::vector<char> kept;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0x01 || data[i] > 0x09) kept.push_back(static_cast<char>(data[i]));
  }
  if (kept.empty()) return;
  PipeRecord decoded;
  if (PipeDecodeLine(kept.data(), kept.size(), &decoded) != sizeof decoded) return;
  // Session 0xEE stands for the session in force, as a host takes it from its login reply.
  if (decoded.session == 0xEE) decoded.session = HostSessionByte();
  BufferClear(g_record);
  if (BufferAppend(g_record, &decoded, sizeof decoded) != 0) return;
  PipeRecord reply;
  std::memset(&reply, 0xA5, sizeof reply);
  HandleHostRecord(g_record, sizeof decoded, &reply);
  // Every reply is whole: an end byte of 0 and a text ended inside the record.
  if (reply.end != 0 || strnlen(reply.text, sizeof reply.text) == sizeof reply.text) __builtin_trap();
  char line[kHostLineSize];
  if (PipeEncodeLine(&reply, line, sizeof line) != kHostLineSize) __builtin_trap();
  if (HostQueueLength() > kHostQueueLimit + kHostLineSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linvara_fuzz::SetupOnce();
  if (g_record < 0 && BufferCreate(&g_record) != 0) __builtin_trap();
  linvara_fuzz::Reset();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      Chunk(data + start, i - start);
      start = i + 1;
      linvara_fuzz::g_now += 7;
    }
  }
  return 0;
}
