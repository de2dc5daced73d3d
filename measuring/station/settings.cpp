/*
 * Loads the station's settings from the store into the working copy, writing defaults back for
 * many missing values, and derives the antenna geometry and the active antennas from them.
 * SettingsInit runs once at start: it creates the keys, tidies every slot inside one write
 * transaction and ends with SettingsLoad(nullptr); later SettingsLoad calls first copy a named
 * slot into slot 0. Each load reads the service settings, then the parameter set, then the ports,
 * checks the stored values and ends in SettingsPublish. SettingsWorking() refuses access without
 * the recursive g_load_lock; SettingsPublish turns the working copy into an unchanging shared
 * snapshot with a version, which MeasureThread copies with SettingsViewTake after
 * SettingsViewAttach and other threads read through SettingsView.
 */
#include "measuring/station/settings.h"
#include "measuring/station/stored_checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

#include "Source/REGISTRY.h"
#include "platform/registry/registry.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/timezone.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/hooks.h"
#include "measuring/station/checked_math.h"

// ---- The working copy and the flags.
StationSettings settings_working;
// Snapshots are taken, compared and refreshed with memcpy and memcmp of the whole struct in
// SettingsPublish and SettingsViewTake, which this assertion keeps legal.
static_assert(std::is_trivially_copyable_v<StationSettings>);

namespace parameter_set {
std::atomic<uint8_t> ave_stop{0};
// Starts at 1; every load sets it from the stored "service" byte, whose default is 1 only at the
// start-up load.
std::atomic<uint8_t> service{1};
RestartFlag prmtr_changed;
// Starts raised, and every SettingsLoad raises it again.
std::atomic<uint8_t> SchedulerRebuildFlag{1};
// Each load sets it to the low two bits of sync_mode, so the default 7 gives 3.
std::atomic<uint8_t> SyncRequests{0};
}  // namespace parameter_set
StationHooks station_hooks;

// Each row gives an output flag's name, its first word in OutputFlagWords and its word count; the
// rows follow each other without gaps, e.g. spectra takes words 2 to 7 and radial starts at 8.
// LoadParameterSet reads "oflags.<name>" for one word or "oflags.<name>[i]" otherwise, and only
// rows marked stored, so iInvHeight (words 100 to 105) stays 0 after a load. The null row ends the
// walk.
const OutputFlagField OutputFlagFields[] = {
    {"height", 0, 1, true},          {"highestFreq", 1, 1, true},
    {"spectra", 2, 6, true},         {"radial", 8, 6, true},
    {"power", 14, 6, true},          {"reflect", 20, 6, true},
    {"invHeight", 26, 6, true},      {"vector", 32, 3, true},
    {"veloc", 35, 1, true},          {"direct", 36, 1, true},
    {"vel_profile_shear", 37, 1, true}, {"dir_profile_shear", 38, 1, true},
    {"vel_time_shear", 39, 1, true}, {"dir_time_shear", 40, 1, true},
    {"sigma", 41, 6, true},          {"snr", 47, 6, true},
    {"phisigma", 53, 1, true},       {"diffusion", 54, 1, true},
    {"temperature", 55, 1, true},    {"potrasstemp", 56, 1, true},
    {"availab", 57, 6, true},        {"plausib", 63, 6, true},
    {"iheight", 69, 1, true},        {"ispectra", 70, 6, true},
    {"isnr", 76, 6, true},           {"iradial", 82, 6, true},
    {"ipower", 88, 6, true},         {"ireflect", 94, 6, true},
    {"iInvHeight", 100, 6, false},   {"iplausib", 106, 6, true},
    {"itimeseries", 112, 6, true},   {nullptr, 0, 0, false},
};

// Value names under the service key, ended by a null row; RegValueNameKnown compares the names
// only and never reads a row's number.
const RegValueName RegValueNameTable[] = {
    {"_LastCleaned", 1}, {"AllowTimeSeries", 4}, {"AntennaType", 1}, {"AutoRangeMinHeight", 4},
    {"AutoRangeMaxHeight", 4}, {"DCMeasureTable1", 1}, {"DCMeasureTable2", 1}, {"DirectionPort", 1},
    {"EffRassAntRadius", 1}, {"errMessageProc", 2}, {"FinishDataArgs", 1}, {"FinishDataIf", 4},
    {"FinishDataProc", 2}, {"FinishDataWhen", 1}, {"ForceWatchDog", 4}, {"HeartBeatInterval", 4},
    {"HeatingCtrlChannel", 1}, {"HeatingControl", 1}, {"HeatingDuration", 4}, {"HeatingSwitchTemp", 1},
    {"HeatingOffVoltage", 1}, {"LoggingHeader1", 1}, {"LoggingHeader2", 1}, {"LowPowerMode", 4},
    {"MaxCaseTemperature", 1}, {"MaxInclinedRatio", 1}, {"MaxXmitFreq", 4}, {"messagePort", 2},
    {"MinXmitFreq", 4}, {"MinXTLVariance", 1}, {"MinXTLLevel", 1}, {"MaxXTLLevel", 1},
    {"MinVerticalRatio", 1}, {"NewEvalDownSteps", 4}, {"NewEvalPastSteps", 4}, {"NewEvalUpSteps", 4},
    {"NmbCounterIn", 4}, {"NmbDigitalIn", 4}, {"NmbTempSensors", 4}, {"NmbVoltages", 4},
    {"NoiseReducedSpectras", 4}, {"RassXmitFrequency", 1}, {"reportError", 3}, {"RestartFlag", 4},
    {"SupportMessaging", 4}, {"Send2Host", 4}, {"Support2Hosts", 4}, {"sendMessageProc", 2},
    {"SigmaCorrection", 1}, {"SpeakerDistance", 1}, {"TempInterpolList", 1}, {"TimeSeriesPath", 2},
    {"TypeTempSensor", 1}, {"TypeWatchDog", 1}, {"UseNewEvaluation", 4}, {"UseRoot3Attenuation", 4},
    {"VoltageLogPath", 2}, {"VoltageMeasureTable1", 1}, {"VoltageMeasureTable2", 1},
    {"VoltInterpolList", 1}, {"zc_coeff[0]", 3}, {"zc_coeff[1]", 3}, {"zc_coeff[2]", 3},
    {"zc_coeff[3]", 3}, {nullptr, 0},
};

// A linear walk with exact, case-sensitive comparison; a null name or one not listed gives 0.
int RegValueNameKnown(const char* name) {
  if (!name) return 0;
  for (const RegValueName* row = RegValueNameTable; row->name; ++row) {
    if (std::strcmp(row->name, name) == 0) return 1;
  }
  return 0;
}

// An absolute tolerance of 1e-7 that does not scale with the values; the a == b test also matches
// equal infinities, whose difference is NaN and would fail the tolerance.
int MathNearlyEqual(double a, double b) { return (a == b || std::fabs(a - b) <= 1e-7) ? 1 : 0; }

