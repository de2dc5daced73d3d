/*
 * Holds the settings and parameter set loaded from the store to the ranges the commands keep, and
 * replaces each value out of range by its default. Every replacement passes through Tell, which
 * counts it and writes a warning event with the name, the stored text and the default.
 * StoredValuesCheck clears that count when it starts and returns it. Heights are checked first
 * because later bounds derive from them, and the service's time zone before the interfaces' zones
 * that fall back to it. A replaced geometry value triggers one recomputation at the end.
 */
#include "measuring/station/stored_checks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "Source/SERVICE.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/station/timezone.h"

namespace {

std::string Text(double v) {
  char t[64];
  // %g keeps six significant digits, so 1234567 is reported as 1.23457e+06.
  std::snprintf(t, sizeof t, "%g", v);
  return t;
}

int g_replaced = 0;

void Tell(const std::string& name, const std::string& stored, const std::string& taken) {
  ++g_replaced;
  ServiceReportEvent4(ServiceEventWarning, "", 0, kStoredValueEvent, name.c_str(), stored.c_str(), taken.c_str(),
                      nullptr);
}

}  // namespace

void StoredValueReplaced(const char* name, const char* stored, const char* taken) { Tell(name, stored, taken); }

namespace {

// A double within [lo, hi] (finite), else the default.
bool CheckDouble(const std::string& name, double& v, double lo, double hi, double def) {
  // NaN and infinities fail isfinite and are replaced; both bounds are inclusive. Returns true
  // only when it replaced the value.
  if (std::isfinite(v) && v >= lo && v <= hi) return false;
  Tell(name, Text(v), Text(def));
  v = def;
  return true;
}

template <typename T>
bool CheckInt(const std::string& name, T& v, int64_t lo, int64_t hi, T def) {
  // Widened to int64_t so an unsigned field compares by its value; sync_mode 20 against 0..15 is
  // reported as 20 and set to 7.
  const int64_t x = static_cast<int64_t>(v);
  if (x >= lo && x <= hi) return false;
  Tell(name, std::to_string(x), std::to_string(static_cast<int64_t>(def)));
  v = def;
  return true;
}

std::string Indexed(const char* format, int a, int b = 0) {
  char t[64];
  std::snprintf(t, sizeof t, format, a, b);
  return t;
}

// The heights hang together as the commands keep them (each typed value is checked against
// the others): a stored combination they could not have made is replaced as a whole.
void HeightsValid(double min, double stp, double max, double noi, bool ok[4]) {
  // With the built-in 30, 20, 210 and 270, min lies in [20, 190], step within 5..50, 60 and 180,
  // max in [50, 990] and noise in [250, 1210], so all hold. NaN fails every comparison.
  ok[0] = min >= stp && min <= max - stp;
  ok[1] = stp >= 5.0 && stp <= 50.0 && stp <= 2.0 * min && stp <= max - min;
  ok[2] = max >= min + stp && max <= min + 48.0 * stp + 1e-7;
  ok[3] = noi >= max + 2.0 * stp - 1e-7 && noi <= max + 1000.0;
}

bool CheckHeights() {
  const char* names[4] = {"min_height", "step", "max_height", "noise"};
  double* vars[4] = {&parameter_set::min_height, &parameter_set::step, &parameter_set::max_height,
                     &parameter_set::noise};
  const double* defaults = kBuiltInHeights;
  bool ok[4];
  HeightsValid(parameter_set::min_height, parameter_set::step, parameter_set::max_height,
               parameter_set::noise, ok);
  bool any = false;
  for (int i = 0; i < 4; ++i) any = any || !(ok[i] && std::isfinite(*vars[i]));
  if (!any) return false;
  // Only the failing values are reported and counted, but all four take the built-in values, since
  // a partial mix need not fit together.
  for (int i = 0; i < 4; ++i) {
    if (!(ok[i] && std::isfinite(*vars[i]))) Tell(names[i], Text(*vars[i]), Text(defaults[i]));
    *vars[i] = defaults[i];
  }
  return true;
}

}  // namespace

// Same test as CheckHeights without replacing or reporting: true only when all four relations hold
// and all four values are finite.
bool StoredHeightsValid(double min, double stp, double max, double noi) {
  bool ok[4];
  HeightsValid(min, stp, max, noi, ok);
  for (int i = 0; i < 4; ++i)
    if (!ok[i]) return false;
  return std::isfinite(min) && std::isfinite(stp) && std::isfinite(max) && std::isfinite(noi);
}

