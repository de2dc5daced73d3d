// Values read from the store held to the ranges a value typed on n0 must keep. The store is
// outside input (an import, an editor, a damaged or foreign set): a value out of range
// would hang or overflow the service. Each one found is replaced by its default, and an
// event (kStoredValueEvent) names the value, what was stored and the default taken.
#pragma once
#include <cstdint>

constexpr uint32_t kStoredValueEvent = 0xA0002720;  // warning: value name, stored, default

// Checks the loaded settings and parameter set (after SettingsLoad has read them) and
// mends what is out of range, with the derived geometry recomputed. Returns how many
// values were replaced.
int StoredValuesCheck();

// Reports one stored value that was out of range and replaced, as StoredValuesCheck does.
void StoredValueReplaced(const char* name, const char* stored, const char* taken);

// A zone index as the time-zone command can make it: a TimeZoneTable row, or a fixed
// offset of at most 12 hours (indices 280..1720).
bool StoredZoneIndexValid(int64_t index);

// The built-in min_height, step, max_height and noise, taken when the stored ones do not
// hang together.
constexpr double kBuiltInHeights[4] = {30.0, 20.0, 210.0, 270.0};

// The four heights as the commands keep them together (each checked against the others).
bool StoredHeightsValid(double min_height, double step, double max_height, double noise);
