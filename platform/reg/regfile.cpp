/*
 * Converts registry values, held as a type number and raw bytes, to and from text: key names, type
 * names and display strings for the reg tool, /d data, and .reg files. FormatExport writes a
 * header, then a bracketed key line for each block followed by its values. ParseRegFile reads such
 * text back into an ordered list of create, delete and set operations; at the first bad line it
 * returns false with that line's number and an empty list. Strings are kept as single bytes, while
 * hex string data in files with the version 5.00 header is UTF-16LE, converted both ways through
 * kHigh. The helpers hold no state.
 */
#include "platform/reg/regfile.h"

#include <cstdio>
#include <cstdlib>

namespace zx::regfile {
namespace {

namespace reg = zx::registry;

// Case is folded for ASCII only: a to z are raised by 32, and every other byte must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Code points of Windows-1252 bytes 0x80..0x9F (the undefined ones map to themselves).
const uint16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

struct TypeRow {
  uint32_t type;
  const char* name;
};
// Type numbers 0 to 11 with their names, scanned both ways by TypeName and TypeFromName;
// ParseRegFile refuses any type above 11.
const TypeRow kTypes[] = {
    {0, "REG_NONE"},          {1, "REG_SZ"},           {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},        {4, "REG_DWORD"},        {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},          {7, "REG_MULTI_SZ"},     {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"}, {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes digits only, with no sign, prefix or spaces; 20 characters is the length of 2^64-1 in
// decimal. The check before each step keeps v * base + d within max: with max 0xFFFFFFFF, v
// 0xFFFFFFF and the digit F give 0xFFFFFFFF, and any further digit is refused.
bool ParseNumber(std::string_view text, int base, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Replaces data with bytes least significant first: 0x12345678 in 4 bytes becomes 78 56 34 12.
void PutLittle(std::vector<uint8_t>& data, uint64_t v, int bytes) {
  data.clear();
  for (int i = 0; i < bytes; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Escapes only the backslash and the double quote, the two escapes that ReadQuoted reverses.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// True when the data can be written as one quoted line: exactly one NUL, at the end, and no CR or
// LF. Empty data is not plain.
bool IsPlainString(const std::vector<uint8_t>& d) {
  if (d.empty() || d.back() != 0) return false;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == 0 || d[i] == '\r' || d[i] == '\n') return false;
  }
  return true;
}

// "prefix" followed by comma-separated hex bytes, wrapped as regedit does.
std::string HexLine(const std::string& prefix, std::string_view bytes) {
  std::string out = prefix;
  size_t column = out.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned char>(bytes[i]));
    out += piece;
    column += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++column;
      // A break comes only after a comma, once column passes 76, never after the last byte; the
      // next line starts with two spaces, hence column 2.
      if (column > 76) {
        out += "\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// Also drops a trailing CR, so lines of a CRLF file, split on LF, lose it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= s.size() || s[pos] != '"') return false;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out.push_back(s[++pos]);
      continue;
    }
    out.push_back(c);
  }
  return false;
}

// Each byte is exactly two hex digits, with blanks allowed around commas. Blank input gives no
// bytes and true, while "01," or "1,2" fail.
bool ParseHexList(std::string_view s, std::string& out) {
  out.clear();
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return true;
    if (i + 1 >= s.size()) return false;
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return false;  // a comma promises one more byte
  }
}

}  // namespace

bool ParseKeyName(std::string_view text, Hive& hive, std::string& path) {
  size_t cut = text.find('\\');
  std::string_view root = text.substr(0, cut);
  if (EqualsNoCase(root, "HKLM") || EqualsNoCase(root, "HKEY_LOCAL_MACHINE")) {
    hive = Hive::LocalMachine;
  } else if (EqualsNoCase(root, "HKCU") || EqualsNoCase(root, "HKEY_CURRENT_USER")) {
    hive = Hive::CurrentUser;
  } else {
    return false;
  }
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut);
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  path.assign(rest);
  return true;
}

// Any hive other than LocalMachine is printed as HKEY_CURRENT_USER.
std::string FullKeyName(Hive hive, std::string_view path) {
  std::string out = hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  if (!path.empty()) {
    out.push_back('\\');
    out.append(path);
  }
  return out;
}

