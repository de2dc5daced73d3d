// Settings of the measuring service and the variables of the parameter set in force, in
// three namespaces: service_settings (the service key), parameter_set (slot 0) and
// derived_tables. Every user names the namespace (parameter_set::step), so a reader sees
// where a variable lives; the variable names are the registry's value names.
//
// Who writes them, once for all: the loader (SettingsInit at start-up, SettingsLoad on the
// command thread and the scheduler) writes every variable; the command thread changes single
// ones (measuring/control/setting_commands.h and the parameter-set commands); MeasureThread
// reads them without a lock and writes only SoundSpeed, xmit_freq's RASS column, sync_mode's
// bit 0, the automatic volumes and ranges and the derived members of sdr_prmtr, and the
// derived tables.
// prmtr_changed tells MeasureThread to drop an interval measured with half-updated values.
// The polled flags (prmtr_changed, ave_stop, service, SchedulerRebuildFlag) are atomics.
//
// Every variable carries the name of its registry value (the one exception is `sync_mode`,
// value "sync": <unistd.h> declares sync() in the global namespace).
#pragma once
#include <atomic>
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
namespace service_settings {

extern char AntennaType[32];
extern int32_t AntennaKind;          // 1 "64_PhasedArray", 2 "24_1.70", 3 "24_1.50", 4 "24_Piezo"
extern double AntennaFactor;         // 1.0 for kind 1, else 0.7
extern double zc_coeff[4];           // zenith correction polynomial
extern double a3_factor;             // scale of antenna 3's echo samples
extern uint32_t FinishDataIf;
extern char FinishDataWhen[100];
extern int32_t FinishDataMode;       // 0 never, 1 after every averaging, 2 every hour, 3 once a day
extern int32_t FinishDataTime;       // seconds after midnight (mode 3), -3600 when unset
extern char FinishDataProc[300];
extern char FinishDataArgs[300];
extern uint32_t RestartFlag;         // 1 = daily reboot
extern uint32_t NoiseReducedSpectras;
extern uint32_t UseRoot3Attenuation;
extern char TypeTempSensor[32];
extern uint8_t TempSensorLabJack;    // TypeTempSensor is "LabJackU12"
extern double TempInterpolList[3];
extern double VoltInterpolList[3];
extern int32_t NmbTempSensors;       // 1..4
extern int32_t NmbVoltages;          // 0..2
extern double VoltageMeasureTable[2][3];  // values VoltageMeasureTable1, VoltageMeasureTable2
extern double DCMeasureTable[2][3];       // values DCMeasureTable1, DCMeasureTable2
extern int32_t NmbDigitalIn;         // 0..3
extern uint8_t DigitalInFlag;        // NmbDigitalIn was stored as 11
extern int32_t NmbCounterIn;         // 0..1
extern char VoltageLogPath[256];
extern char LoggingHeader1[256];
extern char LoggingHeader2[256];
extern double SpeakerDistance;       // 0.115, 0.13 or 0.135 m
extern double RassXmitFrequency;     // Hz
extern double EffRassAntRadius;      // m
extern double MinXmitFreq;           // Hz
extern double MaxXmitFreq;           // Hz
extern char DirectionPort[16];
extern uint8_t RelaysByLabJack;      // DirectionPort is "LabJackU12"
extern char TypeWatchDog[32];
extern uint32_t ForceWatchDog;
extern uint32_t LowPowerMode;        // 0/1
extern uint32_t UseNewEvaluation;    // 0/1
extern uint32_t NewEvalPastSteps;
extern uint32_t NewEvalDownSteps;
extern uint32_t NewEvalUpSteps;
extern uint32_t SupportMessaging;
extern uint32_t Send2Host;
extern uint32_t Support2Hosts;
extern uint32_t HeartBeatInterval;   // seconds
extern char errMessageProc[256];
extern char sendMessageProc[256];
extern uint32_t AllowTimeSeries;
extern char TimeSeriesPath[256];
extern double MinXTLVariance;
extern double MinXTLLevel;
extern double MaxXTLLevel;
extern double MinVerticalRatio;
extern double MaxInclinedRatio;
extern double MaxCaseTemperature;
extern uint32_t AutoRangeMinHeight;  // m
extern uint32_t AutoRangeMaxHeight;  // m
extern double SigmaCorrection;
extern char AveragedDataFile[256];   // the data repeater's current-block file (its key)
extern uint32_t FactorMinHeight;     // samples
extern uint32_t std_tz;              // zone index of the service (TimeZoneTable row or encoded)
extern int32_t LocalZoneIndex;       // TimeZoneTable row of the machine's own zone

// Speed of sound in use (m/s); MeasureThread updates it from the temperature.
extern double SoundSpeed;
}  // namespace service_settings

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

namespace parameter_set {
extern char promptstring[32];        // byte 31 always NUL
extern char systemlabel[4];          // byte 3 always NUL
extern double min_height;            // m
extern double step;                  // m
extern double max_height;            // m
extern double fecho;
extern double noise;
extern uint32_t ave_time;            // s; 0 = instantaneous output only
extern uint8_t sync_mode;            // value "sync": synchronisation of the interval start
extern uint8_t azimuthOffset;        // relay rotation 0..3
extern AntennaRecord sdr_prmtr[kParamAntennas];
extern ManagementFlags mng_flags[kParamAntennas];
extern double azimuth[kParamAntennas];    // degrees; [2] and [5] always 0
extern uint8_t basis_3d[3];
extern double zenith[kParamFreqRows][kParamAntennas];     // degrees; column 5 always 0
extern double xmit_freq[kParamFreqRows][kParamAntennas];  // Hz; 0 = row not used
extern double rass_distance;
extern OutputFlags oflags;
extern uint8_t dc_method;
extern std::atomic<uint8_t> ave_stop;
extern std::atomic<uint8_t> service;
extern int32_t clustAbsSig;
extern int32_t clustRelSig;
extern int32_t clustSNLevel;
extern int32_t clustPowLevel;
extern int32_t clustIntRatio;
extern uint8_t clustFaulted;
extern uint8_t clustNoise;
extern int32_t clustFEThreshold;

// Set whenever the parameters in force change; MeasureThread clears it.
extern std::atomic<uint8_t> prmtr_changed;
// Asks the scheduler to rebuild its occurrence list at its next tick (initially set). The
// loader and the scheduler's commands set it, the scheduler tick clears it.
extern std::atomic<uint8_t> SchedulerRebuildFlag;
}  // namespace parameter_set

// ---------------------------------------------------------------------------------------
// Derived tables.

namespace derived_tables {
extern uint32_t RelayMap[kParamAntennas];            // physical relay line of each logical antenna
extern double AzimuthInUse[kParamAntennas];          // effective azimuth, degrees
extern double SinAzimuth[5];
extern double CosAzimuth[5];
extern double SinZenith[kParamFreqRows][5];
extern double CosZenith[kParamFreqRows][5];
extern double CoefU[kParamFreqRows][5];              // (u, v, w) = sum of Coef * radial velocity
extern double CoefV[kParamFreqRows][5];
extern double CoefW[kParamFreqRows][5];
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
void AntennaGeometryUpdate();
void XmitFreqSortRows();
// ave_stop = value, written into slot 0; for 1 slot 0 is also flushed.
void AveStopSet(uint8_t value);
void ProfileShearFlagsAnd(uint32_t mask);
void TimeShearFlagsAnd(uint32_t mask);
void ProfileShearFlagsOr(uint32_t mask);
void TimeShearFlagsOr(uint32_t mask);

// The key of slot s ("...\\Parameters\\%d").
void SlotKeyName(int slot, char* out, size_t size);
