// The pieces of the `reg` tool that need no store: key names, the query display of values,
// command-line data, and the ".reg" text format (export and a parser that checks a whole file
// before anything is applied).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace zx::regfile {

using zx::registry::Hive;
using zx::registry::Value;

// "HKLM\X", "HKEY_LOCAL_MACHINE\X", "HKCU\X", "HKEY_CURRENT_USER\X" (any case); the path
// comes back without leading backslashes. False for any other root.
bool ParseKeyName(std::string_view text, Hive& hive, std::string& path);
// "HKEY_LOCAL_MACHINE\path" (or the hive alone for an empty path).
std::string FullKeyName(Hive hive, std::string_view path);

// "REG_SZ", "REG_DWORD", ... for a type code; "REG_UNKNOWN" for others not named.
std::string TypeName(uint32_t type);
// Type code of a name ("REG_SZ" ...); false when unknown.
bool TypeFromName(std::string_view name, uint32_t& type);
// The data as `reg query` shows it.
std::string DisplayData(const Value& value);
// /d text to value data for a type (multi-strings split at separator); false with a reason.
bool DataFromText(uint32_t type, std::string_view text, std::string_view separator, Value& out,
                  std::string& error);

// Windows-1252 bytes to UTF-16LE and back (lossless for every byte).
std::string Cp1252ToUtf16(std::string_view bytes);
std::string Utf16ToCp1252(std::string_view utf16le);

// One key of an export: its full path and values.
struct KeyBlock {
  Hive hive;
  std::string path;
  std::vector<std::pair<std::string, Value>> values;
};
// The header line and blank line, then each block, in the version 5.00 format (CRLF).
std::string FormatExport(const std::vector<KeyBlock>& blocks);

// One change read from a .reg file.
struct ImportOp {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  Hive hive;
  std::string path;
  std::string name;
  Value value;
};
// Parses a whole file; false with "line N: reason" on the first fault (nothing to apply then).
bool ParseRegFile(std::string_view text, std::vector<ImportOp>& ops, std::string& error);

}  // namespace zx::regfile
