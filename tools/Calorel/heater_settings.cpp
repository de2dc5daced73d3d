/*
 * Holds the heater control's mode rules and reads and writes the service's three heating values,
 * with no window code. ModeAfterClick turns a box click into a new mode code, ModeOfText and
 * TextOfMode translate between codes and texts, and WholeNumber parses the temperature text.
 * ReadService fills the "as last read or written" fields, and WriteService writes mode_text,
 * switch_temp and pending_duration and then updates those fields. SaveStartValues and
 * RestoreStartValues keep the copy that Undo returns to. Both registry methods do nothing when the
 * service key cannot be opened, so nothing here creates it.
 */
#include "tools/Calorel/heater_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/registry/registry.h"

namespace calorel {

namespace reg = zx::registry;

// Clicking On again gives Off, and clicking Off again gives On. Auto and Timer each toggle their
// own part of AutoTimer: kAutoTimer plus Auto leaves kTimer, and kTimer plus Auto gives
// kAutoTimer. Clicking the only active one of them gives Off. Any other mode, kNoMode included,
// goes to the clicked box's mode.
int ModeAfterClick(Box box, int mode) {
  switch (box) {
    case Box::kOn: return mode == kOn ? kOff : kOn;
    case Box::kOff: return mode == kOff ? kOn : kOff;
    case Box::kAuto:
      if (mode == kTimer) return kAutoTimer;
      if (mode == kAutoTimer) return kTimer;
      if (mode == kAuto) return kOff;
      return kAuto;
    case Box::kTimer:
      if (mode == kAuto) return kAutoTimer;
      if (mode == kAutoTimer) return kAuto;
      if (mode == kTimer) return kOff;
      return kTimer;
  }
  // Reached only for a Box value outside the four enumerators; the mode is then kept.
  return mode;
}

namespace {
// Indexed by mode code: entry 0 (kNoMode) is the empty text, and kOn..kAutoTimer match entries
// 1..5.
const char* const kModeTexts[] = {"", "On", "Off", "Auto", "Timer", "AutoTimer"};
}  // namespace

int ModeOfText(const std::string& text) {
  // The comparison is exact and case-sensitive, so "auto" yields kNoMode.
  for (int m = kOn; m <= kAutoTimer; ++m) {
    if (text == kModeTexts[m]) return m;
  }
  return kNoMode;
}

// Any code outside 1..5, kNoMode included, gives the empty text, so ModeToText on an unknown mode
// leaves an empty HeatingControl text.
const char* TextOfMode(int mode) { return (mode >= kOn && mode <= kAutoTimer) ? kModeTexts[mode] : ""; }

// Only leading blanks and tabs are skipped. An empty or all-blank text, trailing characters and
// values outside int all throw. " 12" gives 12, but "2.0" stops at '.', so *end is not NUL and it
// throws.
int WholeNumber(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // errno is cleared first so that a later ERANGE can only come from this strtol call.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (*p == '\0' || end == p || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    throw ConversionError("'" + text + "' is not a valid integer value");
  }
  return static_cast<int>(v);
}

// The start values for Undo are left as they are.
void HeaterSettings::Reset() {
  static const std::string kDefaultTemp = "2";
  registry_text.clear();
  mode_text.clear();
  mode = kNoMode;
  temp_text = kDefaultTemp;
  switch_temp = 2;
  duration = 600;
  pending_duration = 600.0;
}

void HeaterSettings::SaveStartValues() {
  start_registry_text = registry_text;
  start_temp_text = temp_text;
  start_duration = duration;
}

// Only the mode text comes back, not the mode code. The temperature is parsed again, so a start
// text that is no whole number throws before pending_duration is restored.
void HeaterSettings::RestoreStartValues() {
  mode_text = start_registry_text;
  switch_temp = WholeNumber(start_temp_text);
  pending_duration = start_duration;
}

namespace {

// A text value: present (true), missing (false), or of another type (RegistryError).
bool ReadText(const char* name, std::string& out) {
  reg::Value v;
  // A failed query of any kind counts as a missing value and leaves out untouched.
  if (reg::QueryValue(reg::Hive::LocalMachine, kServiceKey, name, v) != reg::kOk) return false;
  if (v.type != reg::kRegSz && v.type != reg::kRegExpandSz) {
    throw RegistryError(std::string("Invalid data type for '") + name + "'");
  }
  std::string text(v.data.begin(), v.data.end());
  text.resize(std::strlen(text.c_str()));  // up to the first NUL
  out = text;
  return true;
}

void Write(const char* name, uint32_t type, const void* data, size_t size) {
  if (reg::SetValue(reg::Hive::LocalMachine, kServiceKey, name, type, data, size) != reg::kOk) {
    throw RegistryError(std::string("Failed to set data for '") + name + "'");
  }
}

// The size counts the terminating NUL.
void WriteText(const char* name, const std::string& text) { Write(name, reg::kRegSz, text.c_str(), text.size() + 1); }

}  // namespace

void HeaterSettings::ReadService() {
  // If a value is missing, its field keeps its earlier text. After Reset, temp_text stays "2", and
  // switch_temp is still parsed from it.
  if (reg::KeyExists(reg::Hive::LocalMachine, kServiceKey) != reg::kOk) return;
  std::string text;
  if (ReadText("HeatingControl", text)) registry_text = text;
  mode_text = registry_text;
  if (ReadText("HeatingSwitchTemp", text)) temp_text = text;
  // A non-numeric temperature throws here, after registry_text and mode_text were already taken
  // and before the duration is read.
  switch_temp = WholeNumber(temp_text);
  reg::Value v;
  if (reg::QueryValue(reg::Hive::LocalMachine, kServiceKey, "HeatingDuration", v) == reg::kOk) {
    if (v.type != reg::kRegDword || v.data.size() != 4) throw RegistryError("Invalid data type for 'HeatingDuration'");
    // The four bytes are read little-endian and taken as signed, so a stored 0xFFFFFFFF reads as
    // -1.
    uint32_t raw = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
                   static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    duration = static_cast<int32_t>(raw);
  }
  pending_duration = duration;
}

void HeaterSettings::WriteService() {
  // Each stored field follows only its own successful write. After a RegistryError, the fields not
  // yet reached still hold what was read before.
  if (reg::KeyExists(reg::Hive::LocalMachine, kServiceKey) != reg::kOk) return;
  WriteText("HeatingControl", mode_text);
  registry_text = mode_text;
  const std::string temp = std::to_string(switch_temp);
  WriteText("HeatingSwitchTemp", temp);
  temp_text = temp;
  // The pending duration is rounded to the nearest second and clamped to the int32_t range before
  // the DWORD bytes are built; 599.6 becomes 600.
  const double rounded = std::round(pending_duration);
  const int32_t seconds = rounded < INT32_MIN ? INT32_MIN : rounded > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rounded);
  const uint32_t raw = static_cast<uint32_t>(seconds);
  const uint8_t bytes[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw >> 16),
                            static_cast<uint8_t>(raw >> 24)};
  Write("HeatingDuration", reg::kRegDword, bytes, sizeof bytes);
  duration = seconds;
}

}  // namespace calorel