namespace {

constexpr uint32_t kSz = REGISTRY_SZ;
constexpr uint32_t kExpandSz = REGISTRY_EXPAND_SZ;
constexpr double kDegree = 57.29577951308232;  // degrees per radian

// Loads run from the command thread and from the scheduler on the measurement thread (which
// holds SchedulerMutex then). g_load_lock serialises them; nothing done under it may wait
// for SchedulerMutex or an interface mutex, so no lock order can close a cycle.
SettingsEditMutex g_load_lock;
// How deep the calling thread holds g_load_lock (it is recursive).
thread_local int t_edit_depth = 0;

// Formats one number into a value name; a result longer than 95 characters is cut.
std::string Name(const char* format, int a) {
  char text[96];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

std::string Name2(const char* format, int a, int b) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// A present value of the wrong type is not missing, so LoadDword and the text loaders give it the
// default but leave the store unchanged.
bool Missing(const char* key, const char* name) { return KeyValueType(key, name, nullptr) < 0; }

// A REG_DWORD row: a missing value gives the default (written when `write`), a value of
// another type the default without a write.
uint32_t LoadDword(const char* key, const char* name, uint32_t def, bool write) {
  uint32_t v = 0;
  // Only a read that reports 4 counts; any other result, a value of another type included, ends in
  // the default.
  if (KeyReadDword(key, name, &v) == 4) return v;
  if (write && Missing(key, name)) KeyWriteDword(key, name, def);
  return def;
}

// A text row (REG_SZ or REG_EXPAND_SZ; the latter is expanded). A missing value gives the
// default, written with write_type (0 = not written); an unusable one the default alone.
void LoadText(const char* key, const char* name, char* out, size_t size, const char* def,
              uint32_t write_type, bool expand = true) {
  char raw[1024];
  size_t room = size < sizeof raw ? size : sizeof raw;
  int type = KeyReadString(key, name, raw, room);
  // With expand false a REG_EXPAND_SZ is taken as stored, unexpanded, as SettingsLoad does for
  // AveragedDataFile.
  if (type == static_cast<int>(kSz) || (type == static_cast<int>(kExpandSz) && !expand)) {
    size_t len = strnlen(raw, size - 1);  // the read was bounded by size already
    std::memcpy(out, raw, len);
    out[len] = '\0';
    return;
  }
  if (type == static_cast<int>(kExpandSz)) {
    // A failed expansion (ExpandText not 0) falls through to the default without touching the
    // store.
    if (ExpandText(raw, out, size) == 0) return;
  } else if (write_type != 0 && Missing(key, name)) {
    KeyWriteString(key, name, def, write_type);
  }
  std::snprintf(out, size, "%s", def);
}

// A double kept as text ("%lf"); a missing value is written with `format`.
double LoadDoubleText(const char* key, const char* name, double def, const char* format, bool* ok = nullptr) {
  char text[128];
  double v = 0.0;
  if (ok) *ok = false;
  // Any non-zero read result counts, so the text type is not checked here; text that %lf cannot
  // parse gives the default and, being present, stays in the store.
  if (KeyReadString(key, name, text, sizeof text) && std::sscanf(text, "%lf", &v) == 1) {
    if (ok) *ok = true;
    return v;
  }
  // A null format, as for SpeakerDistance and RassXmitFrequency, leaves a missing value unwritten
  // here; ok stays false both for missing and for unparsable text.
  if (format && Missing(key, name)) {
    char out[64];
    std::snprintf(out, sizeof out, format, def);
    KeyWriteString(key, name, out, kSz);
  }
  return def;
}

// Three doubles "%lf,%lf,%lf"; a missing value is written as `def_text`.
void LoadTriple(const char* key, const char* name, double out[3], const char* def_text, const double def[3]) {
  char text[256];
  double v[3];
  // All three numbers must parse, so "1.0, 2.0" gives the defaults; %lf skips the spaces after the
  // commas that the written defaults contain.
  if (KeyReadString(key, name, text, sizeof text) &&
      std::sscanf(text, "%lf,%lf,%lf", &v[0], &v[1], &v[2]) == 3) {
    for (int i = 0; i < 3; ++i) out[i] = v[i];
    return;
  }
  if (Missing(key, name)) KeyWriteString(key, name, def_text, kSz);
  for (int i = 0; i < 3; ++i) out[i] = def[i];
}

// A REG_BINARY of exactly `size` bytes; otherwise the default, written.
void LoadBin(const char* key, const std::string& name, void* var, size_t size, const void* def) {
  // 3 marks a binary read of exactly size bytes. Anything else, a value of the wrong size or type
  // included, is replaced by the default in the store, unlike the text and DWORD loaders, which
  // rewrite only missing values.
  if (KeyReadBinary(key, name.c_str(), var, size) == 3) return;
  std::memcpy(var, def, size);
  KeyWriteBinary(key, name.c_str(), var, size);
}

// The typed wrappers pass the address of their default, so a missing value is stored as the raw
// bytes of that default.
double LoadBinDouble(const char* key, const std::string& name, double def) {
  double v = 0.0;
  LoadBin(key, name, &v, sizeof v, &def);
  return v;
}

void WriteBinDouble(const char* key, const std::string& name, double v) {
  KeyWriteBinary(key, name.c_str(), &v, sizeof v);
}

uint8_t LoadBinByte(const char* key, const std::string& name, uint8_t def) {
  uint8_t v = 0;
  LoadBin(key, name, &v, 1, &def);
  return v;
}

uint32_t LoadBinU32(const char* key, const std::string& name, uint32_t def) {
  uint32_t v = 0;
  LoadBin(key, name, &v, 4, &def);
  return v;
}

int32_t LoadBinI32(const char* key, const std::string& name, int32_t def) {
  int32_t v = 0;
  LoadBin(key, name, &v, 4, &def);
  return v;
}

// Expects lo <= hi: Clamp(7, 1, 4) gives 4 and Clamp(-1, 0, 2) gives 0.
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void ReadStdTz() {
  int32_t zone = StdTzRead();
  // A negative result means no standard zone is stored: the machine's local zone is taken and
  // written, so later starts read it back.
  if (zone < 0) {
    service_settings::std_tz = static_cast<uint32_t>(service_settings::LocalZoneIndex);
    StdTzWrite(service_settings::std_tz);
  } else {
    service_settings::std_tz = static_cast<uint32_t>(zone);
  }
}

// A known name sets kind and factor and leaves the store alone. An unknown text is replaced by the
// type whose coefficient table matches zc_coeff within MathNearlyEqual, and the chosen name is
// written back, so LoadServiceSettings must load zc_coeff first.
void ResolveAntennaType() {
  static const double k150[4] = {1.3970538, -8.0437994, 50.446598, -63.129612};
  static const double k170[4] = {1.3176092, -5.8254647, 30.894926, -28.820009};
  struct Known {
    const char* name;
    int32_t kind;
    double factor;
  };
  static const Known known[] = {
      {"64_PhasedArray", 1, 1.0}, {"24_1.70", 2, 0.7}, {"24_1.50", 3, 0.7}, {"24_Piezo", 4, 0.7}};
  for (const Known& k : known) {
    if (std::strcmp(service_settings::AntennaType, k.name) == 0) {
      service_settings::AntennaKind = k.kind;
      service_settings::AntennaFactor = k.factor;
      return;
    }
  }
  auto equal = [](const double* table) {
    for (int i = 0; i < 4; ++i) {
      if (!MathNearlyEqual(service_settings::zc_coeff[i], table[i])) return false;
    }
    return true;
  };
  // When neither table matches, as with the loader's defaults 1, 0, 0, 0, the result is
  // "64_PhasedArray" (kind 1, factor 1.0); k150 gives "24_1.50" and k170 "24_1.70".
  const Known* pick = &known[0];
  if (equal(k150)) pick = &known[2];
  else if (equal(k170)) pick = &known[1];
  std::snprintf(service_settings::AntennaType, sizeof service_settings::AntennaType, "%s",
                pick->name);
  service_settings::AntennaKind = pick->kind;
  service_settings::AntennaFactor = pick->factor;
  KeyWriteString(kServiceKey, "AntennaType", service_settings::AntennaType, kExpandSz);
}

void ParseFinishDataWhen() {
  // FinishDataTime stays at -3600 unless a mode 3 form sets a time of day in seconds.
  service_settings::FinishDataTime = -3600;
  if (std::strcmp(service_settings::FinishDataWhen, "DoNever") == 0) {
    service_settings::FinishDataMode = 0;
  } else if (std::strcmp(service_settings::FinishDataWhen, "AfterAveraging") == 0) {
    service_settings::FinishDataMode = 1;
  } else if (std::strcmp(service_settings::FinishDataWhen, "EveryHour") == 0) {
    service_settings::FinishDataMode = 2;
  } else if (std::strcmp(service_settings::FinishDataWhen, "OnceOnDay") == 0) {
    service_settings::FinishDataMode = 3;
    service_settings::FinishDataTime = 7200;
  } else {
    // Any other text is read as a time of day of which at least hours and minutes must parse:
    // "13:30" gives mode 3 and 48600 s, "13:30:15" gives 48615 s, and "noon" gives mode 0.
    int h = 0, m = 0, s = 0;
    if (std::sscanf(service_settings::FinishDataWhen, "%02d:%02d:%02d", &h, &m, &s) >= 2) {
      service_settings::FinishDataMode = 3;
      service_settings::FinishDataTime = h * 3600 + m * 60 + s;
    } else {
      service_settings::FinishDataMode = 0;
    }
  }
}

void LoadServiceSettings() {
  const char* key = kServiceKey;
  // AntennaType needs zc_coeff to settle an unknown text, so the coefficients come first.
  for (int i = 0; i < 4; ++i) {
    static const double def[4] = {1.0, 0.0, 0.0, 0.0};
    service_settings::zc_coeff[i] = LoadBinDouble(key, Name("zc_coeff[%d]", i), def[i]);
  }
  LoadText(key, "AntennaType", service_settings::AntennaType, sizeof service_settings::AntennaType,
           "64_PhasedArray", kExpandSz);
  ResolveAntennaType();
  service_settings::a3_factor = LoadBinDouble(key, "a3_factor", 1.0);
  service_settings::FinishDataIf = LoadDword(key, "FinishDataIf", 0, true);

  uint32_t old_when = 0;
  // A REG_DWORD here is the old form: it is deleted first, since the value changes type, and
  // replaced by text; FinishDataIf 1 with an old 0 becomes "AfterAveraging", every other pair
  // "DoNever".
  if (KeyReadDword(key, "FinishDataWhen", &old_when) == 4) {  // old form
    KeyDeleteValue(key, "FinishDataWhen");
    const char* text =
        (service_settings::FinishDataIf == 1 && old_when == 0) ? "AfterAveraging" : "DoNever";
    KeyWriteString(key, "FinishDataWhen", text, kExpandSz);
  }
  LoadText(key, "FinishDataWhen", service_settings::FinishDataWhen,
           sizeof service_settings::FinishDataWhen, "DoNever", kExpandSz);
  ParseFinishDataWhen();
  LoadText(key, "FinishDataProc", service_settings::FinishDataProc,
           sizeof service_settings::FinishDataProc, "", kExpandSz);
  LoadText(key, "FinishDataArgs", service_settings::FinishDataArgs,
           sizeof service_settings::FinishDataArgs, "", kExpandSz);
  service_settings::RestartFlag = LoadDword(key, "RestartFlag", 0, true);
  service_settings::NoiseReducedSpectras = LoadDword(key, "NoiseReducedSpectras", 0, true);
  service_settings::UseRoot3Attenuation = LoadDword(key, "UseRoot3Attenuation", 0, true);

  LoadText(key, "TypeTempSensor", service_settings::TypeTempSensor,
           sizeof service_settings::TypeTempSensor, "LabJackU12", kSz);
  // All later sensor, voltage and digital input settings depend on this flag; any TypeTempSensor
  // other than an exact match of the default takes the fixed values further down.
  service_settings::TempSensorLabJack =
      std::strcmp(service_settings::TypeTempSensor, "LabJackU12") == 0 ? 1 : 0;
  static const double kTemp[3] = {0.0, 24.85, 50.0};
  static const double kVolt[3] = {2.7515, 3.0, 3.2515};
  static const double kTable[3] = {0.0, 5.0, 10.0};
  // Cleared on every load, so only a stored NmbDigitalIn of 11 raises it.
  service_settings::DigitalInFlag = 0;
  if (service_settings::TempSensorLabJack) {
    LoadTriple(key, "TempInterpolList", service_settings::TempInterpolList, "0.0, 24.85, 50.0",
               kTemp);
    LoadTriple(key, "VoltInterpolList", service_settings::VoltInterpolList,
               "2.7515, 3.0000, 3.2515", kVolt);
    service_settings::NmbTempSensors =
        Clamp(static_cast<int32_t>(LoadDword(key, "NmbTempSensors", 2, true)), 1, 4);
    service_settings::NmbVoltages =
        Clamp(static_cast<int32_t>(LoadDword(key, "NmbVoltages", 0, true)), 0, 2);
    // One pair of tables per voltage, named with 1 and 2 and filling rows 0 and 1.
    for (int i = 1; i <= service_settings::NmbVoltages; ++i) {
      LoadTriple(key, Name("VoltageMeasureTable%d", i).c_str(),
                 service_settings::VoltageMeasureTable[i - 1], "0.0, 5.0000, 10.0", kTable);
      LoadTriple(key, Name("DCMeasureTable%d", i).c_str(), service_settings::DCMeasureTable[i - 1],
                 "0.0, 5.0000, 10.0", kTable);
    }
    int32_t digital = static_cast<int32_t>(LoadDword(key, "NmbDigitalIn", 0, true));
    // 11 is taken as one digital input with DigitalInFlag raised; any other value is clamped to
    // 0..3.
    if (digital == 11) {
      service_settings::DigitalInFlag = 1;
      digital = 1;
    }
    service_settings::NmbDigitalIn = Clamp(digital, 0, 3);
    service_settings::NmbCounterIn =
        Clamp(static_cast<int32_t>(LoadDword(key, "NmbCounterIn", 0, true)), 0, 1);
    // The log path and headers are read only when voltages or digital inputs exist; otherwise they
    // keep what they held before this load.
    if (service_settings::NmbVoltages > 0 || service_settings::NmbDigitalIn > 0) {
      LoadText(key, "VoltageLogPath", service_settings::VoltageLogPath,
               sizeof service_settings::VoltageLogPath, "", kExpandSz);
      LoadText(key, "LoggingHeader1", service_settings::LoggingHeader1,
               sizeof service_settings::LoggingHeader1, "", kSz);
      LoadText(key, "LoggingHeader2", service_settings::LoggingHeader2,
               sizeof service_settings::LoggingHeader2, "", kSz);
    }
    if (station_hooks.heatingLoadSettings) station_hooks.heatingLoadSettings(0);
  } else {
    // With another sensor type these values are neither read from nor written to the store: the
    // built-in tables and two sensors are used, with no voltages, digital or counter inputs, and
    // the heating hook is not called.
    std::memcpy(service_settings::TempInterpolList, kTemp, sizeof kTemp);
    std::memcpy(service_settings::VoltInterpolList, kVolt, sizeof kVolt);
    service_settings::NmbTempSensors = 2;
    service_settings::NmbVoltages = 0;
    service_settings::NmbDigitalIn = 0;
    service_settings::NmbCounterIn = 0;
  }

  double distance = LoadDoubleText(key, "SpeakerDistance", 0.13, nullptr);
  // Only 0.115, 0.13 and 0.135 are accepted; any other stored value, e.g. 0.12, gives 0.13 in
  // memory while the store keeps its text, and a missing value is not written.
  service_settings::SpeakerDistance =
      (MathNearlyEqual(distance, 0.115) || MathNearlyEqual(distance, 0.13) ||
       MathNearlyEqual(distance, 0.135))
          ? distance
          : 0.13;

  bool ok = false;
  double rass = LoadDoubleText(key, "RassXmitFrequency", 1.29e9, nullptr, &ok);
  // ok is false for a missing or unparsable value, so both, like a value outside 4.74e8..1.4e9,
  // are replaced in memory and in the store by 1.29e9.
  if (!ok || rass < 4.74e8 || rass > 1.4e9) {
    rass = 1.29e9;
    KeyWriteString(key, "RassXmitFrequency", "1.29e9", kSz);
  }
  service_settings::RassXmitFrequency = rass;

  double radius = LoadDoubleText(key, "EffRassAntRadius", 0.8, "%lf", &ok);
  // Here LoadDoubleText writes a missing value itself and ok is true only for a parsed stored one,
  // so only that is range-checked; unparsable text gives 0.8 without a write.
  if (ok && (radius < 0.1 || radius > 5.0)) {
    radius = 0.8;
    KeyWriteString(key, "EffRassAntRadius", "0.800000", kSz);
  }
  service_settings::EffRassAntRadius = radius;

  service_settings::MinXmitFreq = LoadDword(key, "MinXmitFreq", 1300, true);
  service_settings::MaxXmitFreq = LoadDword(key, "MaxXmitFreq", 2500, true);
  // Held to 1300..2500 in memory only, then the maximum is raised to the minimum if below it: a
  // stored minimum 2000 and maximum 1500 give 2000 and 2000.
  if (service_settings::MinXmitFreq < 1300.0) service_settings::MinXmitFreq = 1300.0;
  if (service_settings::MaxXmitFreq > 2500.0) service_settings::MaxXmitFreq = 2500.0;
  if (service_settings::MaxXmitFreq < service_settings::MinXmitFreq)
    service_settings::MaxXmitFreq = service_settings::MinXmitFreq;

  LoadText(key, "DirectionPort", service_settings::DirectionPort,
           sizeof service_settings::DirectionPort, "LabJackU12", 0);
  service_settings::RelaysByLabJack =
      std::strcmp(service_settings::DirectionPort, "LabJackU12") == 0 ? 1 : 0;
  LoadText(key, "TypeWatchDog", service_settings::TypeWatchDog,
           sizeof service_settings::TypeWatchDog, "NoneWatchDog", kSz);
  // Cleared in memory and in the store on every load, whatever was stored.
  service_settings::ForceWatchDog = 0;
  KeyWriteDword(key, "ForceWatchDog", 0);
  service_settings::LowPowerMode = LoadDword(key, "LowPowerMode", 0, true) ? 1 : 0;
  service_settings::UseNewEvaluation = LoadDword(key, "UseNewEvaluation", 1, true) ? 1 : 0;
  service_settings::NewEvalPastSteps = LoadDword(key, "NewEvalPastSteps", 2, true);
  service_settings::NewEvalDownSteps = LoadDword(key, "NewEvalDownSteps", 2, true);
  service_settings::NewEvalUpSteps = LoadDword(key, "NewEvalUpSteps", 2, true);

  // These three are read without writing defaults, each later one only when the one before is on,
  // so Support2Hosts stays 0 without Send2Host.
  service_settings::SupportMessaging = LoadDword(key, "SupportMessaging", 0, false) ? 1 : 0;
  service_settings::Send2Host = 0;
  service_settings::Support2Hosts = 0;
  if (service_settings::SupportMessaging) {
    service_settings::Send2Host = LoadDword(key, "Send2Host", 0, false) ? 1 : 0;
    if (service_settings::Send2Host)
      service_settings::Support2Hosts = LoadDword(key, "Support2Hosts", 0, false) ? 1 : 0;
  }
  // The heartbeat and the helper paths are read whatever the switch says: messaging can be
  // turned on while the service runs, and must then use the store's helpers, not the
  // built-in defaults. A missing path is written back only while messaging is on.
  service_settings::HeartBeatInterval = LoadDword(key, "HeartBeatInterval", 10, false);
  LoadText(key, "errMessageProc", service_settings::errMessageProc,
           sizeof service_settings::errMessageProc, "C:\\Zarix Software\\VANDOR\\Faultra.exe",
           service_settings::SupportMessaging ? kExpandSz : 0);
  // sendMessageProc has an empty default and is never written back.
  LoadText(key, "sendMessageProc", service_settings::sendMessageProc,
           sizeof service_settings::sendMessageProc, "", 0);
  service_settings::AllowTimeSeries = LoadDword(key, "AllowTimeSeries", 0, false) ? 1 : 0;
  // Without AllowTimeSeries the path is not read and keeps its earlier content.
  if (service_settings::AllowTimeSeries) {
    LoadText(key, "TimeSeriesPath", service_settings::TimeSeriesPath,
             sizeof service_settings::TimeSeriesPath, "D:\\TimeSeries", kExpandSz);
  }
  // The format only shapes the written default of a missing value, e.g. 0.05 as "0.05" and -6.0 as
  // "-6.0".
  service_settings::MinXTLVariance = LoadDoubleText(key, "MinXTLVariance", 0.05, "%4.2lf");
  service_settings::MinXTLLevel = LoadDoubleText(key, "MinXTLLevel", -6.0, "%.1lf");
  service_settings::MaxXTLLevel = LoadDoubleText(key, "MaxXTLLevel", -0.01, "%5.2lf");
  service_settings::MinVerticalRatio = LoadDoubleText(key, "MinVerticalRatio", 20.0, "%4.1lf");
  service_settings::MaxInclinedRatio = LoadDoubleText(key, "MaxInclinedRatio", 50.0, "%4.1lf");
  service_settings::MaxCaseTemperature = LoadDoubleText(key, "MaxCaseTemperature", 50.0, "%4.1lf");
  service_settings::AutoRangeMinHeight = LoadDword(key, "AutoRangeMinHeight", 100, true);
  service_settings::AutoRangeMaxHeight = LoadDword(key, "AutoRangeMaxHeight", 500, true);
  service_settings::SigmaCorrection = LoadDoubleText(key, "SigmaCorrection", 0.4, "%5.3lf");
}

// The text form is converted once into a stored DWORD count: a factor outside 1.0..2.5 or
// unparsable becomes 1.0, and the count is ((f - 0.5) * step - min_height) / 340 * 44100, cut to
// an integer, or 0 when negative. With step 20, min_height 30 and f 2.5 that is 10 / 340 * 44100,
// so 1297; with f 1.0 it is negative, so 0. It reads the set's step and min_height, so
// SettingsLoad calls it after LoadParameterSet.
void LoadFactorMinHeight() {
  const char* key = kServiceKey;
  char text[128];
  int type = KeyReadString(key, "FactorMinHeight", text, sizeof text);
  if (type == static_cast<int>(kSz) || type == static_cast<int>(kExpandSz)) {
    double f = 0.0;
    if (std::sscanf(text, "%lf", &f) != 1 || f < 1.0 || f > 2.5) f = 1.0;
    double samples =
        ((f - 0.5) * parameter_set::step - parameter_set::min_height) / 340.0 * 44100.0;
    service_settings::FactorMinHeight = samples < 0.0 ? 0 : static_cast<uint32_t>(samples);
    // Deleted before the write because the value changes type from text to DWORD.
    KeyDeleteValue(key, "FactorMinHeight");
    KeyWriteDword(key, "FactorMinHeight", service_settings::FactorMinHeight);
    return;
  }
  service_settings::FactorMinHeight = LoadDword(key, "FactorMinHeight", 0, true);
}

// at_start: the load at start-up (no set named), which starts in service mode.
void LoadParameterSet(bool at_start) {
  // Every value comes from slot 0, which SettingsLoad has filled with the named set; LowPowerMode,
  // AntennaKind, the transmit limits and AllowTimeSeries must already be loaded, since they decide
  // defaults and limits below.
  const char* key = kSlot0Key;
  char prompt_def[32] = "KVT.3100 > ";
  LoadBin(key, "promptstring", parameter_set::promptstring, sizeof parameter_set::promptstring,
          prompt_def);
  // LoadBin moves exactly the buffer's bytes, so a stored value without a terminator is cut here
  // to 31 characters, and the label below to 3.
  parameter_set::promptstring[31] = '\0';
  char label_def[4] = "SDR";
  LoadBin(key, "systemlabel", parameter_set::systemlabel, sizeof parameter_set::systemlabel,
          label_def);
  parameter_set::systemlabel[3] = '\0';
  parameter_set::min_height = LoadBinDouble(key, "min_height", 30.0);
  parameter_set::step = LoadBinDouble(key, "step", 20.0);
  // Low-power mode caps step at 30 and, below, raises noise to at least 270, writing the corrected
  // values back.
  if (service_settings::LowPowerMode && parameter_set::step > 30.0) {
    parameter_set::step = 30.0;
    WriteBinDouble(key, "step", parameter_set::step);
  }
  parameter_set::max_height = LoadBinDouble(key, "max_height", 210.0);
  parameter_set::fecho = LoadBinDouble(key, "fecho", 0.0);
  parameter_set::noise = LoadBinDouble(key, "noise", 270.0);
  if (service_settings::LowPowerMode && parameter_set::noise < 270.0) {
    parameter_set::noise = 270.0;
    WriteBinDouble(key, "noise", parameter_set::noise);
  }
  parameter_set::ave_time = LoadBinU32(key, "ave_time", 600);
  parameter_set::sync_mode = LoadBinByte(key, "sync", 7);
  parameter_set::azimuthOffset = LoadBinByte(key, "azimuthOffset", 0);

  // The default for a missing frequency in row 0: 1700 in low-power mode, 3000 for antenna kind 4
  // ("24_Piezo"), otherwise 1502.
  double row0_default = service_settings::LowPowerMode       ? 1700.0
                        : service_settings::AntennaKind == 4 ? 3000.0
                                                             : 1502.0;
  // Volume and automatic volume are loaded for every antenna; from kParamRass on, the loop stops
  // after them, and that antenna's range, autorange and zenith are fixed after the loop.
  for (int n = 0; n < kParamAntennas; ++n) {
    // Cleared here; AntennaFlagsUpdate sets active from the output flags at the end of the load.
    parameter_set::sdr_prmtr[n].active = 0;
    parameter_set::sdr_prmtr[n].vol = LoadBinU32(key, Name("sdr_prmtr[%d].vol", n), 4095);
    parameter_set::mng_flags[n].autovol = LoadBinByte(key, Name("mng_flags[%d].autovol", n), 1);
    if (n >= kParamRass) break;
    parameter_set::sdr_prmtr[n].range = LoadBinByte(key, Name("sdr_prmtr[%d].range", n), 0);
    parameter_set::mng_flags[n].autorange =
        LoadBinByte(key, Name("mng_flags[%d].autorange", n), n == 2 ? 0 : 1);
    std::string az = Name("azimuth[%d]", n);
    // Antenna 2 always has azimuth 0, written back on every load; the others default to 0, 90, 180
    // and 270 degrees for antennas 0, 1, 3 and 4.
    if (n == 2) {
      parameter_set::azimuth[2] = 0.0;
      WriteBinDouble(key, az, 0.0);
    } else {
      parameter_set::azimuth[n] = LoadBinDouble(key, az, n < 2 ? n * 90.0 : (n - 1) * 90.0);
    }
    // The defaults 0, 1, 2 make the first three antennas the 3D basis.
    if (n < 3)
      parameter_set::basis_3d[n] =
          LoadBinByte(key, Name("basis_3d[%d]", n), static_cast<uint8_t>(n));
    double zenith_def = n == 2 ? 0.0 : 20.0;
    for (int f = 0; f < kParamFreqRows; ++f) {
      std::string zname = Name2("zenith[%d][%d]", f, n);
      std::string xname = Name2("xmit_freq[%d][%d]", f, n);
      parameter_set::zenith[f][n] = LoadBinDouble(key, zname, zenith_def);
      double x = 0.0;
      // A missing frequency takes row0_default in row 0 and 0 in the other rows and is written
      // back; a stored value of the wrong size counts as missing.
      bool stored = KeyReadBinary(key, xname.c_str(), &x, sizeof x) == 3;
      if (!stored) {
        x = f == 0 ? row0_default : 0.0;
        WriteBinDouble(key, xname, x);
      }
      // Only stored values are held to the limits: the first load keeps the kind's default.
      if (stored && x > 0.0 &&
          (x < service_settings::MinXmitFreq || x > service_settings::MaxXmitFreq)) {
        // With limits 1300..2500, a stored 1200 becomes 1300 and 2600 becomes 2500, both written
        // back; 0 is kept.
        x = x < service_settings::MinXmitFreq ? service_settings::MinXmitFreq
                                              : service_settings::MaxXmitFreq;
        WriteBinDouble(key, xname, x);
      }
      // Low-power mode keeps a single frequency row: row 0 is raised to at least 1700, and every
      // other row is cleared to frequency 0 with its default zenith, all written back.
      if (service_settings::LowPowerMode) {
        if (f == 0 && x < 1700.0) {
          x = 1700.0;
          WriteBinDouble(key, xname, x);
        } else if (f > 0) {
          parameter_set::zenith[f][n] = zenith_def;
          WriteBinDouble(key, zname, zenith_def);
          x = 0.0;
          WriteBinDouble(key, xname, x);
        }
      }
      parameter_set::xmit_freq[f][n] = x;
    }
  }
  // The azimuths in use need the loaded azimuths and the offset, and the geometry needs those and
  // the frequencies, so these calls follow the loop.
  AzimuthOffsetApply(parameter_set::azimuthOffset);
  // The kParamRass antenna is fixed whatever was stored: range 3, no automatic range and zenith 0
  // in every row.
  parameter_set::sdr_prmtr[kParamRass].range = 3;
  parameter_set::mng_flags[kParamRass].autorange = 0;
  for (int f = 0; f < kParamFreqRows; ++f) parameter_set::zenith[f][kParamRass] = 0.0;
  AntennaGeometryUpdate();

  parameter_set::rass_distance = LoadBinDouble(key, "rass_distance", 6.0);
  // Cleared first, so fields not stored (iInvHeight) and time-series words skipped below read 0.
  std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
  uint32_t* words = OutputFlagWords(parameter_set::oflags);
  for (const OutputFlagField* field = OutputFlagFields; field->name; ++field) {
    if (!field->stored) continue;
    bool series = std::strcmp(field->name, "itimeseries") == 0;
    for (int i = 0; i < field->count; ++i) {
      std::string name = field->count == 1 ? std::string("oflags.") + field->name
                                           : Name((std::string("oflags.") + field->name + "[%d]").c_str(), i);
      uint32_t& word = words[field->first + i];
      // Time-series words are 0 without AllowTimeSeries; otherwise only the bit of value 4 may
      // stay, so a stored 6 becomes 4 and is written back.
      if (series) {
        if (!service_settings::AllowTimeSeries) {
          word = 0;
          continue;
        }
        word = LoadBinU32(key, name, 0);
        if (word & ~4u) {
          word &= 4u;
          KeyWriteBinary(key, name.c_str(), &word, 4);
        }
      } else {
        word = LoadBinU32(key, name, 0);
      }
    }
  }
  parameter_set::dc_method = LoadBinByte(key, "dc_method", 4);
  uint8_t stop = 0;
  // A stored byte is taken as is; a missing one sets 0 and writes it, replacing the 1 that
  // SettingsLoad holds during the load.
  if (KeyReadBinary(key, "ave_stop", &stop, 1) == 3) {
    parameter_set::ave_stop = stop;
  } else {
    AveStopSet(0);
  }
  // A missing byte defaults to 1 only at the start-up load, and to 0 when a named set is loaded.
  parameter_set::service = LoadBinByte(key, "service", at_start ? 1 : 0);
  parameter_set::clustAbsSig = LoadBinI32(key, "clustAbsSig", 10);
  parameter_set::clustRelSig = LoadBinI32(key, "clustRelSig", 25);
  parameter_set::clustSNLevel = LoadBinI32(key, "clustSNLevel", -10);
  parameter_set::clustPowLevel = LoadBinI32(key, "clustPowLevel", 35);
  parameter_set::clustIntRatio = LoadBinI32(key, "clustIntRatio", 6);
  parameter_set::clustFaulted = LoadBinByte(key, "clustFaulted", 0);
  parameter_set::clustNoise = LoadBinByte(key, "clustNoise", 0);
  parameter_set::clustFEThreshold = LoadBinI32(key, "clustFEThreshold", 80);
}

}  // namespace

// Fills the first count protocol records with names, time zones and ports. Ports come from the
// service key, else the old binary form in slot 0, else 55000 + n; each is written back, and equal
// ports are moved apart at the end. count is capped at kProtocolCount.
void ProtocolPortsLoad(int count) {
  static const char* const kNames[kProtocolCount] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6"};
  if (count > kProtocolCount) count = kProtocolCount;
  uint32_t ports[kProtocolCount] = {};
  for (int n = 0; n < count; ++n) {
    ProtocolRecord& rec = protocols[n];
    // n4/n5 and n6 that the operator switched off (Send2Host or Support2Hosts stored as 0)
    // stay off at the next start; without a stored switch they are named as always.
    // n6 belongs to the sending to hosts as well: without Send2Host it is off whatever
    // Support2Hosts says.
    auto stored_off = [](const char* value) {
      uint32_t on = 1;
      return KeyReadDword(kServiceKey, value, &on) == 4 && on == 0;
    };
    const bool switched_off = n >= 4 && (stored_off("Send2Host") || (n == 6 && stored_off("Support2Hosts")));
    if (switched_off) {
      rec.name = nullptr;
      rec.kind = nullptr;
    } else if (n >= 3 && !rec.name) {
      rec.name = kNames[n];
      rec.kind = &kProtocolKindNone;
      rec.port = static_cast<uint16_t>(55000 + n);
      rec.tz = static_cast<int32_t>(service_settings::std_tz);
    }
    // Only n0..n2 keep an hset in the slot.
    if (n <= 2) SlotHsetLoad(0, n);

    // A zone stored in slot 0 wins; otherwise n0 gets the machine's local zone and the others the
    // standard zone.
    int32_t zone = SlotTzRead(0, n);
    if (zone >= 0) {
      rec.tz = zone;
    } else {
      int32_t wanted = n == 0 ? service_settings::LocalZoneIndex
                              : static_cast<int32_t>(service_settings::std_tz);
      rec.tz = wanted;
      if (n <= 2) SlotTzWrite(0, n, static_cast<uint32_t>(wanted));  // the slot keeps n0..n2 only
    }

    std::string name = Name("protocols[%d].port", n);
    uint32_t port = 0;
    uint16_t old_port = 0;
    const bool stored = KeyReadDword(kServiceKey, name.c_str(), &port) == 4;
    // 0 and anything above 65535 fall back like a missing value: a stored 70000 for n2 becomes
    // slot 0's old port, or 55002, and because a value was stored the replacement goes to
    // StoredValueReplaced.
    if (!stored || port == 0 || port > 65535) {
      const uint32_t bad = port;
      if (KeyReadBinary(kSlot0Key, name.c_str(), &old_port, 2) == 3 && old_port != 0) {
        port = old_port;
      } else {
        port = 55000 + static_cast<uint32_t>(n);
      }
      // A stored port no socket can have is outside input gone wrong: say what replaced it.
      if (stored) StoredValueReplaced(name.c_str(), std::to_string(bad).c_str(), std::to_string(port).c_str());
    }
    ports[n] = port;
    KeyWriteDword(kServiceKey, name.c_str(), port);
  }
  // Equal ports: the later interface moves above the highest port (or below the lowest).
  if (count > 0) {
    uint32_t low = ports[0], high = ports[0];
    for (int n = 1; n < count; ++n) {
      if (ports[n] < low) low = ports[n];
      if (ports[n] > high) high = ports[n];
    }
    for (int i = 0; i < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (ports[i] != ports[j]) continue;
        // A later duplicate gets one above the highest port, or one below the lowest once the
        // highest is 65535, and is written back: {55000, 55001, 55000} becomes {55000, 55001,
        // 55002}.
        ports[j] = high < 65535 ? ++high : --low;
        KeyWriteDword(kServiceKey, Name("protocols[%d].port", j).c_str(), ports[j]);
      }
    }
  }
  for (int n = 0; n < count; ++n) protocols[n].port = static_cast<uint16_t>(ports[n]);
  // The record after the last interface ends the table with a null name.
  protocols[kProtocolCount].name = nullptr;
}

