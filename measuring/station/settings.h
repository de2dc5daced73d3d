// Settings of the measuring service and the variables of the parameter set in force, in
// three namespaces: service_settings (the service key), parameter_set (slot 0) and
// derived_tables. Every user names the namespace (parameter_set::step), so a reader sees
// where a variable lives; the variable names are the registry's value names.
//
// The variables are members of three records (ServiceSettings, ParameterSet, DerivedTables)
// held together as one StationSettings. Two kinds of copies exist, each with one writer:
// - the working copy `settings_working`: the loader (SettingsInit at start-up, SettingsLoad on
//   the command thread and the scheduler) writes every variable, the command thread changes
//   single ones (measuring/control/setting_commands.h and the parameter-set commands), always
//   under SettingsEditLock; SettingsPublish then hands a complete copy to the measurement;
// - MeasureThread's own copy, taken from the newest publication at the start of each beam
//   (SettingsViewTake). Only MeasureThread reads or writes it: what it determines itself
//   (SoundSpeed, xmit_freq's RASS column, the automatic volumes and ranges, the derived tables
//   for its sound speed) lives there, and what the listings need of it crosses back through
//   MeasuredValuesPublish.
// prmtr_changed tells MeasureThread to drop an interval measured on settings that changed.
// The polled flags (prmtr_changed, ave_stop, service, SchedulerRebuildFlag, SyncRequests) are
// atomics outside the records.
//
// Every variable carries the name of its registry value (the one exception is `sync_mode`,
// value "sync": <unistd.h> declares sync() in the global namespace).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <cstddef>
#include <cstdint>

#ifndef ZARIX_MISSING_VALUE_DEFINED
#define ZARIX_MISSING_VALUE_DEFINED
// Marks a missing double everywhere in the measuring service (also a failed math call).
inline constexpr double MISSING_VALUE = -1e37;
#endif

