/*
 * Turns the heating settings kept in the store into an on/off output at each step. HeatingStep
 * takes a copy of the values in force and queues HeatingLoadSettings on the store's thread to read
 * them again for the next step. The loader reads the five values, writes defaults for missing
 * ones, and swaps them into g_in_force under g_heating_lock. HeatingAdvance decides from the
 * settings, the record's HeatingState, the ambient temperature and the mean supply voltage.
 * HeatingStep then drives the LabJack line, sends "Off" back through HeatingControlWrite when a
 * mode ended itself, and reports mode and state changes as events.
 */
#include "measuring/measure/heating.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "measuring/measure/measurement.h"
#include "platform/clock/clock.h"
#include "platform/labjack/labjack.h"

namespace {

constexpr MessageCode kHeatingModeEvent = 0x600023A8;
constexpr MessageCode kHeatingStateEvent = 0x600023A9;
// Half-width of the dead band around switchTemp: with switchTemp 2.0, cold means 1.5 or below and
// warm means 2.5 or above; Auto keeps its last state between them.
constexpr double kHysteresis = 0.5;

// A REG_SZ value, written with its default when it is missing.
void ReadText(const char* name, const char* def, char* out, uint32_t size) {
  // A zero return counts as missing: the default is stored and also used for this read, cut to
  // size by snprintf.
  if (RegistryReadString(name, out, size) == 0) {
    RegistryWriteString(name, def, REGISTRY_SZ);
    std::snprintf(out, size, "%s", def);
  }
}

// Guards the values read from the store: the loader, the store's thread and the
// measurement's step meet there.
std::mutex g_heating_lock;
HeatingSettings g_in_force;  // guarded by g_heating_lock

// Queued on the store's thread by each HeatingStep, so the store is read off the measuring thread;
// the flag is ignored.
void HeatingRefresh() { HeatingLoadSettings(1); }

}  // namespace

int32_t HeatingModeFromText(const char* text) {
  if (text == nullptr) return kHeatingOff;
  if (std::strcmp(text, "On") == 0) return kHeatingOn;
  if (std::strcmp(text, "Auto") == 0) return kHeatingAuto;
  if (std::strcmp(text, "Timer") == 0) return kHeatingTimer;
  if (std::strcmp(text, "AutoTimer") == 0) return kHeatingAutoTimer;
  return kHeatingOff;
}

const char* HeatingModeText(int32_t mode) {
  switch (mode) {
    case kHeatingOn: return "On";
    case kHeatingAuto: return "Auto";
    case kHeatingTimer: return "Timer";
    case kHeatingAutoTimer: return "AutoTimer";
    default: return "Off";
  }
}

const char* HeatingModeEventName(int32_t mode) {
  switch (mode) {
    case kHeatingOn: return "HeatingOn";
    case kHeatingAuto: return "HeatingAuto";
    case kHeatingTimer: return "HeatingTimer";
    case kHeatingAutoTimer: return "HeatingAutoTimer";
    default: return "HeatingOff";
  }
}

int32_t HeatingChannelFromText(const char* text) {
  return (text != nullptr && std::strcmp(text, "D8") == 0) ? 8 : 0;
}

double HeatingParseDouble(const char* text, double fallback) {
  double v;
  if (text == nullptr || std::sscanf(text, "%lf", &v) != 1) return fallback;
  return v;
}

HeatingOutcome HeatingAdvance(const HeatingSettings& s, HeatingState& st, double ambient,
                              const double* voltage1, int64_t t) {
  HeatingOutcome out;
  int32_t mode = s.mode;
  const bool cold = ambient <= s.switchTemp - kHysteresis;
  const bool warm = ambient >= s.switchTemp + kHysteresis;
  bool on = false;
  switch (mode) {
    case kHeatingOn:
      on = true;
      break;
    case kHeatingAuto:
      on = cold ? true : (warm ? false : st.lastState != 0);
      break;
    case kHeatingTimer:
      // A duration below one second keeps the heater off without ending the mode.
      if (s.duration < 1) {
        on = false;
      } else if (st.timerStart < 0) {
        st.timerStart = t;
        on = true;
      } else if (t - st.timerStart < s.duration) {
        on = true;
      } else {
        out.writeOff = true;
        st.timerStart = -1;
        on = false;
      }
      break;
    case kHeatingAutoTimer:
      // Days are whole multiples of 86400 s of t: the first call ever, or the first call on a new
      // day, resets the day's budget and any running timer.
      if (st.lastCall < 0 || t / 86400 != st.lastCall / 86400) {
        st.usedToday = 0;
        st.timerStart = -1;
      }
      if (cold) {
        if (s.duration < 1) {
          on = false;
        } else if (st.timerStart < 0) {
          if (st.usedToday < s.duration) {
            st.timerStart = t;
            on = true;
          }
        } else {
          // Today's use counts the running timer. Once it reaches duration, it is booked into
          // usedToday and the heater stays off while cold, because usedToday < duration no longer
          // holds, until the day changes.
          int64_t used = st.usedToday + (t - st.timerStart);
          if (used < s.duration) {
            on = true;
          } else {
            st.usedToday = static_cast<int32_t>(used);
            st.timerStart = -1;
          }
        }
      } else if (warm) {
        // When warm, a running timer is stopped and its time booked. With no valid duration the
        // mode is written back as Off.
        if (s.duration < 1) {
          st.usedToday = 0;
          out.writeOff = true;
          st.timerStart = -1;
        } else if (st.timerStart >= 0) {
          st.usedToday += static_cast<int32_t>(t - st.timerStart);
          out.writeOff = true;
          st.timerStart = -1;
        }
      }
      break;
    // Off and any unknown mode are reported as Off with the heater off.
    default:
      mode = kHeatingOff;
      break;
  }
  // A supply below the limit keeps the heater off whatever the mode decided.
  if (on && voltage1 != nullptr && s.offVoltage >= *voltage1) on = false;
  // A mode that ended itself is reported as Off, so modeChanged fires for that switch.
  if (out.writeOff) mode = kHeatingOff;

  out.on = on;
  out.mode = mode;
  // The change flags compare against what the previous step left, which is then overwritten for
  // the next call.
  out.oldMode = st.lastMode;
  out.modeChanged = mode != st.lastMode;
  out.stateChanged = (on ? 1 : 0) != st.lastState;
  st.lastMode = mode;
  st.lastState = on ? 1 : 0;
  st.lastCall = t;
  st.active = on ? 1 : 0;
  return out;
}

