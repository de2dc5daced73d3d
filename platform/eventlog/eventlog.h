// The event log: one JSON line per entry in log/events.log under the state root, written
// with a single append so that entries of several processes never mix; a copy goes to syslog.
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

// Appends the entry to the log file and to syslog. 0 on success, else an errno value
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

}  // namespace zx::eventlog