namespace {
// The zenith angles as last written to the store (under g_load_lock); unknown before the first
// and after every load: a load writes slot 0 itself (the defaults of missing values, a named
// set copied in), so the store may hold anything then.
double g_zenith_stored[kParamFreqRows][5];
bool g_zenith_stored_known = false;
}  // namespace

// Returns 1 before any value is read when the name is not found as a set; otherwise loads slot 0
// and returns 0. The order below matters: the service settings decide limits and defaults of the
// parameter set, the set's heights feed LoadFactorMinHeight, and SettingsPublish comes last so the
// snapshot holds the whole load.
int SettingsLoad(const char* name) {
  std::lock_guard<SettingsEditMutex> hold(g_load_lock);
  g_zenith_stored_known = false;
  int from_slot = 0;
  if (name) {
    from_slot = SlotFindByName(name);
    if (from_slot == 0) return 1;
    // From here on every read uses slot 0, which now holds the named set.
    SlotCopy(0, from_slot);
    // The same code goes to the launched error report and to an information event.
    LaunchErrorReport(__FILE__, __LINE__, 0x6000271E);
    ShellReportEvent(4, 0x6000271E, nullptr);
  }
  // Several thousand values are read below: one read transaction for them all, not one
  // each (defaults written for missing values still commit at once). It starts after the
  // helper program above, which the other threads need not wait for.
  zx::registry::ReadTransaction batch;
  // Held at 1 during the load; LoadParameterSet then sets the stored value or 0.
  parameter_set::ave_stop = 1;
  // The standard zone comes first, since the port and zone defaults of ProtocolPortsLoad use it.
  ReadStdTz();

  LoadServiceSettings();
  // The messaging settings decide which of n4..n6 the ports listing shows; the interface
  // records keep their names (n3 included), so no walk over the table ends early.
  LoadText(kDataRepeaterKey, "AveragedDataFile", service_settings::AveragedDataFile,
           sizeof service_settings::AveragedDataFile, "D:\\ActData\\Data", 0, false);

  // parent records which slot the current contents of slot 0 were copied from.
  if (name) KeyWriteDword(kSlot0Key, "parent", static_cast<uint32_t>(from_slot));
  parameter_set::prmtr_changed = 1;
  LoadParameterSet(name == nullptr);
  // After the load the rows are sorted by descending antenna-0 frequency.
  XmitFreqSortRows();

  LoadFactorMinHeight();
  ProtocolPortsLoad(kProtocolCount);
  StoredValuesCheck();  // what the store held, held to the commands' ranges
  parameter_set::SyncRequests = static_cast<uint8_t>(parameter_set::sync_mode & 3u);
  parameter_set::SchedulerRebuildFlag =
      1;  // an atomic flag: no need to wait for SchedulerMutex here
  // Needs the loaded output flags, ave_time, basis and zenith angles, so it runs after all of
  // them.
  AntennaFlagsUpdate();
  // Commands write into slot 0 under the process key. Every other switch in this service is
  // made per thread, so the key is set once and never moved (no window without a key).
  const char* current = RegistryGetBaseKey();
  if (!current || strcasecmp(current, kSlot0Key) != 0) {
    RegistryClearBaseKey();
    RegistrySetBaseKey(kSlot0Key);
  }
  SettingsPublish();
  return 0;
}

