/*
 * Handles the operator's setting commands: it checks each value against limits derived from the
 * other measuring parameters, keeps it in parameter_set, service_settings or protocols, and writes
 * it at once with a fixed byte width into slot 0 or the service key. The heights depend on each
 * other (step, then min_height < max_height < noise), so a change to one can move another or
 * redraw the level masks of n0..n2. Most entry points begin with ServiceModeGate. A value nearly
 * equal to the current one returns 0 without writing. prmtr_changed is set only where the
 * measurement must take up the new value.
 */
#include "measuring/control/setting_commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <strings.h>

#include "measuring/control/keywords.h"
#include "measuring/station/slots.h"
#include "measuring/control/paramsets.h"
#include "measuring/station/interfaces.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/station/timezone.h"
#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "measuring/control/interface_threads.h"

namespace {

// Bit 0x20 of an antenna mask sits above the five acoustic bits: the distance setting accepts it
// alone, while RangeSet and XmitFreqApply refuse any mask that contains it.
constexpr uint32_t kRassBit = 0x20;
// Acoustic antennas 0..4; in the handlers below an empty mask stands for all five of them.
constexpr uint32_t kAcousticBits = 0x1F;

// Service-key writes and zone changes run under SchedulerMutex, as the scheduler's own
// switches do (when main has created it).
class SchedulerHold {
 public:
  // held_ records whether the lock was taken, so the destructor unlocks only then; before main
  // creates SchedulerMutex, nothing is locked.
  SchedulerHold() : held_(SchedulerMutex != nullptr) {
    if (held_) SchedulerLock();
  }
  ~SchedulerHold() {
    if (held_) SchedulerUnlock();
  }
  // Not copyable, so two objects can never release one lock.
  SchedulerHold(const SchedulerHold&) = delete;
  SchedulerHold& operator=(const SchedulerHold&) = delete;

