// Command handlers of the measuring parameters, antennas, transmit frequencies and
// interfaces. Each checks service mode and its limits, stores the value in its variable,
// writes it at once into the store (slot 0 for set values, the service key for service
// settings) and sets prmtr_changed where the measurement must start a new interval.
// Refusals are reported (level 2, internal faults level 7) and return non-zero.
#pragma once
#include <cstdint>
#include <vector>

// FreqResolution and FreqMinDistance (the beam measurement's) and AutomaticRangeStated: what
// the command thread reads and tells of the measurement (measuring/measure/measurement.h).
#include "measuring/measure/measurement.h"

// P = N for the numeric settings (keyword token, value, antenna mask).
int ValueSetter(int keyword, double v, uint32_t antennas);
// The wind basis from exactly three acoustic antennas (or, empty mask, recomputed only).
int BasisSet(uint32_t antennas);
// volume = N [auto] / volume = auto.
int VolumeSet(bool has_value, double v, bool automatic, uint32_t antennas);
// range = center|upper|lower [auto] / range = auto (position token, 0 = none).
int RangeSet(int position, bool automatic, uint32_t antennas);
// One transmit frequency checked and appended to the list.
int FreqListAdd(std::vector<double>& list, double v);
// The list applied to the frequency rows of the selected antennas.
int XmitFreqApply(const std::vector<double>& list, uint32_t antennas);
// dcscheme = t7188|t7387|t7388|t7488|t7306 (scheme token).
int DcSchemeSet(int scheme);
// synchronize [= on|off|center] (token, 0 = none).
int SyncSet(int mode);
// Adds the height range a..b (metres) to a level mask.
int LevelRangeAdd(uint8_t mask[7], double a, double b);
// An interface is active when it and every interface before it have a record with a name:
// interface words are resolved by a walk from n0 that stops at the first record without one
// (n3..n6 are named by the settings loader; send2Host = 0 / support2Hosts = 0 take n4, n5 /
// n6 out). A statement naming an inactive interface must change nothing, not even n0's
// settings by an empty mask.
bool InterfaceActive(int n);
// 0 when every interface of the mask is active, else 1 after a level-2 message naming the
// first inactive one.
int InterfaceMaskRefused(uint32_t interfaces);
// The level mask of the interfaces n0..n2 in the mask.
int OutputLevelsSet(uint32_t interfaces, const uint8_t mask[7]);
// The zone (index) of the interfaces in the mask; n0 also sets std_tz.
int TimeZoneSet(uint32_t interfaces, int32_t zone);
// Zone index of a zone keyword with an optional offset number, -1 (reported) when illegal.
int32_t ZoneFromWords(int zone_keyword, bool has_number, double number);
// portnr = N for the interfaces in the mask.
int PortSet(double v, bool automatic, uint32_t interfaces);
// Stops and starts the send service (in the background).
void SendServiceRestart();