bool StoredZoneIndexValid(int64_t index) {
  return (index >= 0 && index < TimeZoneRowCount()) || (index >= 280 && index <= 1720);
}

int StoredValuesCheck() {
  g_replaced = 0;
  bool geometry = false;

  // ---- Parameter set (slot 0).
  geometry |= CheckHeights();
  // A zero fecho is left as it is; any other value must lie between 0 and the already mended
  // max_height.
  if (parameter_set::fecho != 0.0)
    CheckDouble("fecho", parameter_set::fecho, 0.0, parameter_set::max_height, 0.0);
  // Lowest averaging time: twice noise plus two steps over the sound speed, rounded up, with 340
  // taken when the speed is not positive. For 270, 20 and 340, 620 / 340 = 1.82 gives 2.
  const double ave_low =
      std::ceil(2.0 * (parameter_set::noise + 2.0 * parameter_set::step) /
                (MeasuredValuesGet().SoundSpeed > 0.0 ? MeasuredValuesGet().SoundSpeed : 340.0));
  if (parameter_set::ave_time != 0)
    CheckInt("ave_time", parameter_set::ave_time, static_cast<int64_t>(ave_low), 2147483647,
             uint32_t{600});
  // Synchronisation flags (bit 3 centres the interval); stores of older versions hold any of them.
  CheckInt("sync", parameter_set::sync_mode, 0, 15, uint8_t{7});
  geometry |= CheckInt("azimuthOffset", parameter_set::azimuthOffset, 0, 3, uint8_t{0});
  for (int n = 0; n < kParamAntennas; ++n) {
    CheckInt(Indexed("sdr_prmtr[%d].vol", n), parameter_set::sdr_prmtr[n].vol, 1, 4095,
             uint32_t{4095});
    CheckInt(Indexed("mng_flags[%d].autovol", n), parameter_set::mng_flags[n].autovol, 0, 1,
             uint8_t{1});
    // Antennas from kParamRass on get only the volume checks; range, autorange, azimuth and
    // frequencies are checked below it.
    if (n >= kParamRass) break;
    CheckInt(Indexed("sdr_prmtr[%d].range", n), parameter_set::sdr_prmtr[n].range, 0, 2,
             uint8_t{0});
    // Antenna 2 defaults to manual range and gets no azimuth check; the other azimuth defaults are
    // n * 90 below 2 and (n - 1) * 90 above, e.g. 180 for n = 3.
    CheckInt(Indexed("mng_flags[%d].autorange", n), parameter_set::mng_flags[n].autorange, 0, 1,
             uint8_t{n == 2 ? uint8_t{0} : uint8_t{1}});
    // An azimuth as the azimuth command stores it: reduced to one turn.
    if (n != 2)
      geometry |= CheckDouble(Indexed("azimuth[%d]", n), parameter_set::azimuth[n], 0.0,
                              360.0 - 1e-9, n < 2 ? n * 90.0 : (n - 1) * 90.0);
    // (The zeniths are derived from the transmit frequencies, not taken from the store.)
    for (int f = 0; f < kParamFreqRows; ++f) {
      // Zero frequencies are skipped. The upper bound is MaxXmitFreq but never below 6000. Rows
      // after the first default to 0, and row 0's default depends on LowPowerMode, then
      // AntennaKind.
      if (parameter_set::xmit_freq[f][n] != 0.0)
        geometry |= CheckDouble(
            Indexed("xmit_freq[%d][%d]", f, n), parameter_set::xmit_freq[f][n],
            service_settings::MinXmitFreq,
            service_settings::MaxXmitFreq > 6000.0 ? service_settings::MaxXmitFreq : 6000.0,
            f != 0                               ? 0.0
            : service_settings::LowPowerMode     ? 1700.0
            : service_settings::AntennaKind == 4 ? 3000.0
                                                 : 1502.0);
    }
  }
  // A replaced index takes its own position i, which can create a duplicate that the next check
  // catches.
  for (int i = 0; i < 3; ++i)
    geometry |= CheckInt(Indexed("basis_3d[%d]", i), parameter_set::basis_3d[i], 0, 4,
                         static_cast<uint8_t>(i));
  // Any two equal indices reset all three to 0, 1, 2 with one event. It names index 1 when that
  // index is in the equal pair, else index 2: {0, 0, 2} reports basis_3d[1] stored 0, taken 1.
  if (parameter_set::basis_3d[0] == parameter_set::basis_3d[1] ||
      parameter_set::basis_3d[0] == parameter_set::basis_3d[2] ||
      parameter_set::basis_3d[1] == parameter_set::basis_3d[2]) {
    const int twice = parameter_set::basis_3d[1] == parameter_set::basis_3d[0] ||
                              parameter_set::basis_3d[1] == parameter_set::basis_3d[2]
                          ? 1
                          : 2;
    Tell(Indexed("basis_3d[%d]", twice), Text(parameter_set::basis_3d[twice]), Text(twice));
    for (int i = 0; i < 3; ++i) parameter_set::basis_3d[i] = static_cast<uint8_t>(i);
    geometry = true;
  }
  CheckDouble("rass_distance", parameter_set::rass_distance, 0.0, 1e6, 6.0);
  CheckInt("dc_method", parameter_set::dc_method, 0, 4, uint8_t{4});
  CheckInt("clustFaulted", parameter_set::clustFaulted, 0, 1, uint8_t{0});
  CheckInt("clustNoise", parameter_set::clustNoise, 0, 1, uint8_t{0});

  // ---- Service settings.
  CheckInt("HeartBeatInterval", service_settings::HeartBeatInterval, 5, 300, uint32_t{10});
  for (int i = 0; i < 4; ++i)
    CheckDouble(Indexed("zc_coeff[%d]", i), service_settings::zc_coeff[i], -1e6, 1e6,
                i == 0 ? 1.0 : 0.0);
  CheckDouble("a3_factor", service_settings::a3_factor, 0.0, 1e6, 1.0);
  CheckDouble("MinXTLVariance", service_settings::MinXTLVariance, -1e6, 1e6, 0.05);
  CheckDouble("MinXTLLevel", service_settings::MinXTLLevel, -1e6, 1e6, -6.0);
  CheckDouble("MaxXTLLevel", service_settings::MaxXTLLevel, -1e6, 1e6, -0.01);
  CheckDouble("MinVerticalRatio", service_settings::MinVerticalRatio, -1e6, 1e6, 20.0);
  CheckDouble("MaxInclinedRatio", service_settings::MaxInclinedRatio, -1e6, 1e6, 50.0);
  CheckDouble("MaxCaseTemperature", service_settings::MaxCaseTemperature, -1e6, 1e6, 50.0);
  CheckDouble("SigmaCorrection", service_settings::SigmaCorrection, -1e6, 1e6, 0.4);
  CheckInt("AutoRangeMinHeight", service_settings::AutoRangeMinHeight, 0, 100000, uint32_t{100});
  CheckInt("AutoRangeMaxHeight", service_settings::AutoRangeMaxHeight, 0, 100000, uint32_t{500});
  CheckInt("NewEvalPastSteps", service_settings::NewEvalPastSteps, 0, 1000, uint32_t{2});
  CheckInt("NewEvalDownSteps", service_settings::NewEvalDownSteps, 0, 1000, uint32_t{2});
  CheckInt("NewEvalUpSteps", service_settings::NewEvalUpSteps, 0, 1000, uint32_t{2});

  // ---- Time zones: the service's and each interface's.
  const int32_t local = TimeZoneLocalIndex();
  if (!StoredZoneIndexValid(service_settings::std_tz)) {
    Tell("std_tz", std::to_string(service_settings::std_tz), std::to_string(local));
    service_settings::std_tz = static_cast<uint32_t>(local);
  }
  // Checked after std_tz so an interface with a bad zone takes the already valid service zone;
  // entries without a name are skipped.
  for (int n = 0; n < kProtocolCount; ++n) {
    if (protocols[n].name == nullptr || StoredZoneIndexValid(protocols[n].tz)) continue;
    Tell(Indexed("protocols[%d].tz", n), std::to_string(protocols[n].tz),
         std::to_string(service_settings::std_tz));
    protocols[n].tz = static_cast<int32_t>(service_settings::std_tz);
  }

  if (geometry) {
    AzimuthOffsetApply(parameter_set::azimuthOffset);
    AntennaGeometryUpdate();
  }
  // Counts events, not fields: mended heights set four values but count only the reported ones,
  // and a basis duplicate counts one.
  return g_replaced;
}