// Registry keys (below HKEY_LOCAL_MACHINE).
inline constexpr const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
inline constexpr const char kSlotKeyFormat[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\%d";
inline constexpr const char kSlot0Key[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\0";
inline constexpr const char kDataRepeaterKey[] = "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters";

inline constexpr int kParamAntennas = 6;      // antennas 1..5 and the RASS antenna (index 5)
inline constexpr int kParamRass = 5;
inline constexpr int kParamFreqRows = 9;      // transmit tones per antenna
inline constexpr int kParamSlots = 256;       // slot 0 in force, 1..254 named, 255 default set

// ---------------------------------------------------------------------------------------
// Service settings (value names under kServiceKey), in load order.
struct ServiceSettings {

  char AntennaType[32] = "64_PhasedArray";
  int32_t AntennaKind = 1;          // 1 "64_PhasedArray", 2 "24_1.70", 3 "24_1.50", 4 "24_Piezo"
  double AntennaFactor = 1.0;         // 1.0 for kind 1, else 0.7
  double zc_coeff[4]{1.0, 0.0, 0.0, 0.0};           // zenith correction polynomial
  double a3_factor = 1.0;             // scale of antenna 3's echo samples
  uint32_t FinishDataIf = 0;
  char FinishDataWhen[100] = "DoNever";
  int32_t FinishDataMode = 0;       // 0 never, 1 after every averaging, 2 every hour, 3 once a day
  int32_t FinishDataTime = -3600;       // seconds after midnight (mode 3), -3600 when unset
  char FinishDataProc[300] = "";
  char FinishDataArgs[300] = "";
  uint32_t RestartFlag = 0;         // 1 = daily reboot
  uint32_t NoiseReducedSpectras = 0;
  uint32_t UseRoot3Attenuation = 0;
  char TypeTempSensor[32] = "LabJackU12";
  uint8_t TempSensorLabJack = 1;    // TypeTempSensor is "LabJackU12"
  double TempInterpolList[3]{0.0, 24.85, 50.0};
  double VoltInterpolList[3]{2.7515, 3.0, 3.2515};
  int32_t NmbTempSensors = 2;       // 1..4
  int32_t NmbVoltages = 0;          // 0..2
  double VoltageMeasureTable[2][3]{{0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}};  // values VoltageMeasureTable1, VoltageMeasureTable2
  double DCMeasureTable[2][3]{{0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}};       // values DCMeasureTable1, DCMeasureTable2
  int32_t NmbDigitalIn = 0;         // 0..3
  uint8_t DigitalInFlag = 0;        // NmbDigitalIn was stored as 11
  int32_t NmbCounterIn = 0;         // 0..1
  char VoltageLogPath[256] = "";
  char LoggingHeader1[256] = "";
  char LoggingHeader2[256] = "";
  double SpeakerDistance = 0.13;       // 0.115, 0.13 or 0.135 m
  double RassXmitFrequency = 1.29e9;     // Hz
  double EffRassAntRadius = 0.8;      // m
  double MinXmitFreq = 1300.0;           // Hz
  double MaxXmitFreq = 2500.0;           // Hz
  char DirectionPort[16] = "LabJackU12";
  uint8_t RelaysByLabJack = 1;      // DirectionPort is "LabJackU12"
  char TypeWatchDog[32] = "NoneWatchDog";
  uint32_t ForceWatchDog = 0;
  uint32_t LowPowerMode = 0;        // 0/1
  uint32_t UseNewEvaluation = 1;    // 0/1
  uint32_t NewEvalPastSteps = 2;
  uint32_t NewEvalDownSteps = 2;
  uint32_t NewEvalUpSteps = 2;
  uint32_t SupportMessaging = 0;
  uint32_t Send2Host = 0;
  uint32_t Support2Hosts = 0;
  uint32_t HeartBeatInterval = 10;   // seconds
  char errMessageProc[256] = "C:\\Zarix Software\\VANDOR\\Faultra.exe";
  char sendMessageProc[256] = "";
  uint32_t AllowTimeSeries = 0;
  char TimeSeriesPath[256] = "D:\\TimeSeries";
  double MinXTLVariance = 0.05;
  double MinXTLLevel = -6.0;
  double MaxXTLLevel = -0.01;
  double MinVerticalRatio = 20.0;
  double MaxInclinedRatio = 50.0;
  double MaxCaseTemperature = 50.0;
  uint32_t AutoRangeMinHeight = 100;  // m
  uint32_t AutoRangeMaxHeight = 500;  // m
  double SigmaCorrection = 0.4;
  char AveragedDataFile[256] = "D:\\ActData\\Data";   // the data repeater's current-block file (its key)
  uint32_t FactorMinHeight = 0;     // samples
  uint32_t std_tz = 0;              // zone index of the service (TimeZoneTable row or encoded)
  int32_t LocalZoneIndex = 0;       // TimeZoneTable row of the machine's own zone

// Speed of sound in use (m/s); MeasureThread updates it from the temperature.
  double SoundSpeed = 340.65705;
};


// ---------------------------------------------------------------------------------------
// Parameter set in force (value names under slot 0), in load order.

struct AntennaRecord {
  uint8_t active;                    // set by AntennaFlagsUpdate
  uint32_t vol;                      // transmit volume 1..4095
  uint8_t range;                     // receive range (RASS: always 3)
  // Derived by the beam measurement:
  int32_t dcLine;                    // transmit line inside the 64-line window
  float toneFrequency[kParamFreqRows];    // transmit frequency rounded to an FFT line
  float gateStart[kParamFreqRows][50];    // s from the capture start
  float gateEnd[kParamFreqRows][50];
};

struct ManagementFlags {
  uint8_t autovol;
  uint8_t autorange;
};

// Output selection: 118 masks, bit n selecting interface nn. Value names "oflags.<member>"
// and "oflags.<member>[%d]" (see OutputFlagFields).
struct OutputFlags {
  uint32_t height;
  uint32_t highestFreq;
  uint32_t spectra[6];
  uint32_t radial[6];
  uint32_t power[6];
  uint32_t reflect[6];
  uint32_t invHeight[6];
  uint32_t vector[3];
  uint32_t veloc;
  uint32_t direct;
  uint32_t vel_profile_shear;
  uint32_t dir_profile_shear;
  uint32_t vel_time_shear;
  uint32_t dir_time_shear;
  uint32_t sigma[6];
  uint32_t snr[6];
  uint32_t phisigma;
  uint32_t diffusion;
  uint32_t temperature;
  uint32_t potrasstemp;
  uint32_t availab[6];
  uint32_t plausib[6];
  uint32_t iheight;
  uint32_t ispectra[6];
  uint32_t isnr[6];
  uint32_t iradial[6];
  uint32_t ipower[6];
  uint32_t ireflect[6];
  uint32_t iInvHeight[6];
  uint32_t iplausib[6];
  uint32_t itimeseries[6];
};
static_assert(sizeof(OutputFlags) == 118 * sizeof(uint32_t));

// One member of OutputFlags: its name, first word (index into the 118 words), word count
// (1 or the array length) and whether it is kept in the registry.
struct OutputFlagField {
  const char* name;
  int first;
  int count;
  bool stored;
};
extern const OutputFlagField OutputFlagFields[];  // ended by a null name
inline uint32_t* OutputFlagWords(OutputFlags& f) { return reinterpret_cast<uint32_t*>(&f); }

struct ParameterSet {
  char promptstring[32] = "KVT.3100 > ";        // byte 31 always NUL
  char systemlabel[4] = "SDR";          // byte 3 always NUL
  double min_height = 30.0;            // m
  double step = 20.0;                  // m
  double max_height = 210.0;            // m
  double fecho = 0.0;
  double noise = 270.0;
  uint32_t ave_time = 600;            // s; 0 = instantaneous output only
  uint8_t sync_mode = 7;            // value "sync": synchronisation of the interval start
  uint8_t azimuthOffset = 0;        // relay rotation 0..3
  AntennaRecord sdr_prmtr[kParamAntennas]{};
  ManagementFlags mng_flags[kParamAntennas]{};
  double azimuth[kParamAntennas]{};    // degrees; [2] and [5] always 0
  uint8_t basis_3d[3]{0, 1, 2};
  double zenith[kParamFreqRows][kParamAntennas]{};     // degrees; column 5 always 0
  double xmit_freq[kParamFreqRows][kParamAntennas]{};  // Hz; 0 = row not used
  double rass_distance = 6.0;
  OutputFlags oflags{};
  uint8_t dc_method = 4;
  int32_t clustAbsSig = 10;
  int32_t clustRelSig = 25;
  int32_t clustSNLevel = -10;
  int32_t clustPowLevel = 35;
  int32_t clustIntRatio = 6;
  uint8_t clustFaulted = 0;
  uint8_t clustNoise = 0;
  int32_t clustFEThreshold = 80;
};


// ---------------------------------------------------------------------------------------
// Derived tables.

struct DerivedTables {
  uint32_t RelayMap[kParamAntennas]{0, 1, 2, 3, 4, 5};            // physical relay line of each logical antenna
  double AzimuthInUse[kParamAntennas]{};          // effective azimuth, degrees
  double SinAzimuth[5]{};
  double CosAzimuth[5]{};
  double SinZenith[kParamFreqRows][5]{};
  double CosZenith[kParamFreqRows][5]{};
  double CoefU[kParamFreqRows][5]{};              // (u, v, w) = sum of Coef * radial velocity
  double CoefV[kParamFreqRows][5]{};
  double CoefW[kParamFreqRows][5]{};
};

// ---------------------------------------------------------------------------------------
// The interface part of the parameter set as the measurement reads it: whether interface n
// exists, its time zone and its height selection. The command thread and the loader change
// them in the interface records (protocols[n], under SettingsEditLock); each publication
// copies them from there, so a block never takes a half-changed mask or two zones.

inline constexpr int kParamInterfaces = 7;  // n0..n6

struct InterfaceSettings {
  uint8_t named;      // protocols[n].name is set
  int32_t tz;         // protocols[n].tz
  uint8_t hset[7];    // protocols[n].hset
};

// ---------------------------------------------------------------------------------------
// One complete setting: what the command thread edits and what the measurement reads.
// Trivially copyable, so a publication is one copy.

struct StationSettings {
  ServiceSettings service;
  ParameterSet set;
  DerivedTables tables;
  InterfaceSettings interfaces[kParamInterfaces]{};  // filled by SettingsPublish
};

// The working copy. Written by the command thread (n0's statements, under SettingsEditLock)
// and by the loader (start-up, `recall`, the scheduler; also under SettingsEditLock); read by
// the command thread and the listings. The measurement never reads it: it reads the snapshot
// it took with SettingsViewTake (see below). The names in the three namespaces below are the
// working copy's members under their registry value names.
extern StationSettings settings_working;

// The interval restart flag. Whoever changes the parameters in force sets it (`= 1`), and
// MeasureThread clears it when it starts an interval. A change is made in the working copy
// and published later, so MeasureThread may start an interval on the old snapshot between the
// two; the publication therefore raises the flag again when a change was asked for since the
// last one, and the interval measured on the old values is dropped.
class RestartFlag {
 public:
  RestartFlag& operator=(uint8_t value) {
    if (value) requests_.fetch_add(1);
    flag_.store(value);
    return *this;
  }
  uint8_t load() const { return flag_.load(); }
  operator uint8_t() const { return flag_.load(); }
  // MeasureThread's own restart (a new start of the devices): no publication follows it.
  void RaiseLocal() { flag_.store(1); }
  // SettingsPublish, after the new snapshot is visible.
  void RaiseAgainIfRequested() {
    const uint32_t now = requests_.load();
    if (now != published_requests_) {
      published_requests_ = now;
      flag_.store(1);
    }
  }

 private:
  std::atomic<uint8_t> flag_{0};
  std::atomic<uint32_t> requests_{0};
  uint32_t published_requests_ = 0;  // SettingsPublish only (under SettingsEditLock)
};

namespace service_settings {
inline auto& AntennaType = settings_working.service.AntennaType;
inline auto& AntennaKind = settings_working.service.AntennaKind;
inline auto& AntennaFactor = settings_working.service.AntennaFactor;
inline auto& zc_coeff = settings_working.service.zc_coeff;
inline auto& a3_factor = settings_working.service.a3_factor;
inline auto& FinishDataIf = settings_working.service.FinishDataIf;
inline auto& FinishDataWhen = settings_working.service.FinishDataWhen;
inline auto& FinishDataMode = settings_working.service.FinishDataMode;
inline auto& FinishDataTime = settings_working.service.FinishDataTime;
inline auto& FinishDataProc = settings_working.service.FinishDataProc;
inline auto& FinishDataArgs = settings_working.service.FinishDataArgs;
inline auto& RestartFlag = settings_working.service.RestartFlag;
inline auto& NoiseReducedSpectras = settings_working.service.NoiseReducedSpectras;
inline auto& UseRoot3Attenuation = settings_working.service.UseRoot3Attenuation;
inline auto& TypeTempSensor = settings_working.service.TypeTempSensor;
inline auto& TempSensorLabJack = settings_working.service.TempSensorLabJack;
inline auto& TempInterpolList = settings_working.service.TempInterpolList;
inline auto& VoltInterpolList = settings_working.service.VoltInterpolList;
inline auto& NmbTempSensors = settings_working.service.NmbTempSensors;
inline auto& NmbVoltages = settings_working.service.NmbVoltages;
inline auto& VoltageMeasureTable = settings_working.service.VoltageMeasureTable;
inline auto& DCMeasureTable = settings_working.service.DCMeasureTable;
inline auto& NmbDigitalIn = settings_working.service.NmbDigitalIn;
inline auto& DigitalInFlag = settings_working.service.DigitalInFlag;
inline auto& NmbCounterIn = settings_working.service.NmbCounterIn;
inline auto& VoltageLogPath = settings_working.service.VoltageLogPath;
inline auto& LoggingHeader1 = settings_working.service.LoggingHeader1;
inline auto& LoggingHeader2 = settings_working.service.LoggingHeader2;
inline auto& SpeakerDistance = settings_working.service.SpeakerDistance;
inline auto& RassXmitFrequency = settings_working.service.RassXmitFrequency;
inline auto& EffRassAntRadius = settings_working.service.EffRassAntRadius;
inline auto& MinXmitFreq = settings_working.service.MinXmitFreq;
inline auto& MaxXmitFreq = settings_working.service.MaxXmitFreq;
inline auto& DirectionPort = settings_working.service.DirectionPort;
inline auto& RelaysByLabJack = settings_working.service.RelaysByLabJack;
inline auto& TypeWatchDog = settings_working.service.TypeWatchDog;
inline auto& ForceWatchDog = settings_working.service.ForceWatchDog;
inline auto& LowPowerMode = settings_working.service.LowPowerMode;
inline auto& UseNewEvaluation = settings_working.service.UseNewEvaluation;
inline auto& NewEvalPastSteps = settings_working.service.NewEvalPastSteps;
inline auto& NewEvalDownSteps = settings_working.service.NewEvalDownSteps;
inline auto& NewEvalUpSteps = settings_working.service.NewEvalUpSteps;
inline auto& SupportMessaging = settings_working.service.SupportMessaging;
inline auto& Send2Host = settings_working.service.Send2Host;
inline auto& Support2Hosts = settings_working.service.Support2Hosts;
inline auto& HeartBeatInterval = settings_working.service.HeartBeatInterval;
inline auto& errMessageProc = settings_working.service.errMessageProc;
inline auto& sendMessageProc = settings_working.service.sendMessageProc;
inline auto& AllowTimeSeries = settings_working.service.AllowTimeSeries;
inline auto& TimeSeriesPath = settings_working.service.TimeSeriesPath;
inline auto& MinXTLVariance = settings_working.service.MinXTLVariance;
inline auto& MinXTLLevel = settings_working.service.MinXTLLevel;
inline auto& MaxXTLLevel = settings_working.service.MaxXTLLevel;
inline auto& MinVerticalRatio = settings_working.service.MinVerticalRatio;
inline auto& MaxInclinedRatio = settings_working.service.MaxInclinedRatio;
inline auto& MaxCaseTemperature = settings_working.service.MaxCaseTemperature;
inline auto& AutoRangeMinHeight = settings_working.service.AutoRangeMinHeight;
inline auto& AutoRangeMaxHeight = settings_working.service.AutoRangeMaxHeight;
inline auto& SigmaCorrection = settings_working.service.SigmaCorrection;
inline auto& AveragedDataFile = settings_working.service.AveragedDataFile;
inline auto& FactorMinHeight = settings_working.service.FactorMinHeight;
inline auto& std_tz = settings_working.service.std_tz;
inline auto& LocalZoneIndex = settings_working.service.LocalZoneIndex;
inline auto& SoundSpeed = settings_working.service.SoundSpeed;
}  // namespace service_settings

namespace parameter_set {
inline auto& promptstring = settings_working.set.promptstring;
inline auto& systemlabel = settings_working.set.systemlabel;
inline auto& min_height = settings_working.set.min_height;
inline auto& step = settings_working.set.step;
inline auto& max_height = settings_working.set.max_height;
inline auto& fecho = settings_working.set.fecho;
inline auto& noise = settings_working.set.noise;
inline auto& ave_time = settings_working.set.ave_time;
inline auto& sync_mode = settings_working.set.sync_mode;
inline auto& azimuthOffset = settings_working.set.azimuthOffset;
inline auto& sdr_prmtr = settings_working.set.sdr_prmtr;
inline auto& mng_flags = settings_working.set.mng_flags;
inline auto& azimuth = settings_working.set.azimuth;
inline auto& basis_3d = settings_working.set.basis_3d;
inline auto& zenith = settings_working.set.zenith;
inline auto& xmit_freq = settings_working.set.xmit_freq;
inline auto& rass_distance = settings_working.set.rass_distance;
inline auto& oflags = settings_working.set.oflags;
inline auto& dc_method = settings_working.set.dc_method;
inline auto& clustAbsSig = settings_working.set.clustAbsSig;
inline auto& clustRelSig = settings_working.set.clustRelSig;
inline auto& clustSNLevel = settings_working.set.clustSNLevel;
inline auto& clustPowLevel = settings_working.set.clustPowLevel;
inline auto& clustIntRatio = settings_working.set.clustIntRatio;
inline auto& clustFaulted = settings_working.set.clustFaulted;
inline auto& clustNoise = settings_working.set.clustNoise;
inline auto& clustFEThreshold = settings_working.set.clustFEThreshold;
extern std::atomic<uint8_t> ave_stop;
extern std::atomic<uint8_t> service;
// Set whenever the parameters in force change; MeasureThread clears it.
extern RestartFlag prmtr_changed;
// Asks the scheduler to rebuild its occurrence list at its next tick (initially set). The
// loader and the scheduler's commands set it, the scheduler tick clears it.
extern std::atomic<uint8_t> SchedulerRebuildFlag;
// sync_mode's bits 0 and 1 (a synchronisation asked for, alignment pending) as requests that
// MeasureThread consumes: set with sync_mode by the command thread and the loader, cleared by
// MeasureThread, so neither side undoes the other's write.
extern std::atomic<uint8_t> SyncRequests;
}  // namespace parameter_set

namespace derived_tables {
inline auto& RelayMap = settings_working.tables.RelayMap;
inline auto& AzimuthInUse = settings_working.tables.AzimuthInUse;
inline auto& SinAzimuth = settings_working.tables.SinAzimuth;
inline auto& CosAzimuth = settings_working.tables.CosAzimuth;
inline auto& SinZenith = settings_working.tables.SinZenith;
inline auto& CosZenith = settings_working.tables.CosZenith;
inline auto& CoefU = settings_working.tables.CoefU;
inline auto& CoefV = settings_working.tables.CoefV;
inline auto& CoefW = settings_working.tables.CoefW;
}  // namespace derived_tables

// ---------------------------------------------------------------------------------------
// Service-level value names, used by the clean-up to tell them from parameter-set values.

struct RegValueName {
  const char* name;
  uint32_t type;  // 1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD
};
extern const RegValueName RegValueNameTable[];  // 64 rows and a null name

// ---------------------------------------------------------------------------------------
// Operations.

// Start-up migration, clean-up and the first load; once, before the service frame runs.
void SettingsInit();
// Loads everything; with a name the named set is first copied into slot 0.
// 0 loaded, 1 no parameter set of that name.
int SettingsLoad(const char* name);
// Ports, zones and level masks of the first count interfaces (always 7), equal-port rule.
void ProtocolPortsLoad(int count);
// 1 when the name is a service-level value name (case-sensitive).
int RegValueNameKnown(const char* name);
// 1 when a equals b within 1e-7.
int MathNearlyEqual(double a, double b);

void AntennaFlagsUpdate();
void AzimuthOffsetApply(uint8_t offset);
// The derived tables of the working copy (sound speed: the measured one), or of any copy.
void AntennaGeometryUpdate();
void AntennaGeometryUpdate(StationSettings& s);
void XmitFreqSortRows();
// ave_stop = value, written into slot 0; for 1 slot 0 is also flushed.
void AveStopSet(uint8_t value);
void ProfileShearFlagsAnd(uint32_t mask);
void TimeShearFlagsAnd(uint32_t mask);
void ProfileShearFlagsOr(uint32_t mask);
void TimeShearFlagsOr(uint32_t mask);

// ---------------------------------------------------------------------------------------
// Crossing between the command thread and MeasureThread.

// The edit lock: a recursive mutex that also knows whether the calling thread holds it, so
// that the accessors below can check their callers.
class SettingsEditMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // True when the calling thread holds it.
  bool HeldHere() const;

 private:
  std::recursive_mutex mutex_;
};

// Serialises every change of the working copy: n0's statements, the loader, the scheduler's
// loads (recursive: a statement may load). Nothing done under it waits for a client, the
// scheduler's mutex or an interface mutex.
SettingsEditMutex& SettingsEditLock();
// Hands a complete copy of the working copy to the measurement (when it differs from the last
// one handed), with the interface part taken from the interface records, then raises
// prmtr_changed again if a restart was asked for since the last one. Takes SettingsEditLock
// itself.
void SettingsPublish();

// Who may read and write which copy:
// - SettingsView(): the settings to read, on any thread, never writable. On MeasureThread its
//   own copy; on a thread holding SettingsEditLock (the command thread in a statement, the
//   loader) the working copy; on every other thread (helper, store and interface threads) the
//   newest publication, a complete setting that nobody changes. Such a thread keeps the
//   publication it got until its next SettingsView(): to read several values of one setting
//   across calls that may lead to another SettingsView(), hold SettingsNewest() instead.
//   Before the first publication (start-up and tests that drive functions directly, one
//   thread) it is the working copy.
// - SettingsMeasureOwn(): MeasureThread's own copy, writable, for what the measurement
//   determines itself (sound speed, the RASS column of xmit_freq, automatic volumes and
//   ranges, the derived tables). Only on MeasureThread (checked).
// - SettingsWorking(): the working copy, writable, for the command thread and the loader;
//   only with SettingsEditLock held (checked). The names in the namespaces above are the
//   working copy's members and follow the same rule.
// A violated check ends the program with a message (a bug, never an operator's doing).
const StationSettings& SettingsView();
StationSettings& SettingsMeasureOwn();
StationSettings& SettingsWorking();
// The newest publication (null before the first), for any thread; never changed once handed.
std::shared_ptr<const StationSettings> SettingsNewest();
// MeasureThread: from now on SettingsView is this thread's own copy, filled from the newest
// publication. Detach ends it (at the thread's end).
void SettingsViewAttach();
void SettingsViewDetach();
// True on the thread whose SettingsView is its own copy (MeasureThread).
bool SettingsViewOwn();
// The label and n0's zone that a message line carries, on any thread: MeasureThread's own
// copy there; the working copy on the thread editing it (or when nobody is); else the
// newest publication (a statement on another thread is half way through a change).
struct MessageIdentity {
  char systemlabel[4];
  int32_t tz;
  char promptstring[32];  // n0's prompt, by the same rule
};
MessageIdentity MessageIdentityNow();
// MeasureThread, at the start of a beam: copies the newest publication into its own copy when
// there is a newer one than it holds. True when it did (the caller re-applies what it
// determines itself).
bool SettingsViewTake();
// The publication a thread's SettingsView holds: the version MeasureThread took last on
// MeasureThread; the newest published on other threads; on the thread holding the edit
// lock (which reads the working copy) a version above every publication. Versions count up
// from 1 with each publication that changed something; 0 before the first.
uint64_t SettingsViewVersion();
// The newest published version (any thread).
uint64_t SettingsPublishedVersion();

// What MeasureThread determines and the listings and command limits show. MeasureThread
// publishes it, the command thread reads a copy; guarded by a mutex of its own.
struct MeasuredValues {
  double SoundSpeed = 340.65705;       // m/s
  double AmbientTemperature = 15.0;    // C
  uint32_t vol[kParamAntennas] = {};    // automatic volume in force, where volAuto
  uint8_t range[kParamAntennas] = {};   // automatic range in force, where rangeAuto
  bool volAuto[kParamAntennas] = {};
  bool rangeAuto[kParamAntennas] = {};
};
void MeasuredValuesPublish(const MeasuredValues& values);
MeasuredValues MeasuredValuesGet();

// The key of slot s ("...\\Parameters\\%d").
void SlotKeyName(int slot, char* out, size_t size);
