// The event log: one JSON line per entry in log/events.log under the state root, written
// with a single append so that entries of several processes never mix. The file is kept
// bounded: past a size it becomes events.log.1 (the older ones .2 and .3, the oldest is
// dropped). A readable copy of each entry goes to the system journal (or syslog).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zx::eventlog {

// Entry types as the programs pass them.
enum : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

struct Entry {
  std::string source;                // event source; also the syslog ident
  uint16_t type = kInformation;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::vector<std::string> strings;  // Windows-1252 bytes
  const void* data = nullptr;        // raw data, may be null
  size_t data_size = 0;
};

// Text of an event id for people (Windows-1252), "" when there is none. A program that has a
// table of message texts sets it once at start; without it an entry reads by its strings.
using MessageTextLookup = std::string (*)(uint32_t event_id);
void SetMessageTextLookup(MessageTextLookup lookup);

// The entry as one line for people, without time and source: the message text with the
// strings that are given (a "?" stands for a string not given and is left out), then the
// reporting module and line from the raw data when there are some:
//   "Can't open serial port or TCP/IP port: n4 127.0.0.1:55004: Address already in use [COM line 210]"
// Without a message text the event id leads: "event 0x20004E30: 127.0.0.1:55000".
// Windows-1252 bytes.
std::string ReadableText(const Entry& entry, const std::string& message_text);

// Appends the entry to the log file and to the journal. 0 on success, else an errno value
// (the file could not be opened or the line not written whole).
int Write(const Entry& entry);

// The JSON line (with its final newline) for the entry at the given time, as Write forms it.
std::string FormatLine(const Entry& entry, int64_t unix_seconds, int milliseconds);

// Windows-1252 bytes to UTF-8.
std::string Cp1252ToUtf8(const std::string& text);

// "error", "warning" or "information".
const char* TypeName(uint16_t type);

// Where entries go: StateRoot()/log/events.log.
std::string LogPath();

// Size past which the file is rotated: ZARIX_EVENTLOG_MAX_BYTES when set (4096 or more),
// else 8 MiB. At most four files of it are kept (events.log and .1 to .3).
size_t RotateBytes();

}  // namespace zx::eventlog
