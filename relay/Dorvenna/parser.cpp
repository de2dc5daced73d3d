#include "relay/Dorvenna/parser.h"

#include <cstring>
#include <string>

#include "Source/BUFFER.h"

const uint8_t kFrameReceipts[8][4] = {
    {0x1C, 0x52, 0x19, 0x29}, {0x1D, 0x52, 0x19, 0x2A}, {0x1E, 0x52, 0x19, 0x2B},
    {0x1F, 0x52, 0x19, 0x2C}, {0x1C, 0x19, 0x55, 0x00}, {0x1D, 0x19, 0x56, 0x00},
    {0x1E, 0x19, 0x57, 0x00}, {0x1F, 0x19, 0x58, 0x00},
};
const uint8_t kFrameReceiptLength[8] = {4, 4, 4, 4, 3, 3, 3, 3};

namespace {

bool IsStart(uint8_t b) { return (b & 0x7C) == 0x1C; }
bool IsEnd(uint8_t b) { return (b & 0x7E) == 0x18; }

// One candidate frame within region[0, size): the first start byte, its sum and check.
void FramePass(const uint8_t* region, size_t size, int32_t* state, const SendParserHooks& hooks) {
  size_t start = 0;
  while (start < size && !IsStart(region[start])) ++start;
  if (start >= size || size - start < 3) return;

  // The sum runs from the start byte to the end byte (or a NUL), the next byte is the check.
  size_t end = start + 1;
  while (end < size && !IsEnd(region[end]) && region[end] != 0) ++end;
  if (end >= size) end = size - 1;
  const size_t check_at = end + 1;
  const uint8_t check = check_at < size ? region[check_at] : 0;

  if (FrameCheck(region + start, end - start + 1) == check) {
    const uint8_t first = region[start];
    uint8_t taken = first;  // a repeated frame is judged by its start byte
    if ((first & 2) == (*state & 2)) {
      *state ^= 2;
      taken = region[end];
      std::string line;
      for (size_t i = start + 1; i < end && !IsEnd(region[i]) && region[i] != 0; ++i) {
        if (region[i] != 0x40) {
          line.push_back(static_cast<char>(region[i]));
        } else if (i + 1 < end && region[i + 1] == 0x40) {
          line.push_back(0x40);
          ++i;
        } else {
          ++i;  // 0x40 and the byte after it stand for nothing
        }
      }
      if (!line.empty() && hooks.line != nullptr) hooks.line(line.data(), hooks.context);
    }
    if ((taken & 1) == (*state & 1)) *state = (*state | 4) ^ 1;
  }
  const int index = *state & 7;
  if (hooks.write != nullptr) hooks.write(kFrameReceipts[index], kFrameReceiptLength[index], hooks.context);
}

}  // namespace

uint8_t FrameCheck(const uint8_t* bytes, size_t count) {
  int32_t s = 0;
  for (size_t i = 0; i < count; ++i) s += static_cast<int8_t>(bytes[i]);
  return static_cast<uint8_t>(((s + (s >> 12) + (s >> 6)) & 0x3F) + 0x20);
}

void SendParse(int32_t buffer_id, int32_t* state, const SendParserHooks& hooks) {
  while (BufferFind(buffer_id, 0xFFFF, 0x0000, BufferFindPair) == 1) {
    const size_t upto = static_cast<size_t>(BufferPosition(buffer_id));
    // A copy: the hooks may run long, and the buffer is only consumed afterwards.
    std::string region(reinterpret_cast<const char*>(BufferData(buffer_id)), upto);
    FramePass(reinterpret_cast<const uint8_t*>(region.data()), region.size(), state, hooks);
    BufferConsume(buffer_id);
  }
  while (BufferFind(buffer_id, 0xFFFF, 0x0D0A, BufferFindPair) == 1) {
    const size_t upto = static_cast<size_t>(BufferPosition(buffer_id));
    if (upto > 2) {
      std::string line(reinterpret_cast<const char*>(BufferData(buffer_id)), upto - 2);
      if (hooks.line != nullptr) hooks.line(line.data(), hooks.context);
    }
    BufferConsume(buffer_id);
  }
}

size_t SendStripChunk(char* data, size_t length) {
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(data[i]) >= '\n') data[kept++] = data[i];
  }
  return kept;
}

std::string SendJoinChunk(SendCarry& carry, const char* data, size_t length, size_t limit) {
  std::string out;
  size_t at = 0;
  if (carry.flushed_cr && length > 0) {
    // The sender paused between the CR and the LF of a line end: the line has gone already.
    carry.flushed_cr = false;
    if (data[0] == '\n') at = 1;
  }
  while (at < length) {
    if (carry.dropping) {
      // The rest of a cut line: nothing of it is kept, only its end looked for.
      size_t end = at;
      while (end < length && !(data[end] == '\n' && (end > at ? data[end - 1] == '\r' : carry.dropped_cr))) ++end;
      if (end == length) {
        carry.dropped_bytes += length - at;
        carry.dropped_cr = data[length - 1] == '\r';
        return out;
      }
      carry.dropped_bytes += end - at - 1;  // without its CR, which was part of the line end
      carry.dropping = false;
      carry.dropped_cr = false;
      at = end + 1;
      continue;
    }
    const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
    const size_t upto = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : length;
    carry.pending.append(data + at, upto - at);
    at = upto;
    const size_t size = carry.pending.size();
    if (lf != nullptr && size >= 2 && carry.pending[size - 2] == '\r') {
      // A whole line. Only its last receive can have passed the limit (the check below
      // runs at the end of every piece), so at most limit + CR LF is here.
      if (size - 2 > limit) {
        carry.dropped_bytes += size - 2 - limit;
        ++carry.cut_lines;
        carry.pending.resize(limit);
        carry.pending += "\r\n";
      }
      out += carry.pending;
      carry.pending.clear();
      continue;
    }
    // A CR at the very end may begin the line end: it does not count yet.
    const size_t text = size > 0 && carry.pending[size - 1] == '\r' ? size - 1 : size;
    if (text > limit) {
      carry.dropped_bytes += size - limit;
      ++carry.cut_lines;
      carry.dropped_cr = carry.pending[size - 1] == '\r';
      carry.pending.resize(limit);
      out += carry.pending + "\r\n";
      carry.pending.clear();
      carry.dropping = true;
    }
  }
  return out;
}

std::string SendFlushCarry(SendCarry& carry) {
  carry.flushed_cr = carry.dropping && carry.dropped_cr;
  carry.dropping = false;
  carry.dropped_cr = false;
  if (carry.pending.empty()) return {};
  std::string out = std::move(carry.pending);
  carry.pending.clear();
  if (out.back() == '\r') {
    out.pop_back();
    carry.flushed_cr = true;
  }
  return out.empty() ? std::string() : out + "\r\n";
}

bool SendCarryWaits(const SendCarry& carry) { return carry.dropping || !carry.pending.empty(); }

size_t SendFilterChunk(char* data, size_t length) {
  size_t kept = SendStripChunk(data, length);
  if (kept == 0) return 0;
  data[kept++] = '\r';
  data[kept++] = '\n';
  return kept;
}