// ---- Glue -------------------------------------------------------------------------------

int HeatingLoadSettings(int /*reselect*/) {
  // The values live under the service key; this thread alone works under it meanwhile, so
  // the command thread's slot 0 key is never moved. The store is read outside the lock (it
  // may wait); the values in force change under it, all at once.
  RegistryScopedBaseKey key(kServiceKey);
  // duration and switchTemp start from the values in force, so a mode that does not read them
  // keeps the last ones rather than the defaults.
  HeatingSettings s;
  {
    std::lock_guard<std::mutex> hold(g_heating_lock);
    s.duration = g_in_force.duration;
    s.switchTemp = g_in_force.switchTemp;
  }
  char text[64];
  ReadText(kHeatingControlName, "Off", text, sizeof text);
  s.mode = HeatingModeFromText(text);
  ReadText(kHeatingCtrlChannelName, "D8", text, sizeof text);
  s.channel = HeatingChannelFromText(text);
  if (s.mode == kHeatingTimer || s.mode == kHeatingAutoTimer) {
    uint32_t raw;
    if (RegistryReadDword(kHeatingDurationName, &raw) == 0) {
      raw = 600;
      RegistryWriteDword(kHeatingDurationName, raw);
    }
    // The stored DWORD is read as signed and clamped to 0..kHeatingDurationMax, so a value above
    // the signed range becomes 0.
    int32_t d = static_cast<int32_t>(raw);
    s.duration = d < 0 ? 0 : (d > kHeatingDurationMax ? kHeatingDurationMax : d);
  }
  if (s.mode == kHeatingAuto || s.mode == kHeatingAutoTimer) {
    ReadText(kHeatingSwitchTempName, "2.0", text, sizeof text);
    s.switchTemp = HeatingParseDouble(text, 2.0);
  }
  ReadText(kHeatingOffVoltageName, "-1.0", text, sizeof text);
  s.offVoltage = HeatingParseDouble(text, -1.0);
  // All values change together under the lock, so a reader never sees old and new values mixed.
  std::lock_guard<std::mutex> hold(g_heating_lock);
  g_in_force = s;
  return 0;
}

HeatingSettings HeatingSettingsInForce() {
  std::lock_guard<std::mutex> hold(g_heating_lock);
  return g_in_force;
}

void HeatingSettingsForget() {
  std::lock_guard<std::mutex> hold(g_heating_lock);
  g_in_force = HeatingSettings{};
}

bool HeatingOnLineD8(const Measurement& m) { return m.Heating.active != 0 && m.HeatingStepChannel == 8; }

// The mode in force changes at once, so the next step uses it before the store's thread has
// written the text.
void HeatingControlWrite(int32_t mode) {
  {
    std::lock_guard<std::mutex> hold(g_heating_lock);
    g_in_force.mode = mode;
  }
  const char* text = HeatingModeText(mode);
  StoreWriteLater(kServiceKey, kHeatingControlName, StoredType::kString, text, std::strlen(text));
}

void HeatingStep(Measurement& m, double ambient) {
  const time_t t = zx::ClockTime();
  // Without LabJack sensing, the heater is reported off and only lastCall moves. No line is
  // written and no event is sent.
  if (!SettingsView().service.TempSensorLabJack) {
    m.Heating.active = 0;
    m.Heating.lastCall = t;
    return;
  }
  // The values as last read; the store's thread reads them again for the next step (another
  // program may change them), so this thread never waits on the store.
  const HeatingSettings s = HeatingSettingsInForce();
  StoreJobLater(HeatingRefresh);
  m.HeatingStepChannel = s.channel;

  // The limit applies to the mean of the interval's readings so far; without any reading
  // the supply is unknown and the limit is not applied.
  double mean = 0.0;
  const double* voltage1 = nullptr;
  if (m.VoltageCounts[0] > 0) {
    mean = m.VoltageSums[0] / m.VoltageCounts[0];
    voltage1 = &mean;
  }
  HeatingOutcome out = HeatingAdvance(s, m.Heating, ambient, voltage1, t);
  if (out.writeOff) HeatingControlWrite(kHeatingOff);

  const long d_line = s.channel != 0 ? 1 : 0;
  for (int i = 0; i < 2; ++i) {
    long id = -1;
    long rc = EDigitalOut(&id, 0, s.channel, d_line, out.on ? 1 : 0);
    if (rc != 0) {
      char text[64];
      GetErrorString(rc, text);
    }
  }

  if (out.modeChanged) {
    // The event carries the old mode's name, then the new one.
    ServiceReportEvent4(ServiceEventInformation, "", 0, kHeatingModeEvent, HeatingModeEventName(out.oldMode),
                        HeatingModeEventName(out.mode), nullptr, nullptr);
  }
  if (out.stateChanged) {
    ServiceReportEvent(ServiceEventInformation, "", 0, kHeatingStateEvent, out.on ? "On" : "Off");
  }
}
