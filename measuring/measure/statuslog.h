// The daily status log: one line of sensor values per averaging interval in
// <log folder>/YYYYMM/MMDD.log (by the zone of interface n1), with two header lines when the
// file is new. Header and line are built by plain functions; StatusLogWrite is the glue.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// The layout settings of the log.
struct StatusLogLayout {
  int tempSensors = 2;          // NmbTempSensors
  int voltages = 0;             // NmbVoltages
  int digitalIn = 0;            // NmbDigitalIn (0..3)
  bool digitalFlag = false;     // NmbDigitalIn was configured as 11
  int counterIn = 0;            // NmbCounterIn
  std::string header1;          // LoggingHeader1
  std::string header2;          // LoggingHeader2
};
StatusLogLayout StatusLogLayoutFromSettings();

// The values of one line.
struct StatusLogValues {
  double ambient = 15.0;        // AmbientTemperature
  double sensor[3] = {15.0, 15.0, 15.0};  // SensorTemperature
  double voltage[2] = {0.0, 0.0};          // interval means
  uint32_t digital[3] = {0, 0, 0};         // digital inputs 1..3
  int32_t counter = 0;                     // CounterValue
};

// Counter layout: NmbDigitalIn configured as 11, one counter and no voltage channel.
bool StatusLogCounterLayout(const StatusLogLayout& l);
// The header lines of a new file (each ending in "\r\n"; may be empty).
std::string StatusLogHeader(const StatusLogLayout& l);
// The data line of broken-down time tm (already in the log's zone) with the zone's text.
std::string StatusLogLine(const StatusLogLayout& l, const StatusLogValues& v, const struct tm& tm,
                          const char* zone);
// "YYYYMM/MMDD.log" below the log folder, as path components.
std::string StatusLogFolderName(const struct tm& tm);
std::string StatusLogFileName(const struct tm& tm);

// Opens (creating the month folder) the day's file of tm below folder for appending.
// Returns the fd or -1.
int StatusLogOpen(const char* folder, const struct tm& tm);

// Inputs of the measurement cycle that the line shows and that the log clears afterwards.
struct StatusLogInputs {
  double ambient = 15.0;
  const double* sensor = nullptr;     // 3 entries (SensorTemperature)
  uint32_t* digital = nullptr;        // 3 entries (DigitalInputs), cleared afterwards
  int32_t* counter = nullptr;         // CounterValue, cleared afterwards
  double* voltageSums = nullptr;      // 2 entries (VoltageSums), made means, cleared afterwards
  int32_t* voltageCounts = nullptr;   // 2 entries (VoltageCounts), cleared afterwards
};
// The interval's line for time t: voltage sums become means, the line goes into the day's
// file (headers first when the file is empty), then the voltage sums and counts, the
// digital inputs and the counter are cleared, also when the file could not be opened.
void StatusLogWrite(const char* folder, time_t t, const StatusLogInputs& in);