// Runs once at start: creates the keys, brings every existing slot to the current layout, then
// loads slot 0. All of it, the load included, shares one write transaction committed at the end.
void SettingsInit() {
  std::lock_guard<SettingsEditMutex> hold(g_load_lock);
  g_zenith_stored_known = false;
  zx::registry::ReadTransaction batch;  // as in SettingsLoad
  // Needed before ReadStdTz, which falls back on it.
  service_settings::LocalZoneIndex = TimeZoneLocalIndex();
  // A freshly installed service has an empty Parameters key; slot 0 must exist for the loader.
  KeyCreate(kServiceKey);
  KeyCreate(kSlot0Key);
  ReadStdTz();

  // The start's clean-up deletes and rewrites in one transaction, not hundreds.
  {
  zx::registry::WriteTransaction cleanup;
  // The clean-up changes values, never which slots exist: the slots are looked up once, not
  // once per step (a dozen passes over 256 keys were most of a start's processor time, which
  // a loaded machine turns into seconds before the service reports any state).
  std::vector<int> slots;
  for (int s = 0; s < kParamSlots; ++s) {
    if (SlotExists(s)) slots.push_back(s);
  }
  // Each slot loses its standard-zone value, and n0's zone is set to the standard zone where it
  // differs.
  for (int s : slots) {
    SlotStdTzDelete(s);
    if (SlotTzRead(s, 0) != static_cast<int32_t>(service_settings::std_tz))
      SlotTzWrite(s, 0, service_settings::std_tz);
  }
  // n1 and n2 copy slot 0's zone, or the standard zone, into every slot that has none.
  for (int n = 1; n <= 2; ++n) {
    int32_t zone = SlotTzRead(0, n);
    if (zone < 0) zone = static_cast<int32_t>(service_settings::std_tz);
    for (int s : slots) {
      char key[128];
      SlotKeyName(s, key, sizeof key);
      if (Missing(key, Name("protocols[%d].tz", n).c_str())) SlotTzWrite(s, n, static_cast<uint32_t>(zone));
    }
  }
  // A missing level selection defaults to every level of the stored heights, so the set's own
  // min_height, step and max_height must be in force before it is made, not the built-ins.
  // Only a combination the commands could have made: one out of range is replaced (with its
  // event) when the set loads, so the selection follows the built-in heights then.
  {
    double stored[4] = {parameter_set::min_height, parameter_set::step, parameter_set::max_height,
                        parameter_set::noise};
    const char* names[4] = {"min_height", "step", "max_height", "noise"};
    for (int i = 0; i < 4; ++i) {
      double v = 0.0;
      if (KeyReadBinary(kSlot0Key, names[i], &v, sizeof v) == 3) stored[i] = v;
    }
    if (!StoredHeightsValid(stored[0], stored[1], stored[2], stored[3])) {
      for (int i = 0; i < 4; ++i) stored[i] = kBuiltInHeights[i];  // as the check at load takes them
    }
    parameter_set::min_height = stored[0];
    parameter_set::step = stored[1];
    parameter_set::max_height = stored[2];
    parameter_set::noise = stored[3];
  }
  for (int n = 0; n <= 2; ++n) {
    // For n0..n2 with an hset in slot 0, protocols[n].hset is written to each other slot that
    // lacks one.
    if (SlotHsetLoad(0, n) != 1) continue;
    std::string name = Name("protocols[%d].hset", n);
    for (int s : slots) {
      if (s == 0) continue;
      char key[128];
      SlotKeyName(s, key, sizeof key);
      if (Missing(key, name.c_str())) SlotHsetWrite(s, n, protocols[n].hset);
    }
  }
  // Per interface, the per-slot ports are removed, as are the hset and zone values of n3 and
  // above.
  for (int n = 0; n < kProtocolCount; ++n) {
    // A port kept only in the old form in slot 0 moves to the service key before the slots
    // are cleaned, so the configured port survives.
    std::string name = Name("protocols[%d].port", n);
    uint32_t port = 0;
    uint16_t old_port = 0;
    if (KeyReadDword(kServiceKey, name.c_str(), &port) != 4 &&
        KeyReadBinary(kSlot0Key, name.c_str(), &old_port, 2) == 3 && old_port != 0) {
      KeyWriteDword(kServiceKey, name.c_str(), old_port);
    }
    SlotHsetDelete(-1, n);
    SlotTzDelete(-1, n);
    for (int s : slots) {
      SlotPortDelete(s, n);
      if (n > 2) {
        SlotHsetDelete(s, n);
        SlotTzDelete(s, n);
      }
    }
  }
  for (int s : slots) SlotStdTzDelete(s);
  CleanServiceKey();
  for (int s : slots) CleanSlot(s);
  // The load writes the default of every value a fresh store lacks (some 300): inside this
  // transaction they are one commit, not one each.
  SettingsLoad(nullptr);
  cleanup.Commit();
  }
}

