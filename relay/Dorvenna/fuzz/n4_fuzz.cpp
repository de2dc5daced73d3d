// What a client sends on n4, through the send service's input parser.
//
// First byte odd: the rest are raw chunks as the n4 thread receives them (the chunk size
// from the second byte), each filtered as the thread does and parsed; the parser must keep
// its frame state in 0..7, answer with one of the eight receipts, and keep no more than it
// was given. First byte even: the rest are lines (cut at '\n') that are sent as HostFrames,
// the way a serial peer frames them; the parser must hand on exactly those lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "relay/Dorvenna/parser.h"

namespace {

struct Seen {
  std::vector<std::string> lines;
  size_t receipts = 0;
};

void Line(char* text, void* context) { static_cast<Seen*>(context)->lines.emplace_back(text); }

int Write(const void* data, uint32_t length, void* context) {
  bool known = false;
  for (int i = 0; i < 8; ++i) {
    known = known || (length == kFrameReceiptLength[i] && std::memcmp(data, kFrameReceipts[i], length) == 0);
  }
  if (!known) __builtin_trap();
  ++static_cast<Seen*>(context)->receipts;
  return 0;
}

int32_t g_buffer = -1;

void Raw(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t chunk = 1 + data[0] % 128 * 17;
  ++data;
  --size;
  Seen seen;
  SendParserHooks hooks{Line, Write, &seen};
  int32_t state = kFrameStateInitial;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    std::vector<char> piece(data + at, data + at + n);
    piece.resize(n + 2);
    const size_t kept = SendFilterChunk(piece.data(), n);
    if (kept > n + 2) __builtin_trap();
    for (size_t i = 0; i + 2 < kept; ++i) {
      if (static_cast<unsigned char>(piece[i]) < '\n') __builtin_trap();
    }
    const uint32_t before = BufferLength(g_buffer);
    BufferAppend(g_buffer, piece.data(), static_cast<uint32_t>(kept));
    SendParse(g_buffer, &state, hooks);
    if (state < 0 || state > 7) __builtin_trap();
    if (BufferLength(g_buffer) > before + kept) __builtin_trap();
  }
  // The same receives as the n4 thread joins them across receive boundaries: what waits never
  // passes the limit (but for a CR that may begin the line end), nothing but whole CR LF lines
  // goes on, and what goes on is what came, each line cut to the limit, whatever the receive
  // boundaries.
  constexpr size_t kLimit = 64;
  SendCarry carry;
  std::string in, out;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    std::vector<char> piece(data + at, data + at + n);
    const size_t kept = SendStripChunk(piece.data(), n);
    in.append(piece.data(), kept);
    const std::string lines = SendJoinChunk(carry, piece.data(), kept, kLimit);
    if (carry.pending.size() > kLimit + 1) __builtin_trap();
    if (!lines.empty() && lines.compare(lines.size() - 2, 2, "\r\n") != 0) __builtin_trap();
    out += lines;
  }
  out += SendFlushCarry(carry);
  if (!carry.pending.empty() || SendCarryWaits(carry)) __builtin_trap();
  std::string expected;
  size_t from = 0;
  for (size_t end; (end = in.find("\r\n", from)) != std::string::npos; from = end + 2) {
    expected += in.substr(from, std::min(end - from, kLimit)) + "\r\n";
  }
  std::string rest = in.substr(from);
  if (rest.size() > kLimit + 1 || (rest.size() == kLimit + 1 && rest.back() != '\r')) {
    expected += rest.substr(0, kLimit) + "\r\n";  // cut when it passed the limit
  } else {
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (!rest.empty()) expected += rest + "\r\n";
  }
  if (out != expected) __builtin_trap();

  // Unfiltered bytes as a serial line delivers them.
  BufferClear(g_buffer);
  BufferAppend(g_buffer, data, static_cast<uint32_t>(size));
  SendParse(g_buffer, &state, hooks);
  if (state < 0 || state > 7) __builtin_trap();
}

void Framed(const uint8_t* data, size_t size) {
  std::vector<std::string> sent;
  std::string frames;
  int32_t model = kFrameStateInitial;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    std::string payload, escaped;
    for (size_t j = start; j < i; ++j) {
      const uint8_t b = data[j];
      if (b == 0 || (b & 0x7E) == 0x18) continue;  // a NUL and the end bytes cannot be carried
      payload.push_back(static_cast<char>(b));
      escaped.push_back(static_cast<char>(b));
      if (b == 0x40) escaped.push_back(static_cast<char>(b));
    }
    start = i + 1;
    std::string frame;
    frame.push_back(static_cast<char>(0x1C | (model & 2)));
    frame += escaped;
    frame.push_back(0x19);
    frame.push_back(static_cast<char>(FrameCheck(reinterpret_cast<const uint8_t*>(frame.data()), frame.size())));
    frame.append(2, '\0');
    frames += frame;
    if (!payload.empty()) sent.push_back(payload);
    model ^= 2;
    if ((0x19 & 1) == (model & 1)) model = (model | 4) ^ 1;
  }
  Seen seen;
  SendParserHooks hooks{Line, Write, &seen};
  int32_t state = kFrameStateInitial;
  BufferAppend(g_buffer, frames.data(), static_cast<uint32_t>(frames.size()));
  SendParse(g_buffer, &state, hooks);
  if (seen.lines != sent) __builtin_trap();
  if (state != model) __builtin_trap();
  if (BufferLength(g_buffer) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_buffer < 0 && (BufferInit() != 0 || BufferCreate(&g_buffer) != 0)) __builtin_trap();
  if (size < 1) return 0;
  BufferClear(g_buffer);
  // A frame region is copied whole: keep the framed inputs below the buffer's own limit.
  if ((data[0] & 1) != 0) {
    Raw(data + 1, size - 1);
  } else if (size < 8192) {
    Framed(data + 1, size - 1);
  }
  BufferClear(g_buffer);
  return 0;
}