std::string TypeName(uint32_t type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row.name;
  }
  return "REG_UNKNOWN";
}

// Takes full names only, compared without case, so reg_dword gives 4.
bool TypeFromName(std::string_view name, uint32_t& type) {
  for (const auto& row : kTypes) {
    if (EqualsNoCase(name, row.name)) {
      type = row.type;
      return true;
    }
  }
  return false;
}

// Strings stop at their first NUL. REG_MULTI_SZ parts are joined with the two characters \0 and
// end at an empty part. A 4-byte DWORD or an 8-byte type 11 prints as lowercase hex: bytes 2A 00
// 00 00 give 0x2a. Every other case, wrong-size numbers included, prints uppercase hex pairs with
// no separator.
std::string DisplayData(const Value& value) {
  const auto& d = value.data;
  char num[32];
  switch (value.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      std::string s(d.begin(), d.end());
      size_t nul = s.find('\0');
      if (nul != std::string::npos) s.resize(nul);
      return s;
    }
    case reg::kRegMultiSz: {
      std::string out;
      size_t i = 0;
      while (i < d.size() && d[i] != 0) {
        if (!out.empty()) out += "\\0";
        while (i < d.size() && d[i] != 0) out.push_back(static_cast<char>(d[i++]));
        ++i;
      }
      return out;
    }
    case reg::kRegDword:
      if (d.size() == 4) {
        uint32_t v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
        std::snprintf(num, sizeof num, "0x%x", v);
        return num;
      }
      break;
    case 11:
      if (d.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
        std::snprintf(num, sizeof num, "0x%llx", static_cast<unsigned long long>(v));
        return num;
      }
      break;
    default:
      break;
  }
  std::string out;
  for (uint8_t b : d) {
    std::snprintf(num, sizeof num, "%02X", b);
    out += num;
  }
  return out;
}

// out.type is set and the data cleared before any check, so on failure out keeps the type with no
// data or only part of it.
bool DataFromText(uint32_t type, std::string_view text, std::string_view separator, Value& out,
                  std::string& error) {
  out.type = type;
  out.data.clear();
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz:
      out.data.assign(text.begin(), text.end());
      out.data.push_back(0);
      return true;
    case reg::kRegMultiSz: {
      // The default separator is the two characters \0, so a\0b gives a 0 b 0 0. A trailing
      // separator ends the loop without an empty part, while a leading or doubled one is refused.
      if (separator.empty()) separator = "\\0";
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part.empty()) {
          error = "an empty string inside a REG_MULTI_SZ";
          return false;
        }
        out.data.insert(out.data.end(), part.begin(), part.end());
        out.data.push_back(0);
        start = end == text.size() ? end : end + separator.size();
      }
      out.data.push_back(0);
      // Empty text gives two NUL bytes, an empty list.
      if (out.data.size() == 1) out.data.push_back(0);
      return true;
    }
    case reg::kRegDword:
    case 11: {
      uint64_t max = type == reg::kRegDword ? 0xFFFFFFFFull : ~0ull;
      uint64_t v = 0;
      // Empty text is 0. 0x or 0X with at least one digit after it reads as hex, anything else as
      // decimal: 0x1F gives 31, and a bare 0x fails.
      bool ok = text.empty() ||
                ((text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
                     ? ParseNumber(text.substr(2), 16, max, v)
                     : ParseNumber(text, 10, max, v));
      if (!ok) {
        error = "invalid number for " + TypeName(type);
        return false;
      }
      PutLittle(out.data, v, type == reg::kRegDword ? 4 : 8);
      return true;
    }
    case reg::kRegBinary:
    case reg::kRegNone: {
      // Hex digits with no separators, two per byte: 0a1B gives 0a 1b.
      if (text.size() % 2 != 0) {
        error = "binary data needs an even number of hex digits";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
          error = "invalid hex digit in binary data";
          return false;
        }
        out.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      return true;
    }
    default:
      error = "unsupported type " + TypeName(type);
      return false;
  }
}