// Offset 0..3 picks a relay map row; a larger stored offset is reset to 0 and written. Only
// azimuth[0] is read: antenna 0's azimuth in use is the mapped antenna's base direction plus
// azimuth[0], and 1, 3 and 4 follow at 90, 180 and 270 degrees, reduced to 0..360. With offset 1
// and azimuth[0] 10 the map gives r = 1, so 100, 190, 280 and 10 (370 reduced); antennas 2 and 5
// stay 0.
void AzimuthOffsetApply(uint8_t offset) {
  static const uint32_t kMaps[4][kParamAntennas] = {
      {0, 1, 2, 3, 4, 5}, {1, 3, 2, 4, 0, 5}, {3, 4, 2, 0, 1, 5}, {4, 0, 2, 1, 3, 5}};
  if (offset > 3) {
    offset = 0;
    parameter_set::azimuthOffset = 0;
    KeyWriteBinary(kSlot0Key, "azimuthOffset", &parameter_set::azimuthOffset, 1);
  }
  std::memcpy(derived_tables::RelayMap, kMaps[offset], sizeof derived_tables::RelayMap);
  uint32_t r = derived_tables::RelayMap[0];
  auto reduce = [](double a) {
    // One step, whatever the value: a stored huge or infinite azimuth must not spin here.
    if (!std::isfinite(a)) return 0.0;
    a = std::fmod(a, 360.0);
    return a < 0.0 ? a + 360.0 : a;
  };
  derived_tables::AzimuthInUse[0] = reduce((r < 2 ? r : r - 1) * 90.0 + parameter_set::azimuth[0]);
  derived_tables::AzimuthInUse[1] = reduce(90.0 + derived_tables::AzimuthInUse[0]);
  derived_tables::AzimuthInUse[3] = reduce(180.0 + derived_tables::AzimuthInUse[0]);
  derived_tables::AzimuthInUse[4] = reduce(270.0 + derived_tables::AzimuthInUse[0]);
  derived_tables::AzimuthInUse[2] = 0.0;
  derived_tables::AzimuthInUse[5] = 0.0;
  parameter_set::azimuth[2] = 0.0;
  parameter_set::azimuth[5] = 0.0;
}

