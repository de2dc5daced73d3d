// The link's lines: each complete line goes to the host as a plain line or, when it is a
// known device message, as a device message (counted in the repeat table); a prompt that
// stood before a message is kept for the next line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/COMMON.h"
#include "Source/MESSAGE.h"
#include "Source/SERVICE.h"
#include "Source/STRING.h"
#include "platform/paths/paths.h"
#include "relay/Linvara/linvara.h"

namespace {

// A message line: a 3-character label, a 12-digit time, a zone word, "?", text; and the
// older form with 8-character date and time words.
constexpr const char* kMessagePattern = "\x02\x03 \x04\x0c \x03\x01 ? \x01";
constexpr const char* kMessagePatternOld = "\x02\x08 \x02\x08 ? \x01";

// The pending prefix and the status wait: used by whoever holds g_lines_lock (the link
// reader, or the host link or pipe thread playing the test input).
std::mutex g_lines_lock;
std::string g_prefix;
bool g_waiting_status = false;
bool g_status_seen = false;

constexpr uint32_t kTestInputMax = 0x10000;

// The first position from which the line reads as a message line; its length when none.
size_t MessageStart(const std::string& line) {
  const char* text = line.c_str();
  for (size_t p = 0; p < line.size(); ++p) {
    if (StringMatch(text + p, kMessagePattern) || StringMatch(text + p, kMessagePatternOld)) return p;
  }
  return line.size();
}

void Queue(const char* text, uint32_t length, uint16_t sender, int16_t type) {
  PipeRecord header;
  PipeClearRecord(&header);
  PipeSetHeader(&header, sender, AddrHost, type, HostSessionByte());
  HostQueuePut(text, length, &header);
}

void HandleLine(const std::string& line) {
  const size_t p = MessageStart(line);
  const uint32_t code = MessageGetCode(line.c_str() + p);
  const size_t prefix = p > 0 && p < line.size() && p < kPendingPrefixMax + 1 ? p : 0;
  g_prefix.assign(line, 0, prefix);

  if (code == MessageUnknownCode) {
    std::string text = line.substr(prefix) + "\r\n";
    if (text.size() > 2) Queue(text.data(), static_cast<uint32_t>(text.size()), AddrDevice, CmdLine);
    return;
  }
  if (!g_no_error_service) return;  // the error service takes device messages
  const size_t mark = line.find('?', p);
  if (mark == std::string::npos) return;
  size_t start = mark + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  const std::string message = line.substr(start);
  if (message.empty()) return;
  RepeatCount(message.c_str());
  Queue(message.c_str(), static_cast<uint32_t>(message.size() + 1), AddrError, CmdDeviceMessage);
}

void LinesLocked(int32_t buffer_id) {
  while (BufferFind(buffer_id, 0xFFFF, 0x0D0A, BufferFindPair) == 1) {
    const uint32_t end = static_cast<uint32_t>(BufferPosition(buffer_id));  // past CR LF
    try {
      std::string line = g_prefix;
      line.append(BufferText(buffer_id), end - 2);
      g_prefix.clear();
      bool pass = true;
      if (g_waiting_status) {
        if (g_status_seen) {
          if (line.empty() || line.find("Wartung") == std::string::npos) WriteDeviceTime();
          g_waiting_status = g_status_seen = false;
          pass = false;
        } else if (line.find("Systemstatus") != std::string::npos) {
          g_status_seen = true;
          pass = false;
        }
      }
      if (pass) HandleLine(line);
    } catch (const std::bad_alloc&) {
      g_prefix.clear();
      ReportError(__FILE__, __LINE__, ErrorNotEnoughMemory);
    }
    BufferConsume(buffer_id);
  }
}

}  // namespace

void ReceivedLines(int32_t buffer_id) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  LinesLocked(buffer_id);
}

void ProcessReceived(int32_t buffer_id) { ReceivedLines(buffer_id); }

int ReceivedTestInput() {
  // Only a regular file, opened without waiting: a FIFO under the name would hold the
  // request, and every host's session with it.
  std::string bytes;
  if (zx::paths::ReadRegularFile(zx::paths::ResolvePath(kTestInputFile), kTestInputMax, bytes) != 0) return 1;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  // The file plays through a buffer of its own: the link's buffer belongs to its reader.
  int32_t id = -1;
  if (BufferCreate(&id) != 0) return 1;
  BufferAppend(id, bytes.data(), size);
  ReceivedLines(id);
  BufferClear(id);
  BufferDelete(&id);
  return 0;
}

void ReceivedWaitForStatus() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_waiting_status = true;
  g_status_seen = false;
}

void ReceivedReset() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_prefix.clear();
  g_waiting_status = g_status_seen = false;
}
