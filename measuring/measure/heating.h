// The RASS antenna heating: five modes kept in the registry (shared with the heater control
// program), the on/off decision per interval end, the LabJack output line and the change
// events. HeatingAdvance is the whole decision as a function of its inputs; HeatingStep is
// the glue around it (registry, LabJack, event log, clock).
#pragma once
#include <cstdint>
#include <ctime>

enum : int32_t {
  kHeatingOff = 0,
  kHeatingOn = 1,
  kHeatingAuto = 2,
  kHeatingTimer = 3,
  kHeatingAutoTimer = 4,
};

// Registry value names (under the service's Parameters key) and their defaults.
inline constexpr char kHeatingControlName[] = "HeatingControl";
inline constexpr char kHeatingCtrlChannelName[] = "HeatingCtrlChannel";
inline constexpr char kHeatingDurationName[] = "HeatingDuration";
inline constexpr char kHeatingSwitchTempName[] = "HeatingSwitchTemp";
inline constexpr char kHeatingOffVoltageName[] = "HeatingOffVoltage";
inline constexpr int32_t kHeatingDurationMax = 21600;

// The five values read from the store (HeatingSettings below) are written by
// HeatingLoadSettings (the loader, the store's thread) under a lock of their own and read
// through HeatingSettingsInForce; the heating's state is the measurement's record's
// (measurement.h), MeasureThread's alone.
struct Measurement;

// "On" 1, "Auto" 2, "Timer" 3, "AutoTimer" 4, anything else 0.
int32_t HeatingModeFromText(const char* text);
// The registry text of a mode ("Off" for anything unknown).
const char* HeatingModeText(int32_t mode);
// The event name of a mode: "HeatingOff", "HeatingOn", ...
const char* HeatingModeEventName(int32_t mode);
// "D8" 8, anything else (also "IO0") 0.
int32_t HeatingChannelFromText(const char* text);
// The "%lf" reading of text, or fallback when it does not parse.
double HeatingParseDouble(const char* text, double fallback);

struct HeatingSettings {
  int32_t mode = kHeatingOff;
  int32_t channel = 8;
  int32_t duration = 600;
  double switchTemp = 2.0;
  double offVoltage = -1.0;
};

struct HeatingState {
  uint8_t lastState = 0;
  int32_t lastMode = kHeatingOff;
  int64_t timerStart = -1;
  int32_t usedToday = 0;
  int64_t lastCall = -1;
  uint8_t active = 0;
};

struct HeatingOutcome {
  bool on = false;
  bool writeOff = false;        // the mode ended itself: "Off" goes back to the registry
  int32_t mode = kHeatingOff;   // the mode after the step
  bool modeChanged = false;
  int32_t oldMode = kHeatingOff;
  bool stateChanged = false;
};

// One heating step at time t with the ambient temperature and, when known, the mean of the
// interval's voltage-1 readings (null: none; the off-voltage limit is then not applied).
// Updates the state as the step leaves it.
HeatingOutcome HeatingAdvance(const HeatingSettings& s, HeatingState& st, double ambient,
                              const double* voltage1, int64_t t);

// ---- Glue -------------------------------------------------------------------------------
// Reads the five values under the service's Parameters key (missing ones are written with
// their defaults) into the values in force. The thread works under that key for the call only,
// whatever the flag. Returns 0.
int HeatingLoadSettings(int reselect);
// The values read last (a copy taken under their lock).
HeatingSettings HeatingSettingsInForce();
// Tests: the values in force as before any load.
void HeatingSettingsForget();
// True while the record's heater is on and switched by line D8 (the relay switching keeps
// D8 so).
bool HeatingOnLineD8(const Measurement& m);
// The mode in force = mode; its text goes to HeatingControl through the store's thread.
void HeatingControlWrite(int32_t mode);
// One heating step now with the interval's ambient temperature (AmbientTemperature of the
// measurement cycle), on the record's heating state and voltage sums; start-up and every
// interval end, LabJack sensing only.
void HeatingStep(Measurement& m, double ambient);