// Per frequency row, antennas 0, 1, 3 and 4 get a zenith from the wavelength L = SoundSpeed /
// frequency as asin(L / 4 / SpeakerDistance / poly), poly being the zc_coeff cubic in L held at
// least 0.1; antenna 2 and antennas without a frequency get 0, and a MISSING_VALUE from MathAsin
// stays MISSING_VALUE. Each row then builds a unit vector per antenna and inverts the basis matrix
// for the U, V and W coefficients.
void AntennaGeometryUpdate(StationSettings& s) {
  for (int f = 0; f < kParamFreqRows; ++f) {
    for (int a = 0; a < 5; ++a) {
      double z = 0.0;
      if (a != 2 && s.set.xmit_freq[f][a] > 0.0) {
        double L = s.service.SoundSpeed / s.set.xmit_freq[f][a];
        double Lp = L < 0.1 ? 0.1 : L;
        double poly = s.service.zc_coeff[0] + s.service.zc_coeff[1] * Lp +
                      s.service.zc_coeff[2] * Lp * Lp +
                      s.service.zc_coeff[3] * Lp * Lp * Lp;
        // With SoundSpeed 343, frequency 1502, SpeakerDistance 0.13 and coefficients 1, 0, 0, 0: L
        // is 0.2284, the sine is 0.439 and the zenith about 26 degrees.
        double angle = MathAsin((L * 0.25 / s.service.SpeakerDistance) / poly);
        z = angle == MISSING_VALUE ? MISSING_VALUE : angle * kDegree;
      }
      s.set.zenith[f][a] = z;
    }
    double e[5][3];
    // The coefficients are cleared first, so antennas outside the basis end with 0.
    for (int a = 0; a < 5; ++a) {
      double A = s.tables.AzimuthInUse[a] / kDegree,
             Z = s.set.zenith[f][a] / kDegree;
      s.tables.SinAzimuth[a] = std::sin(A);
      s.tables.CosAzimuth[a] = std::cos(A);
      s.tables.SinZenith[f][a] = std::sin(Z);
      s.tables.CosZenith[f][a] = std::cos(Z);
      e[a][0] = s.tables.SinZenith[f][a] * s.tables.SinAzimuth[a];
      e[a][1] = s.tables.SinZenith[f][a] * s.tables.CosAzimuth[a];
      e[a][2] = s.tables.CosZenith[f][a];
      s.tables.CoefU[f][a] = s.tables.CoefV[f][a] = s.tables.CoefW[f][a] = 0.0;
    }
    int b[3];
    // A basis index of 5 or more is taken as antenna 0.
    for (int i = 0; i < 3; ++i)
      b[i] = s.set.basis_3d[i] < 5 ? s.set.basis_3d[i] : 0;
    const double* m0 = e[b[0]];
    const double* m1 = e[b[1]];
    const double* m2 = e[b[2]];
    // Cofactors of the matrix with rows e_b0, e_b1, e_b2.
    double c00 = m1[1] * m2[2] - m1[2] * m2[1], c01 = m1[2] * m2[0] - m1[0] * m2[2], c02 = m1[0] * m2[1] - m1[1] * m2[0];
    double c10 = m0[2] * m2[1] - m0[1] * m2[2], c11 = m0[0] * m2[2] - m0[2] * m2[0], c12 = m0[1] * m2[0] - m0[0] * m2[1];
    double c20 = m0[1] * m1[2] - m0[2] * m1[1], c21 = m0[2] * m1[0] - m0[0] * m1[2], c22 = m0[0] * m1[1] - m0[1] * m1[0];
    double det = m0[0] * c00 + m0[1] * c01 + m0[2] * c02;
    if (!MathNearlyEqual(det, 0.0)) {  // a flat basis leaves rounding noise, never an exact 0
      // Inverse = adjugate / det; its column i belongs to basis antenna b_i, its rows give
      // east, north and up.
      double inv[3][3] = {{c00 / det, c10 / det, c20 / det},
                          {c01 / det, c11 / det, c21 / det},
                          {c02 / det, c12 / det, c22 / det}};
      for (int i = 0; i < 3; ++i) {
        s.tables.CoefU[f][b[i]] = inv[0][i];
        s.tables.CoefV[f][b[i]] = inv[1][i];
        s.tables.CoefW[f][b[i]] = inv[2][i];
      }
    } else {
      // With a singular basis, antennas 0..2 get no horizontal coefficients; the first of them
      // with zenith 0 gets a W coefficient of -1 and the others 0, and without such an antenna W
      // is missing for all three.
      int vertical = -1;
      for (int a = 0; a < 3; ++a) {
        s.tables.CoefU[f][a] = MISSING_VALUE;
        s.tables.CoefV[f][a] = MISSING_VALUE;
        s.tables.CoefW[f][a] = 0.0;
        if (vertical < 0 && s.set.zenith[f][a] == 0.0) vertical = a;
      }
      if (vertical >= 0) {
        s.tables.CoefW[f][vertical] = -1.0;
      } else {
        for (int a = 0; a < 3; ++a) s.tables.CoefW[f][a] = MISSING_VALUE;
      }
    }
  }
}

