// The three heating values of the measuring service as the heater control edits them:
// mode, switch temperature and timer duration, with the start values kept for Undo.
// No window code here, so the rules can be driven directly.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace calorel {

// Key of the measuring service's parameters (opened, never created) and of this program's
// per-user window placement (created when written).
inline constexpr char kServiceKey[] = "\\System\\CurrentControlSet\\Services\\Vandor\\Parameters";
inline constexpr char kUserKey[] = "\\Software\\Zarix\\HeaterControl\\Parameters";

inline constexpr int kMinSwitchTemp = -20;
inline constexpr int kMaxSwitchTemp = 40;
inline constexpr int kMaxDuration = 21600;  // six hours

// Heating mode codes of this program; the measuring service numbers its modes otherwise,
// only the texts cross.
enum Mode : int { kNoMode = 0, kOn = 1, kOff = 2, kAuto = 3, kTimer = 4, kAutoTimer = 5 };
enum class Box { kOn, kOff, kAuto, kTimer };

// A text that is not a whole number where one is expected.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A registry value of the wrong type, or a write the store refused.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mode after a click on one of the four boxes.
int ModeAfterClick(Box box, int mode);
// "On".."AutoTimer" to 1..5 (exact), anything else 0; and back (0: empty).
int ModeOfText(const std::string& text);
const char* TextOfMode(int mode);
// A whole number (blanks before it allowed); ConversionError otherwise.
int WholeNumber(const std::string& text);

struct HeaterSettings {
  std::string registry_text;  // HeatingControl as last read or written
  std::string mode_text;      // text of the current mode
  int mode = kNoMode;
  std::string temp_text = "2";  // HeatingSwitchTemp as last read or written
  int switch_temp = 2;          // degC
  int32_t duration = 600;       // s, as last read or written
  double pending_duration = 600.0;  // s, as edited
  // Start values for Undo.
  std::string start_registry_text;
  std::string start_temp_text = "2";
  int32_t start_duration = 600;

  void Reset();  // the values before anything is read
  void ModeFromText() { mode = ModeOfText(mode_text); }
  void ModeToText() { mode_text = TextOfMode(mode); }
  void SaveStartValues();
  void RestoreStartValues();  // ConversionError for a start temperature that is no number
  // Reads the three values when the service's key can be opened; throws ConversionError or
  // RegistryError, leaving what was read before the fault.
  void ReadService();
  // Writes the three values when the service's key can be opened; RegistryError when the
  // store refuses a value.
  void WriteService();
};

}  // namespace calorel