 private:
  bool held_;
};

// Builds an indexed store value name such as "azimuth[3]"; the text is cut at 63 characters.
std::string Name(const char* format, int a) {
  char text[64];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

std::string Name2(const char* format, int a, int b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Each writer stores the value's raw bytes as binary below the slot 0 key, with a fixed width: 8
// for a double, 4 for 32-bit values, 1 for a byte.
void WriteDouble(const std::string& name, double v) { KeyWriteBinary(kSlot0Key, name.c_str(), &v, sizeof v); }
void WriteU32(const std::string& name, uint32_t v) { KeyWriteBinary(kSlot0Key, name.c_str(), &v, 4); }
void WriteI32(const std::string& name, int32_t v) { KeyWriteBinary(kSlot0Key, name.c_str(), &v, 4); }
void WriteByte(const std::string& name, uint8_t v) { KeyWriteBinary(kSlot0Key, name.c_str(), &v, 1); }

// The lock is held only for this single service-key write.
void WriteService(const char* name, uint32_t v) {
  SchedulerHold hold;
  KeyWriteDword(kServiceKey, name, v);
}

// "?" keeps a null word out of the %s of the messages.
const char* Word(int token) {
  const char* w = KeywordWord(token);
  return w ? w : "?";
}

// Logs the range as "lo <= word <= hi" and returns 1, so that a refusal reads as "return
// Illegal(...)".
int Illegal(double lo, int keyword, double hi) {
  LogMessage(2, "illegal value: %g <= %s <= %g", lo, Word(keyword), hi);
  return 1;
}

int NotForAntennas() {
  LogMessage(2, "not allowed for the antennas given");
  return 1;
}

// Index of a level mask position; never outside 0..55 whatever the settings hold.
int LevelIndex(double x) {
  // NaN and negative values fail x > 0 and give 0, and fractions are cut: 3.7 gives 3.
  if (!(x > 0.0)) return 0;
  if (x >= 55.0) return 55;
  return static_cast<int>(x);
}

void MaskBit(uint8_t mask[7], int bit, bool on) {
  // Bits 0..55 spread over the 7 bytes, low bit first: bit 13 is byte 1, value 0x20.
  uint8_t b = static_cast<uint8_t>(1u << (bit % 8));
  if (on) {
    mask[bit / 8] |= b;
  } else {
    mask[bit / 8] &= static_cast<uint8_t>(~b);
  }
}

// The interfaces n0..n2 that have a record.
template <typename F>
void ForServedInterfaces(F f) {
  for (int n = 0; n <= 2; ++n) {
    // An interface without a name is skipped, so the masks of hidden interfaces are neither
    // changed nor written.
    if (protocols[n].name) f(n);
  }
}

// After a change of min_height or max_height: the levels between them are selected.
void LevelMasksAddRange() {
  // Only adds bits, keeping any already set below the range. The result of LevelRangeAdd is not
  // checked: the mask is written whatever it did.
  ForServedInterfaces([](int n) {
    LevelRangeAdd(protocols[n].hset, parameter_set::min_height, parameter_set::max_height);
    SlotHsetWrite(0, n, protocols[n].hset);
  });
}

// After a change of step: the height levels are selected anew from min_height to
// max_height; the noise levels stay.
void LevelMasksRecompute() {
  ForServedInterfaces([](int n) {
    // With a new step, each height bit stands for another height, so bits 0..47 are cleared first;
    // noise bits 48..55 are kept.
    for (int bit = 0; bit < 48; ++bit) MaskBit(protocols[n].hset, bit, false);
    LevelRangeAdd(protocols[n].hset, parameter_set::min_height, parameter_set::max_height);
    SlotHsetWrite(0, n, protocols[n].hset);
  });
}

void LevelMasksWrite() {
  // The masks are written again unchanged after a noise change.
  ForServedInterfaces([](int n) { SlotHsetWrite(0, n, protocols[n].hset); });
}

// n4 and n5 (send2Host) or n6 (support2Hosts) are shown or hidden.
void SendInterfacesShow(int first, int last, bool on) {
  static const char* const kNames[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6"};
  // kNames is indexed by n, so first..last must stay within 0..6. A null name also makes
  // InterfaceActive false for every later interface. In both cases the zone goes back to std_tz.
  for (int n = first; n <= last; ++n) {
    if (on) {
      protocols[n].name = kNames[n];
      protocols[n].kind = &kProtocolKindNone;
    } else {
      protocols[n].name = nullptr;
      protocols[n].kind = nullptr;
    }
    protocols[n].tz = static_cast<int32_t>(service_settings::std_tz);
  }
}

int SetMinHeight(int keyword, double v) {
  // Example: with step 10 and max_height 200, values from 10 to 190 are taken.
  const double lo = parameter_set::step, hi = parameter_set::max_height - parameter_set::step;
  if (v < lo || v > hi) return Illegal(lo, keyword, hi);
  if (MathNearlyEqual(v, parameter_set::min_height)) return 0;
  parameter_set::min_height = v;
  WriteDouble("min_height", v);
  LevelMasksAddRange();
  parameter_set::prmtr_changed = 1;
  return 0;
}

int SetMaxHeight(int keyword, double v) {
  // lo is one step above min_height. hi allows at most 48 steps (the height bits), lowered to two
  // steps under the last grid level below noise. Example: min 40, step 20, noise 700: 40+48*20 =
  // 1000, trunc(660/20) = 33, so (33-2)*20+40 = 660 wins.
  const double lo = parameter_set::min_height + parameter_set::step;
  double hi = parameter_set::min_height + 48.0 * parameter_set::step;
  if (parameter_set::step > 0.0)
    hi = std::min(hi, parameter_set::min_height +
                          (std::trunc((parameter_set::noise - parameter_set::min_height) /
                                      parameter_set::step) -
                           2.0) *
                              parameter_set::step);
  if (v < lo || v > hi) return Illegal(lo, keyword, hi);
  // The value must sit on the step grid from min_height. Example: min 40, step 20, v 130: q = 4.5,
  // and the log suggests 120 or 140.
  const double q = (v - parameter_set::min_height) / parameter_set::step;
  if (!MathNearlyEqual(q, std::round(q))) {
    const double below = parameter_set::min_height + std::floor(q) * parameter_set::step;
    LogMessage(2, "illegal value: use %g or %g instead of %g for %s", below,
               below + parameter_set::step, v, Word(keyword));
    return 1;
  }
  if (MathNearlyEqual(v, parameter_set::max_height)) return 0;
  // The fixed echo follows a lowered maximum, and stays at the maximum when it was there.
  if (parameter_set::fecho > v || parameter_set::fecho >= parameter_set::max_height) {
    parameter_set::fecho = v;
    WriteDouble("fecho", parameter_set::fecho);
  }
  parameter_set::max_height = v;
  WriteDouble("max_height", v);
  // The new maximum is stored before the masks are redrawn, so LevelRangeAdd clears bits above it.
  LevelMasksAddRange();
  parameter_set::prmtr_changed = 1;
  return 0;
}

int SetStep(int keyword, double v) {
  // Example: min 20, max 200: min(40, 180, 50) = 40, so the step may be 5..40; in low power mode
  // at most 30.
  double hi = std::min({2.0 * parameter_set::min_height,
                        parameter_set::max_height - parameter_set::min_height, 50.0});
  if (service_settings::LowPowerMode == 1) hi = std::min(hi, 30.0);
  if (v < 5.0 || v > hi) return Illegal(5.0, keyword, hi);
  if (MathNearlyEqual(v, parameter_set::step)) return 0;
  parameter_set::step = v;
  WriteDouble("step", v);
  LevelMasksRecompute();
  parameter_set::prmtr_changed = 1;
  return 0;
}

int SetNoise(int keyword, double v) {
  // lower is two steps above max_height (at least 290 in low power mode), and upper is 1000 above
  // max_height.
  double lower = parameter_set::max_height + 2.0 * parameter_set::step;
  if (service_settings::LowPowerMode == 1) lower = std::max(lower, 290.0);
  const double upper = parameter_set::max_height + 1000.0;
  if (parameter_set::step > 0.0) {
    // An off-grid value is moved onto the grid counted from lower, toward lower. Example: max 200,
    // step 20, lower 240: v 255 gives k 0.75 and becomes 240; v 230 gives k -0.5, ceil -0, and
    // becomes 240; v 215 gives k -1.25 and becomes 220, which is then refused.
    const double r = std::fmod(v - parameter_set::max_height, parameter_set::step);
    if (!MathNearlyEqual(r, 0.0) && !MathNearlyEqual(std::fabs(r), parameter_set::step)) {
      const double k = (v - lower) / parameter_set::step;
      v = lower + (v > lower ? std::floor(k) : std::ceil(k)) * parameter_set::step;
    }
  }
  if (v < lower || v > upper) return Illegal(lower, keyword, upper);
  if (MathNearlyEqual(v, parameter_set::noise)) return 0;
  parameter_set::noise = v;
  WriteDouble("noise", v);
  parameter_set::prmtr_changed = 1;
  // The noise bits count from noise, so the masks are written again after the change.
  LevelMasksWrite();
  return 0;
}

int SetAverageTime(int keyword, double v) {
  // lo is 2*(noise + 2*step)/SoundSpeed. Example: noise 700, step 20, speed 340 gives about 4.35.
  // The accepted value is cut to a whole number: 9.8 is stored as 9.
  const double lo = 2.0 * (parameter_set::noise + 2.0 * parameter_set::step) /
                    MeasuredValuesGet().SoundSpeed,
               hi = 2147483647.0;
  if (v < lo || v > hi) return Illegal(lo, keyword, hi);
  const uint32_t t = static_cast<uint32_t>(v);
  if (t == parameter_set::ave_time) return 0;
  parameter_set::ave_time = t;
  WriteU32("ave_time", t);
  parameter_set::prmtr_changed = 1;
  return 0;
}

double Reduce360(double a) {
  // fmod keeps the sign, so -30 stays -30 and then becomes 330; 725 becomes 5.
  a = std::fmod(a, 360.0);
  if (a < 0.0) a += 360.0;
  return a;
}

int SetAzimuth(double v, uint32_t antennas) {
  // Only an empty antenna mask is allowed. The test is against azimuth[0] alone.
  if (antennas) return NotForAntennas();
  if (MathNearlyEqual(Reduce360(v), parameter_set::azimuth[0])) return 0;
  // Entries 0, 1, 3 and 4 get v, v+90, v+180 and v+270; entry 2 is always 0. Example v 30: 30,
  // 120, 0, 210, 300.
  for (int n = 0; n < 5; ++n) {
    const int position = n < 2 ? n : n - 1;
    parameter_set::azimuth[n] = n == 2 ? 0.0 : Reduce360(v + 90.0 * position);
    WriteDouble(Name("azimuth[%d]", n), parameter_set::azimuth[n]);
  }
  AzimuthOffsetApply(parameter_set::azimuthOffset);
  AntennaGeometryUpdate();
  parameter_set::prmtr_changed = 1;
  return 0;
}

int SetAzimuthOffset(double v) {
  // Only 0, 90, 180 or 270 (nearly equal) are taken; 360 is refused. The quarter 0..3 is stored,
  // not the degrees: 180 is stored as 2.
  int quarter = -1;
  for (int q = 0; q < 4; ++q) {
    if (MathNearlyEqual(v, 90.0 * q)) quarter = q;
  }
  if (quarter < 0) {
    LogMessage(2, "Only the values: 0, 90, 180, or 270 are allowed as azimuth offset !");
    return 1;
  }
  if (quarter == parameter_set::azimuthOffset) return 0;
  parameter_set::azimuthOffset = static_cast<uint8_t>(quarter);
  WriteByte("azimuthOffset", parameter_set::azimuthOffset);
  AzimuthOffsetApply(parameter_set::azimuthOffset);
  AntennaGeometryUpdate();
  parameter_set::prmtr_changed = 1;
  return 0;
}

// A cluster threshold kept as a 32-bit integer.
int SetCluster(int keyword, double v, int32_t& var, const char* name) {
  // Values outside int32 are refused. The cast cuts toward zero: 2.9 gives 2, -2.9 gives -2.
  if (v < static_cast<double>(INT32_MIN) || v > static_cast<double>(INT32_MAX)) {
    return Illegal(static_cast<double>(INT32_MIN), keyword, static_cast<double>(INT32_MAX));
  }
  const int32_t t = static_cast<int32_t>(v);
  if (t == var) return 0;
  var = t;
  WriteI32(name, t);
  parameter_set::prmtr_changed = 1;
  return 0;
}

int SetClusterFlag(double v, uint8_t& var, const char* name) {
  // Any non-zero value, such as 0.5 or -3, counts as 1.
  const uint8_t f = v != 0.0 ? 1 : 0;
  if (f == var) return 0;
  var = f;
  WriteByte(name, f);
  parameter_set::prmtr_changed = 1;
  return 0;
}

// supportMess, send2Host, support2Hosts: 0 or 1.
int SetSwitch(int keyword, double v, uint32_t& var, const char* name, const std::function<void(bool)>& after) {
  // Only 0 or 1 (nearly) is taken. The value goes to the service key, prmtr_changed is not set,
  // and `after` runs only on a real change.
  if (!MathNearlyEqual(v, 0.0) && !MathNearlyEqual(v, 1.0)) return Illegal(0.0, keyword, 1.0);
  const uint32_t on = MathNearlyEqual(v, 1.0) ? 1 : 0;
  if (on == var) return 0;
  var = on;
  WriteService(name, on);
  if (after) after(on == 1);
  return 0;
}

}  // namespace

int ValueSetter(int keyword, double v, uint32_t antennas) {
  // ServiceModeGate is asked before any keyword is looked at, so a refusal there covers every
  // setting.
  if (ServiceModeGate()) return 1;
  switch (keyword) {
    case KW_MINHEIGHT:
      return SetMinHeight(keyword, v);
    case KW_MAXHEIGHT:
      return SetMaxHeight(keyword, v);
    case KW_STEP:
      return SetStep(keyword, v);
    case KW_NOISE:
      return SetNoise(keyword, v);
    case KW_AVERAGETIME:
      return SetAverageTime(keyword, v);
    case KW_AZIMUTH:
      return SetAzimuth(v, antennas);
    case KW_AZOFFSET:
      return SetAzimuthOffset(v);
    case KW_DISTANCE:
      // Allowed with an empty mask or with the 0x20 bit alone. The magnitude is stored (-120
      // becomes 120), and prmtr_changed is not set.
      if (antennas != 0 && antennas != kRassBit) return NotForAntennas();
      if (!MathNearlyEqual(std::fabs(v), parameter_set::rass_distance)) {
        parameter_set::rass_distance = std::fabs(v);
        WriteDouble("rass_distance", parameter_set::rass_distance);
      }
      return 0;
    case KW_FIXEDECHO:
      // The fixed echo may lie from 0 to max_height; no new interval is asked for.
      if (v < 0.0 || v > parameter_set::max_height)
        return Illegal(0.0, keyword, parameter_set::max_height);
      if (!MathNearlyEqual(v, parameter_set::fecho)) {
        parameter_set::fecho = v;
        WriteDouble("fecho", v);
      }
      return 0;
    case KW_ABSSIGNIFICANCE:
      return SetCluster(keyword, v, parameter_set::clustAbsSig, "clustAbsSig");
    case KW_RELSIGNIFICANCE:
      return SetCluster(keyword, v, parameter_set::clustRelSig, "clustRelSig");
    case KW_SNTHRESHOLD:
      return SetCluster(keyword, v, parameter_set::clustSNLevel, "clustSNLevel");
    case KW_INTRATIO:
      return SetCluster(keyword, v, parameter_set::clustIntRatio, "clustIntRatio");
    case KW_TOLFAULTED:
      return SetClusterFlag(v, parameter_set::clustFaulted, "clustFaulted");
    case KW_INCLNOISE:
      return SetClusterFlag(v, parameter_set::clustNoise, "clustNoise");
    case KW_HEARTBEAT: {
      // 5..300, cut to a whole number and kept in the service key.
      if (v < 5.0 || v > 300.0) return Illegal(5.0, keyword, 300.0);
      const uint32_t s = static_cast<uint32_t>(v);
      if (s != service_settings::HeartBeatInterval) {
        service_settings::HeartBeatInterval = s;
        WriteService("HeartBeatInterval", s);
      }
      return 0;
    }
    case KW_SUPPORTMESS:
      return SetSwitch(keyword, v, service_settings::SupportMessaging, "SupportMessaging", nullptr);
    case KW_SEND2HOST:
      return SetSwitch(keyword, v, service_settings::Send2Host, "Send2Host",
                       [](bool on) { SendInterfacesShow(4, 5, on); });
    case KW_SUPPORT2HOSTS:
      return SetSwitch(keyword, v, service_settings::Support2Hosts, "Support2Hosts",
                       [](bool on) { SendInterfacesShow(6, 6, on); });
    default:
      // Level 7: a token the parser passed on that has no setting here.
      LogMessage(7, "illegal symbol: #%d", keyword);
      return 1;
  }
}

int BasisSet(uint32_t antennas) {
  // The gate is asked even when the mask is empty and only a recompute follows.
  if (ServiceModeGate()) return 1;
  if (antennas != 0) {
    const uint32_t acoustic = antennas & kAcousticBits;
    // Bits above 0x1F are dropped first; exactly three of bits 0..4 must remain.
    if (__builtin_popcount(acoustic) != 3) {
      LogMessage(2, "basis must be defined by %d acoustic antennas", 3);
      return 1;
    }
    unsigned i = 0;
    // The antenna numbers are stored in ascending order: mask 0b10110 gives 1, 2, 4.
    for (int a = 0; a < 5; ++a) {
      if (!(acoustic & (1u << a))) continue;
      parameter_set::basis_3d[i] = static_cast<uint8_t>(a);
      WriteByte(Name("basis_3d[%u]", static_cast<int>(i)), parameter_set::basis_3d[i]);
      ++i;
    }
  }
  // This also runs for an empty mask, so "basis" alone recomputes from the stored basis.
  AntennaGeometryUpdate();
  AntennaFlagsUpdate();
  parameter_set::prmtr_changed = 1;
  return 0;
}

int VolumeSet(bool has_value, double v, bool automatic, uint32_t antennas) {
  if (ServiceModeGate()) return 1;
  // Volume covers six bits, the 0x20 antenna included, unlike range and frequencies.
  const uint32_t selected = antennas ? antennas & 0x3F : 0x3F;
  if (has_value) {
    // Accepted 1..4095, cut to a whole number.
    if (v < 1.0 || v > 4095.0) return Illegal(1.0, KW_VOLUME, 4095.0);
    const uint32_t vol = static_cast<uint32_t>(v);
    // The value in force is the automatic one while the measurement has found one: a volume
    // equal to the hand-set value still changes what the antenna sends then.
    const MeasuredValues measured = MeasuredValuesGet();
    bool lowered = false;
    for (int n = 0; n < kParamAntennas; ++n) {
      if (!(selected & (1u << n))) continue;
      const uint32_t inForce =
          parameter_set::mng_flags[n].autovol && measured.volAuto[n] ? measured.vol[n] : parameter_set::sdr_prmtr[n].vol;
      // An antenna is skipped only when both the stored and the in-force volume already equal the
      // new one.
      if (parameter_set::sdr_prmtr[n].vol == vol && inForce == vol) continue;
      lowered = lowered || vol < inForce;
      parameter_set::sdr_prmtr[n].vol = vol;
      WriteU32(Name("sdr_prmtr[%d].vol", n), vol);
      parameter_set::prmtr_changed = 1;
    }
    // When any selected antenna's volume drops below the one in force, zx::registry::Flush is
    // called at once; raised values are not flushed here.
    if (lowered) zx::registry::Flush();
  }
  // The automatic flag is written for every selected antenna on each call, so "volume = 300"
  // without auto turns automatic off.
  for (int n = 0; n < kParamAntennas; ++n) {
    if (!(selected & (1u << n))) continue;
    parameter_set::mng_flags[n].autovol = automatic ? 1 : 0;
    WriteByte(Name("mng_flags[%d].autovol", n), parameter_set::mng_flags[n].autovol);
  }
  return 0;
}

int RangeSet(int position, bool automatic, uint32_t antennas) {
  if (ServiceModeGate()) return 1;
  // Any mask containing the 0x20 bit is refused as a whole, before any antenna is touched.
  if (antennas & kRassBit) return NotForAntennas();
  int range = -1;
  // Any other token, 0 included, leaves range at -1: only the automatic flag then changes.
  if (position == KW_CENTER) range = 0;
  if (position == KW_UPPER) range = 1;
  if (position == KW_LOWER) range = 2;
  const uint32_t selected = antennas ? antennas & kAcousticBits : kAcousticBits;
  // The value in force is the automatic one while the measurement has found one (and the
  // store holds that one too): a position equal to the hand-set value still moves it.
  const MeasuredValues measured = MeasuredValuesGet();
  for (int n = 0; n < 5; ++n) {
    if (!(selected & (1u << n))) continue;
    // From here the stored range is the statement's: an automatic one found before it is dropped.
    AutomaticRangeStated(n);
    const bool wasAutomatic = parameter_set::mng_flags[n].autorange != 0;
    const int inForce = wasAutomatic && measured.rangeAuto[n] ? measured.range[n] : parameter_set::sdr_prmtr[n].range;
    parameter_set::mng_flags[n].autorange = automatic ? 1 : 0;
    WriteByte(Name("mng_flags[%d].autorange", n), parameter_set::mng_flags[n].autorange);
    // With no position given, only the flag has been written.
    if (range < 0) continue;
    // A difference from the stored or the in-force position asks for a new interval. Example:
    // stored 1, was automatic, in force 1, statement upper (1): no new interval, but the position
    // is still written and queued so that it replaces any pending automatic write.
    if (parameter_set::sdr_prmtr[n].range != range || inForce != range) {
      parameter_set::prmtr_changed = 1;
    } else if (!wasAutomatic) {
      continue;  // fixed before, and at this position: nothing to change
    }
    parameter_set::sdr_prmtr[n].range = static_cast<uint8_t>(range);
    const std::string name = Name("sdr_prmtr[%d].range", n);
    WriteByte(name, parameter_set::sdr_prmtr[n].range);
    // The measurement's own write of an automatic value may still wait in the store's
    // queue (or be under way): the stated position goes through the same queue after it,
    // replacing it, so that the store keeps what the operator said.
    // A write the store refused refuses the statement: nothing is queued then.
    const uint8_t stated = static_cast<uint8_t>(range);
    if (StoreWriteFailureGet().error == 0) StoreWriteLater(kSlot0Key, name.c_str(), StoredType::kBinary, &stated, 1);
  }
  return 0;
}

int FreqListAdd(std::vector<double>& list, double v) {
  // The range runs from MinXmitFreq to MaxXmitFreq. Low power mode raises the lower end to at
  // least 1700; AntennaKind 4 raises it to at least 3000.
  double lo = service_settings::MinXmitFreq, hi = service_settings::MaxXmitFreq;
  if (service_settings::LowPowerMode == 1) {
    lo = std::max(lo, 1700.0);
  } else if (service_settings::AntennaKind == 4) {
    lo = std::max(lo, 3000.0);
    if (hi > 6000.0) hi = 2500.0;
  }
  if (v < lo || v > hi) return Illegal(lo, KW_TRANSMITFREQU, hi);
  if (service_settings::LowPowerMode == 1) {
    // One tone only: a second one is kept so that the list is refused when applied.
    if (list.empty()) {
      list.push_back(v);
    } else {
      list.resize(1);
      list.push_back(v);
    }
    return 0;
  }
  // The distance is checked before the count, so a too-close tone is reported even when the list
  // is full. A distance of 0 or less turns the check off.
  const double distance = FreqMinDistance();
  for (double f : list) {
    if (distance > 0.0 && std::fabs(v - f) < distance) {
      LogMessage(2, "distance between frequencies must be >= %g Hz", distance);
      return 1;
    }
  }
  // kParamFreqRows is also the number of rows XmitFreqApply fills.
  if (list.size() >= static_cast<size_t>(kParamFreqRows)) {
    LogMessage(2, "too many frequencies");
    return 1;
  }
  list.push_back(v);
  return 0;
}

int XmitFreqApply(const std::vector<double>& input, uint32_t antennas) {
  if (ServiceModeGate()) return 1;
  std::vector<double> list = input;
  // The copy is sorted in descending order, so comparing neighbours is enough for the distance
  // rule.
  std::sort(list.begin(), list.end(), [](double a, double b) { return a > b; });
  if (service_settings::LowPowerMode == 1 && list.size() > 1) {
    LogMessage(2, "too many frequencies");
    return 1;
  }
  const double distance = FreqMinDistance();
  for (size_t i = 1; i < list.size(); ++i) {
    if (distance > 0.0 && list[i - 1] - list[i] < distance) {
      LogMessage(2, "distance between frequencies must be >= %g Hz", distance);
      return 1;
    }
  }
  // The mask is checked only after the list is found good, so list errors are reported first. An
  // empty list changes nothing.
  if (antennas & kRassBit) return NotForAntennas();
  if (list.empty()) return 0;
  const uint32_t selected = antennas ? antennas & kAcousticBits : kAcousticBits;
  bool changed = false;
  for (int a = 0; a < 5; ++a) {
    if (!(selected & (1u << a))) continue;
    for (int f = 0; f < kParamFreqRows; ++f) {
      // Rows past the list are set to 0.0. Example: list {3000, 4500} gives row 0 = 4500, row 1 =
      // 3000 and 0 in every later row.
      const double value =
          static_cast<size_t>(f) < list.size() && (service_settings::LowPowerMode != 1 || f == 0)
              ? list[f]
              : 0.0;
      if (MathNearlyEqual(parameter_set::xmit_freq[f][a], value)) continue;
      parameter_set::xmit_freq[f][a] = value;
      WriteDouble(Name2("xmit_freq[%d][%d]", f, a), value);
      changed = true;
    }
  }
  // Geometry and a new interval follow only when some row really changed.
  if (changed) {
    AntennaGeometryUpdate();
    parameter_set::prmtr_changed = 1;
  }
  return 0;
}

int DcSchemeSet(int scheme) {
  if (ServiceModeGate()) return 1;
  // Each scheme token maps to the stored number 0..4. prmtr_changed is not set.
  static const struct {
    int token;
    uint8_t value;
  } kTable[] = {{KW_T7188, 0}, {KW_T7387, 1}, {KW_T7388, 2}, {KW_T7488, 3}, {KW_T7306, 4}};
  for (const auto& row : kTable) {
    if (row.token != scheme) continue;
    parameter_set::dc_method = row.value;
    WriteByte("dc_method", parameter_set::dc_method);
    return 0;
  }
  LogMessage(7, "internal parameter error: %s", Word(scheme));
  return 1;
}

int SyncSet(int mode) {
  // Unlike the other setters, this one does not ask ServiceModeGate.
  uint8_t value = 0;
  switch (mode) {
    // No token (0) stores 3. SyncRequests keeps the low two bits: 7 and 15 give 3, and 0 gives 0.
    case KW_ON: value = 7; break;
    case KW_OFF: value = 0; break;
    case KW_CENTER: value = 15; break;
    case 0: value = 3; break;
    default:
      LogMessage(7, "illegal symbol: #%d", mode);
      return 1;
  }
  parameter_set::sync_mode = value;
  parameter_set::SyncRequests = static_cast<uint8_t>(value & 3u);
  WriteByte("sync", value);
  return 0;
}

int LevelRangeAdd(uint8_t mask[7], double a, double b) {
  // Every check runs before the mask is touched, so a refusal leaves it unchanged.
  if (a > b) {
    LogMessage(2, "starting value (%g) > ending value (%g)", a, b);
    return 1;
  }
  const double top = parameter_set::noise + 2.0 * parameter_set::step;
  if (a < parameter_set::min_height || b > top) {
    LogMessage(2, "illegal value: %g <= %s <= %g", parameter_set::min_height, "set", top);
    return 1;
  }
  for (double x : {a, b}) {
    // An endpoint in the gap between max_height and noise belongs to neither gate and is refused.
    if (x > parameter_set::max_height && x < parameter_set::noise) {
      LogMessage(2, "value between two rangegates: %g", x);
      return 1;
    }
  }
  // Heights below noise map to bits 0..47 as (x - min_height)/step; heights at or above noise map
  // to bits 48..55 counted from noise. The 0.0001 taken from b makes an end that lies exactly on a
  // level stop one bit lower.
  auto index = [](double x, double eps) {
    if (parameter_set::step <= 0.0) return 0;
    if (x >= parameter_set::noise)
      return std::min(55, 48 + LevelIndex((x - eps - parameter_set::noise) / parameter_set::step));
    return std::min(47, LevelIndex((x - eps - parameter_set::min_height) / parameter_set::step));
  };
  // Example: min 40, step 20: a = 40 gives 0, b = 100 gives trunc(2.99999) = 2, so bits 0..2 are
  // set. With a = b = 100, ia is 3 and ib is 2, and the min() sets bit 2 alone.
  const int ia = a == 0.0 ? 0 : index(a, 0.0);
  const int ib = index(b, 0.0001);
  for (int bit = std::min(ia, ib); bit <= ib; ++bit) MaskBit(mask, bit, true);
  if (parameter_set::step > 0.0) {
    // Height bits above max_height are cleared again. Example: max 200, min 40, step 20:
    // trunc(7.99999)+1 = 8, so bits 8..47 are cleared.
    for (int bit = LevelIndex((parameter_set::max_height - parameter_set::min_height - 0.0001) /
                              parameter_set::step) +
                   1;
         bit <= 47; ++bit) {
      MaskBit(mask, bit, false);
    }
  }
  return 0;
}

bool InterfaceActive(int n) {
  // The walk from n0 stops at the first record without a name, so one gap hides every later
  // interface.
  if (n < 0 || n >= kProtocolCount) return false;
  for (int i = 0; i <= n; ++i) {
    if (protocols[i].name == nullptr) return false;
  }
  return true;
}

int InterfaceMaskRefused(uint32_t interfaces) {
  // All 32 bits are checked; a bit at or above kProtocolCount can never be active and is reported
  // as "n?". Only the first fault is reported.
  for (int n = 0; n < 32; ++n) {
    if (!(interfaces & (1u << n)) || InterfaceActive(n)) continue;
    if (n < kProtocolCount)
      LogMessage(2, "no protocol active on n%d", n);
    else
      LogMessage(2, "no protocol active on n?");
    return 1;
  }
  return 0;
}

int OutputLevelsSet(uint32_t interfaces, const uint8_t mask[7]) {
  // The gate is asked only when the mask holds a bit other than n0's. A mask of n0 alone, or an
  // empty one, passes without it.
  if ((interfaces & ~1u) && ServiceModeGate()) return 1;
  if (InterfaceMaskRefused(interfaces)) return 1;
  // Bits for n3..n6 pass the check but are not written: only n0..n2 keep level masks.
  ForServedInterfaces([&](int n) {
    if (!(interfaces & (1u << n))) return;
    std::memcpy(protocols[n].hset, mask, 7);
    SlotHsetWrite(0, n, mask);
  });
  return 0;
}

int TimeZoneSet(uint32_t interfaces, int32_t zone) {
  if (ServiceModeGate()) return 1;
  // A negative zone is refused without a message.
  if (zone < 0) return 1;
  if (InterfaceMaskRefused(interfaces)) return 1;
  // Only n0..n2 keep a zone in the parameter set; one for n3..n6 would be lost at the next
  // start, so it is not taken.
  if (interfaces & ~7u) {
    LogMessage(2, "timezone: only n0, n1 and n2 have a time zone");
    return 1;
  }
  // The lock covers both the std_tz write and the slot zone writes.
  SchedulerHold hold;
  if (interfaces & 1u) {
    service_settings::std_tz = static_cast<uint32_t>(zone);
    StdTzWrite(service_settings::std_tz);
  }
  for (int n = 0; n < kProtocolCount; ++n) {
    if (!(interfaces & (1u << n)) || !protocols[n].name) continue;
    protocols[n].tz = zone;
    SlotTzWrite(0, n, static_cast<uint32_t>(zone));
  }
  return 0;
}

int32_t ZoneFromWords(int zone_keyword, bool has_number, double number) {
  int32_t row = -1;
  const char* word = KeywordWord(zone_keyword);
  // The first table row whose name matches the word, ignoring case, is used; without a match,
  // std_tz is taken as the row.
  for (int i = 0; word && TimeZoneTable[i].name; ++i) {
    if (strcasecmp(TimeZoneTable[i].name, word) == 0) {
      row = i;
      break;
    }
  }
  if (row < 0) row = static_cast<int32_t>(service_settings::std_tz);
  int32_t index = row;
  if (has_number) {
    if (number < -1200.0 || number > 1200.0) {
      LogMessage(2, "illegal timezone");
      return -1;
    }
    // TimeZoneResolve's value is divided by 60 to give minutes.
    const int32_t offset_minutes = TimeZoneResolve(row, nullptr, 0) / 60;
    const int n = static_cast<int>(number);
    // Numbers between -99 and 99 are hours; larger ones are hhmm. Example with a row offset of 60
    // minutes: 2 gives 1000+60-120 = 940; 530 gives 1000+60-330 = 730; -130 gives hours -1,
    // minutes -30, and 1150; 175 is refused for minutes 75.
    if (n > -100 && n < 100) {
      index = 1000 + offset_minutes - 60 * n;
    } else {
      const int hours = n / 100;
      const int minutes = n - 100 * hours;
      if (minutes < -59 || minutes > 59) {
        LogMessage(2, "illegal timezone");
        return -1;
      }
      index = 1000 + offset_minutes - (60 * hours + minutes);
    }
  }
  // Only a table row (0..100) or 1000 plus or minus 720 minutes is valid; without a number, the
  // row itself must be 100 or below.
  if (!((index >= 0 && index <= 100) || (index >= 280 && index <= 1720))) {
    LogMessage(2, "illegal timezone");
    return -1;
  }
  return index;
}

int PortSet(double v, bool /*automatic: accepted, no effect*/, uint32_t interfaces) {
  if (ServiceModeGate()) return 1;
  if (interfaces == 0) {
    LogMessage(2, "No port selected !!!");
    return 1;
  }
  if (InterfaceMaskRefused(interfaces)) return 1;
  // Accepted 1..65535, cut to a whole number.
  if (v < 1.0 || v > 65535.0) return Illegal(1.0, KW_PORTNR, 65535.0);
  const uint16_t port = static_cast<uint16_t>(v);
  // Two interfaces on one port: one of them could never listen. That holds for two of the
  // mask as well as for one outside it.
  for (int n = 0; n < kProtocolCount; ++n) {
    if (!protocols[n].name || (interfaces & (1u << n)) || protocols[n].port != port) continue;
    LogMessage(2, "%d: illegal port number. The same port number on interface: n%c !!!", port, '0' + n);
    return 1;
  }
  int first = -1;
  // Only one interface may be given per statement, so two bits of the mask are refused as well.
  for (int n = 0; n < kProtocolCount; ++n) {
    if (!protocols[n].name || !(interfaces & (1u << n))) continue;
    if (first < 0) {
      first = n;
      continue;
    }
    LogMessage(2, "%d: illegal port number. One port number for one interface only, not n%d and n%d !!!", port,
               first, n);
    return 1;
  }
  bool restart_send = false;
  int result = 0;
  for (int n = 0; n < kProtocolCount; ++n) {
    // An interface that already has this port is skipped and not written again.
    if (!(interfaces & (1u << n)) || !protocols[n].name || protocols[n].port == port) continue;
    if (n <= 2) {
      // The interface keeps its old port when the new one cannot be had (reported there).
      if (ProtocolRestart(n, port) != 0) {
        result = 1;
        continue;
      }
    } else {
      // Another service listens here: a port that cannot be had now would keep it from
      // starting, so it is not stored.
      int fd = zx::net::Listen(nullptr, port, 1);
      if (fd < 0) {
        LogMessage(2, "%s: port %u cannot be opened", protocols[n].name, static_cast<unsigned>(port));
        result = 1;
        continue;
      }
      zx::net::Close(fd);
      protocols[n].port = port;
      // A port change for n4..n6 restarts the send service once, after all the writes.
      if (n >= 4) restart_send = true;
    }
    WriteService(Name("protocols[%d].port", n).c_str(), port);
  }
  if (restart_send) SendServiceRestart();
  return result;
}

void SendServiceRestart() {
  // svcctl stands in for the service control manager's tools; it sits beside this program.
  std::string tool = "svcctl";
  std::error_code ec;
  // The error_code form does not throw: if /proc/self/exe cannot be read, the bare name "svcctl"
  // is used.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::exists(self.parent_path() / "svcctl")) tool = (self.parent_path() / "svcctl").string();
  // On the helper thread, which the service's stop ends and joins: the statement does not
  // wait, and a failure is told in the event log like any helper's. The start waits for the
  // end of the stop, so the new instance never meets the old one.
  const std::string svcctl = "\"" + tool + "\"";
  // The start is queued only when queueing the stop succeeded.
  if (HelperQueueRun(svcctl + " stop Dorvenna")) HelperQueueRun(svcctl + " start Dorvenna", 1000);
}