// Works on the working copy under the edit lock, with the sound speed last published by the
// measurement.
void AntennaGeometryUpdate() {
  std::lock_guard<SettingsEditMutex> hold(g_load_lock);
  service_settings::SoundSpeed = MeasuredValuesGet().SoundSpeed;
  AntennaGeometryUpdate(SettingsWorking());
  // Only what changed goes to the store, in one transaction: the zenith angles follow the
  // sound speed, and a station's flash disk wears with every write.
  zx::registry::WriteTransaction batch;
  for (int f = 0; f < kParamFreqRows; ++f) {
    for (int a = 0; a < 5; ++a) {
      const double z = parameter_set::zenith[f][a];
      // Compared bit for bit, so an unchanged NaN also counts as unchanged and is not written
      // again.
      if (g_zenith_stored_known && std::memcmp(&z, &g_zenith_stored[f][a], sizeof z) == 0) continue;
      WriteBinDouble(kSlot0Key, Name2("zenith[%d][%d]", f, a), z);
      g_zenith_stored[f][a] = z;
    }
  }
  // A failed commit leaves the cache unknown, so the next call writes every angle again.
  g_zenith_stored_known = batch.Commit() == zx::registry::kOk;
}

// Only the leading rows whose antenna-0 frequency is above 0 are sorted: rows 1500, 2000, 0, 1800
// become 2000, 1500, 0, 1800, because counting stops at the first 0. Whole rows move, all antennas
// of a row together.
void XmitFreqSortRows() {
  int rows = 0;
  while (rows < kParamFreqRows && parameter_set::xmit_freq[rows][0] > 0.0) ++rows;
  for (int i = 1; i < rows; ++i) {  // insertion sort, decreasing, whole rows
    for (int j = i; j > 0 && parameter_set::xmit_freq[j][0] > parameter_set::xmit_freq[j - 1][0];
         --j) {
      for (int a = 0; a < kParamAntennas; ++a)
        std::swap(parameter_set::xmit_freq[j][a], parameter_set::xmit_freq[j - 1][a]);
    }
  }
}

void AntennaFlagsUpdate() {
  bool active[kParamAntennas] = {};
  const OutputFlags& o = parameter_set::oflags;
  // With ave_time 0 only the i-prefixed per-antenna flags make an antenna active.
  if (parameter_set::ave_time == 0) {
    for (int i = 0; i < kParamAntennas; ++i) {
      active[i] = o.ispectra[i] || o.iradial[i] || o.ipower[i] || o.ireflect[i] || o.iplausib[i] ||
                  o.isnr[i] || o.itimeseries[i];
    }
  } else {
    // Vector, speed or direction output needs the three basis antennas; each index is taken modulo
    // kParamAntennas.
    if (o.vector[0] || o.vector[1] || o.veloc || o.direct) {
      for (int i = 0; i < 3; ++i) active[parameter_set::basis_3d[i] % kParamAntennas] = true;
    }
    if (o.diffusion || o.phisigma) active[0] = active[1] = active[2] = true;
    if (o.temperature || o.potrasstemp) active[kParamRass] = true;
    // Vertical vector or temperature needs only the first basis antenna with zenith 0 in row 0, or
    // all three when none of them has it.
    if (o.vector[2] || o.temperature) {
      int vertical = -1;
      for (int i = 0; i < 3 && vertical < 0; ++i) {
        int a = parameter_set::basis_3d[i] % kParamAntennas;
        if (parameter_set::zenith[0][a] == 0.0) vertical = a;
      }
      if (vertical >= 0) {
        active[vertical] = true;
      } else {
        for (int i = 0; i < 3; ++i) active[parameter_set::basis_3d[i] % kParamAntennas] = true;
      }
    }
    for (int i = 0; i < kParamAntennas; ++i) {
      if (o.spectra[i] || o.radial[i] || o.power[i] || o.reflect[i] || o.sigma[i] || o.availab[i] ||
          o.plausib[i] || o.snr[i] || o.ispectra[i] || o.iradial[i] || o.ipower[i] || o.ireflect[i] ||
          o.iplausib[i] || o.isnr[i] || o.itimeseries[i]) {
        active[i] = true;
      }
    }
  }
  for (int i = 0; i < kParamAntennas; ++i) {
    parameter_set::sdr_prmtr[i].active = active[i] ? 1 : 0;
    // Any active antenna raises prmtr_changed; with none active it is left as it was.
    if (active[i]) parameter_set::prmtr_changed = 1;
  }
}