// Each byte becomes one UTF-16LE code unit, low byte first; 0x80 to 0x9F go through kHigh, and all
// other bytes keep their value.
std::string Cp1252ToUtf16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    uint16_t u = (b >= 0x80 && b <= 0x9F) ? kHigh[b - 0x80] : b;
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Reads one code unit per two bytes and drops an odd last byte; a unit found neither in the direct
// ranges nor in kHigh becomes '?'.
std::string Utf16ToCp1252(std::string_view utf16le) {
  std::string out;
  for (size_t i = 0; i + 1 < utf16le.size(); i += 2) {
    uint16_t u = static_cast<uint16_t>(static_cast<unsigned char>(utf16le[i]) |
                                       (static_cast<unsigned char>(utf16le[i + 1]) << 8));
    char c = '?';
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      c = static_cast<char>(u);
    } else {
      for (int k = 0; k < 32; ++k) {
        if (kHigh[k] == u) {
          c = static_cast<char>(0x80 + k);
          break;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string FormatExport(const std::vector<KeyBlock>& blocks) {
  std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const KeyBlock& block : blocks) {
    out += "[" + FullKeyName(block.hive, block.path) + "]\r\n";
    for (const auto& [name, value] : block.values) {
      std::string lead = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
      const auto& d = value.data;
      std::string_view raw(reinterpret_cast<const char*>(d.data()), d.size());
      // Plain REG_SZ is quoted, a 4-byte DWORD is written as dword: with eight hex digits, and
      // REG_BINARY as hex:. Everything else is hex(type):, so a REG_SZ holding a newline ends up
      // as hex(1):.
      if (value.type == reg::kRegSz && IsPlainString(d)) {
        out += lead + "\"" + Escape(raw.substr(0, raw.size() - 1)) + "\"";
      } else if (value.type == reg::kRegDword && d.size() == 4) {
        char num[16];
        std::snprintf(num, sizeof num, "%08x",
                      d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24));
        out += lead + "dword:" + num;
      } else if (value.type == reg::kRegBinary) {
        out += HexLine(lead + "hex:", raw);
      } else {
        char type[24];
        // The type is in lowercase hex: 7 gives hex(7): and 11 gives hex(b):.
        std::snprintf(type, sizeof type, "hex(%x):", value.type);
        bool text = value.type == reg::kRegSz || value.type == reg::kRegExpandSz ||
                    value.type == reg::kRegMultiSz;
        // String types are written as UTF-16LE, which ParseRegFile converts back when it reads a
        // 5.00 file.
        out += HexLine(lead + type, text ? Cp1252ToUtf16(raw) : std::string(raw));
      }
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

// ops is emptied at the start and by fail, so a failure never leaves a partial list; the error
// names the 1-based line.
bool ParseRegFile(std::string_view text, std::vector<ImportOp>& ops, std::string& error) {
  ops.clear();
  std::string converted;
  // A leading FF FE turns the rest from UTF-16LE into single bytes; a UTF-8 mark is simply
  // dropped.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    converted = Utf16ToCp1252(text.substr(2));
    text = converted;
  } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  std::vector<std::string_view> lines;
  // Because of pos <= size, a closing LF leaves a final empty line, and empty text gives one empty
  // line.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t n = 0;
  auto fail = [&](size_t line, const std::string& why) {
    error = "line " + std::to_string(line) + ": " + why;
    ops.clear();
    return false;
  };
  while (n < lines.size() && Trim(lines[n]).empty()) ++n;
  if (n == lines.size()) return fail(1, "not a registry file");
  std::string_view header = Trim(lines[n]);
  bool unicode;
  if (header == "Windows Registry Editor Version 5.00") {
    unicode = true;
  } else if (header == "REGEDIT4") {
    unicode = false;
  } else {
    return fail(n + 1, "not a registry file");
  }
  // A value needs a key line before it that is not a [-...] removal.
  bool have_key = false;
  bool key_deleted = false;
  Hive hive = Hive::LocalMachine;
  std::string path;
  for (++n; n < lines.size(); ++n) {
    size_t line_no = n + 1;
    std::string_view line = Trim(lines[n]);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail(line_no, "key line without ']'");
      std::string_view inner = line.substr(1, line.size() - 2);
      // [-HKLM\x] removes the key tree instead of creating the key.
      bool remove = !inner.empty() && inner.front() == '-';
      if (remove) inner.remove_prefix(1);
      if (!ParseKeyName(inner, hive, path)) return fail(line_no, "unknown root key");
      if (path.size() > reg::kMaxKeyPath) return fail(line_no, "key path too long");
      ImportOp op{remove ? ImportOp::kDeleteKey : ImportOp::kCreateKey, hive, path, {}, {}};
      if (remove && path.empty()) return fail(line_no, "a whole hive cannot be deleted");
      ops.push_back(std::move(op));
      have_key = true;
      key_deleted = remove;
      continue;
    }
    if (!have_key || key_deleted) return fail(line_no, "value outside a key");
    std::string name;
    size_t pos = 0;
    // @ is the default value, so name stays empty.
    if (line.front() == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, name)) {
      return fail(line_no, "bad value name");
    }
    if (name.size() > reg::kMaxValueName) return fail(line_no, "value name too long");
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return fail(line_no, "'=' missing");
    std::string_view data = Trim(line.substr(pos + 1));
    ImportOp op{ImportOp::kSetValue, hive, path, name, {}};
    if (data == "-") {
      op.kind = ImportOp::kDeleteValue;
    } else if (!data.empty() && data.front() == '"') {
      size_t p = 0;
      std::string s;
      // Nothing but blanks may follow the closing quote.
      if (!ReadQuoted(data, p, s) || !Trim(data.substr(p)).empty()) {
        return fail(line_no, "bad string data");
      }
      op.value.type = reg::kRegSz;
      op.value.data.assign(s.begin(), s.end());
      op.value.data.push_back(0);
    } else if (data.substr(0, 6) == "dword:") {
      uint64_t v = 0;
      // dword: must be followed by exactly eight hex digits: 6 + 8 = 14 characters.
      if (data.size() != 14 || !ParseNumber(data.substr(6), 16, 0xFFFFFFFFull, v)) {
        return fail(line_no, "bad dword data");
      }
      op.value.type = reg::kRegDword;
      PutLittle(op.value.data, v, 4);
    } else if (data.substr(0, 3) == "hex") {
      // Joins continuation lines ("\" at the end) first.
      std::string joined(data);
      // n moves past the joined lines so they are not read again; errors still name the value's
      // first line.
      while (!joined.empty() && joined.back() == '\\') {
        joined.pop_back();
        if (++n >= lines.size()) return fail(line_no, "data continues past the end");
        joined.append(Trim(lines[n]));
      }
      size_t colon = joined.find(':');
      if (colon == std::string::npos) return fail(line_no, "bad hex data");
      std::string_view kind = std::string_view(joined).substr(0, colon);
      uint32_t type = reg::kRegBinary;
      // hex(N) reads N as hex, so hex(7) is type 7 and hex(b) is type 11; plain hex means
      // REG_BINARY.
      if (kind != "hex") {
        uint64_t t = 0;
        if (kind.size() < 6 || kind.substr(0, 4) != "hex(" || kind.back() != ')' ||
            !ParseNumber(kind.substr(4, kind.size() - 5), 16, 0xFFFFFFFFull, t)) {
          return fail(line_no, "bad hex type");
        }
        type = static_cast<uint32_t>(t);
      }
      std::string bytes;
      if (!ParseHexList(std::string_view(joined).substr(colon + 1), bytes)) {
        return fail(line_no, "bad hex data");
      }
      if (unicode && (type == reg::kRegSz || type == reg::kRegExpandSz || type == reg::kRegMultiSz)) {
        bytes = Utf16ToCp1252(bytes);
      }
      // Types above 11 are refused, and a hex(4) value must be exactly 4 bytes.
      if (type > 11 || (type == reg::kRegDword && bytes.size() != 4)) {
        return fail(line_no, "unsupported value type or size");
      }
      op.value.type = type;
      op.value.data.assign(bytes.begin(), bytes.end());
    } else {
      return fail(line_no, "unknown data form");
    }
    ops.push_back(std::move(op));
  }
  return true;
}

}  // namespace zx::regfile