void AveStopSet(uint8_t value) {
  parameter_set::ave_stop = value;
  KeyWriteBinary(kSlot0Key, "ave_stop", &value, 1);
  // Every write is committed to the store at once; there is nothing further to flush.
}

namespace {
void WriteShear(const char* a, uint32_t va, const char* b, uint32_t vb) {
  KeyWriteBinary(kSlot0Key, a, &va, 4);
  KeyWriteBinary(kSlot0Key, b, &vb, 4);
}
}  // namespace

// Velocity and direction shear words take the same mask and are both written to slot 0; a mask of
// ~1u clears bit 0 in both.
void ProfileShearFlagsAnd(uint32_t mask) {
  parameter_set::oflags.vel_profile_shear &= mask;
  parameter_set::oflags.dir_profile_shear &= mask;
  WriteShear("oflags.vel_profile_shear", parameter_set::oflags.vel_profile_shear,
             "oflags.dir_profile_shear", parameter_set::oflags.dir_profile_shear);
}

void ProfileShearFlagsOr(uint32_t mask) {
  parameter_set::oflags.vel_profile_shear |= mask;
  parameter_set::oflags.dir_profile_shear |= mask;
  WriteShear("oflags.vel_profile_shear", parameter_set::oflags.vel_profile_shear,
             "oflags.dir_profile_shear", parameter_set::oflags.dir_profile_shear);
}

void TimeShearFlagsAnd(uint32_t mask) {
  parameter_set::oflags.vel_time_shear &= mask;
  parameter_set::oflags.dir_time_shear &= mask;
  WriteShear("oflags.vel_time_shear", parameter_set::oflags.vel_time_shear, "oflags.dir_time_shear",
             parameter_set::oflags.dir_time_shear);
}

void TimeShearFlagsOr(uint32_t mask) {
  parameter_set::oflags.vel_time_shear |= mask;
  parameter_set::oflags.dir_time_shear |= mask;
  WriteShear("oflags.vel_time_shear", parameter_set::oflags.vel_time_shear, "oflags.dir_time_shear",
             parameter_set::oflags.dir_time_shear);
}

// ---- Crossing between the command thread and MeasureThread.

namespace {

// The newest publication, guarded by g_publish_mutex (held only to swap or copy the pointer);
// a published snapshot is never changed again.
std::mutex g_publish_mutex;
// Null until the first SettingsPublish; each snapshot lives as long as any reader still holds it.
std::shared_ptr<const StationSettings> g_published;
// Raised only when a publish changes the content, so equal versions mean equal settings; 0 means
// nothing is published yet.
uint64_t g_published_version = 0;

// MeasureThread's own copy and the version it was taken from; MeasureThread only.
StationSettings g_measure_copy;
uint64_t g_measure_version = 0;
// Non-null only on a thread between SettingsViewAttach and SettingsViewDetach, where it points to
// g_measure_copy.
thread_local StationSettings* t_view = nullptr;

std::mutex g_measured_mutex;
MeasuredValues g_measured;  // guarded by g_measured_mutex

}  // namespace

void SettingsEditMutex::lock() {
  mutex_.lock();
  // Counted after the lock is won, so HeldHere is true only on the thread that holds it, at any
  // depth.
  ++t_edit_depth;
}

bool SettingsEditMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++t_edit_depth;
  return true;
}

void SettingsEditMutex::unlock() {
  --t_edit_depth;
  mutex_.unlock();
}

bool SettingsEditMutex::HeldHere() const { return t_edit_depth > 0; }

SettingsEditMutex& SettingsEditLock() { return g_load_lock; }

// Copies the interface fields from protocols into the working copy, then publishes a new snapshot
// only when its bytes differ from the last one, so a load that changed nothing raises no version.
// The comparison and the copy run outside g_publish_mutex, under the edit lock.
void SettingsPublish() {
  std::lock_guard<SettingsEditMutex> hold(g_load_lock);
  for (int n = 0; n < kParamInterfaces; ++n) {
    InterfaceSettings& i = SettingsWorking().interfaces[n];
    i.named = protocols[n].name != nullptr ? 1 : 0;
    i.tz = protocols[n].tz;
    std::memcpy(i.hset, protocols[n].hset, sizeof i.hset);
  }
  std::shared_ptr<const StationSettings> last;
  {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    last = g_published;
  }
  if (!last || std::memcmp(last.get(), &settings_working, sizeof settings_working) != 0) {
    auto next = std::make_shared<StationSettings>();
    std::memcpy(static_cast<void*>(next.get()), &settings_working, sizeof settings_working);
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    g_published = std::move(next);
    ++g_published_version;
  }
  parameter_set::prmtr_changed.RaiseAgainIfRequested();
}

namespace {
// A wrong-thread access ends the process: the reason goes to stderr, which is flushed before
// abort.
[[noreturn]] void AccessorMisused(const char* what) {
  std::fprintf(stderr, "settings: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// What a thread other than MeasureThread and the editor last got from SettingsView(): kept
// until its next call, so the reference it returned stays valid meanwhile.
thread_local std::shared_ptr<const StationSettings> t_read_pin;
}  // namespace

std::shared_ptr<const StationSettings> SettingsNewest() {
  std::lock_guard<std::mutex> lock(g_publish_mutex);
  return g_published;
}

// Chooses by thread: MeasureThread gets its own copy, a thread holding the edit lock the working
// copy, and any other the newest snapshot, pinned in t_read_pin so the reference lives until this
// thread calls again. Before the first publish the working copy is returned.
const StationSettings& SettingsView() {
  if (t_view) return *t_view;
  if (g_load_lock.HeldHere()) return settings_working;
  std::shared_ptr<const StationSettings> newest = SettingsNewest();
  if (!newest) return settings_working;  // nothing published yet: start-up, one thread
  t_read_pin = std::move(newest);
  return *t_read_pin;
}

StationSettings& SettingsMeasureOwn() {
  if (!t_view) AccessorMisused("the measurement's own copy written off the measurement thread");
  return *t_view;
}

StationSettings& SettingsWorking() {
  if (!g_load_lock.HeldHere()) AccessorMisused("the working copy written without the edit lock");
  return settings_working;
}

// The version is reset so the take copies whatever is published; with nothing published yet
// g_measure_copy keeps its previous content.
void SettingsViewAttach() {
  t_view = &g_measure_copy;
  g_measure_version = 0;
  SettingsViewTake();
}

void SettingsViewDetach() { t_view = nullptr; }

bool SettingsViewOwn() { return t_view != nullptr; }

// Fills label, prompt and n0's zone without waiting: MeasureThread uses its copy, a thread that
// gets the edit lock (its own recursive hold included) uses the working copy and protocols, any
// other the newest snapshot, and with none a zeroed set and zone 0.
MessageIdentity MessageIdentityNow() {
  MessageIdentity id{};
  auto take = [&id](const ParameterSet& set, int32_t tz) {
    std::memcpy(id.systemlabel, set.systemlabel, sizeof id.systemlabel);
    id.systemlabel[sizeof id.systemlabel - 1] = '\0';
    std::memcpy(id.promptstring, set.promptstring, sizeof id.promptstring);
    id.promptstring[sizeof id.promptstring - 1] = '\0';
    id.tz = tz;
  };
  if (t_view != nullptr) {
    take(t_view->set, t_view->interfaces[0].tz);
    return id;
  }
  std::unique_lock<SettingsEditMutex> edit(g_load_lock, std::try_to_lock);
  if (edit.owns_lock()) {
    take(settings_working.set, protocols[0].tz);
    return id;
  }
  std::shared_ptr<const StationSettings> newest;
  {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    newest = g_published;
  }
  if (newest) take(newest->set, newest->interfaces[0].tz);
  else take(ParameterSet{}, 0);
  return id;
}

// Copies the newest snapshot into g_measure_copy when its version differs from the one held, and
// returns true then. The copy is made after the mutex is released; newest keeps the snapshot
// alive, and a published snapshot is not changed.
bool SettingsViewTake() {
  std::shared_ptr<const StationSettings> newest;
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    newest = g_published;
    version = g_published_version;
  }
  if (!newest || version == g_measure_version) return false;
  std::memcpy(static_cast<void*>(&g_measure_copy), newest.get(), sizeof g_measure_copy);
  g_measure_version = version;
  return true;
}

uint64_t SettingsViewVersion() {
  if (t_view != nullptr) return g_measure_version;
  // UINT64_MAX for the editing thread, whose view is the working copy rather than any published
  // version.
  if (g_load_lock.HeldHere()) return UINT64_MAX;
  return SettingsPublishedVersion();
}

uint64_t SettingsPublishedVersion() {
  std::lock_guard<std::mutex> lock(g_publish_mutex);
  return g_published_version;
}

void MeasuredValuesPublish(const MeasuredValues& values) {
  std::lock_guard<std::mutex> lock(g_measured_mutex);
  g_measured = values;
}

MeasuredValues MeasuredValuesGet() {
  std::lock_guard<std::mutex> lock(g_measured_mutex);
  return g_measured;
}
