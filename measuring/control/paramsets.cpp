#include "measuring/control/paramsets.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "measuring/control/keywords.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/control/scheduler.h"
#include "measuring/station/messages.h"
#include "measuring/station/timezone.h"
#include "measuring/station/settings.h"
#include "measuring/measure/neweval.h"
#include "measuring/station/timestamp.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"

// Provided by the helper-program launcher when it is linked in.

namespace reg = zx::registry;

namespace {

constexpr uint32_t kServiceModeCode = 0x6000271D;
constexpr char kSchedulerKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\Scheduler";

std::string KeyOf(int s) {
  char key[128];
  SlotKeyName(s, key, sizeof key);
  return key;
}

int SlotIndex(uint32_t value) { return value < static_cast<uint32_t>(kParamSlots) ? static_cast<int>(value) : 0; }

// A slot that names itself as parent (left by older versions or by a save of the set just
// recalled) has no parent.
void ClearSelfParents() {
  for (int s = 0; s <= 254; ++s) {
    if (SlotExists(s) && SlotParent(s) == static_cast<uint32_t>(s) && s != 0) {
      KeyWriteDword(KeyOf(s).c_str(), "parent", 0);
    }
  }
}

int SaveSet(const char* name, int normal) {
  {
    // One transaction: a save cut short (a crash, a kill) leaves the old set or the new
    // one, never a half-written slot. Nothing inside waits for another thread (the
    // scheduler's mark comes after it).
    zx::registry::WriteTransaction tx;
    // Saving the set that was just recalled would make it its own parent: it keeps its own.
    int before = SlotFindByName(name);
    uint32_t old_parent = before ? SlotParent(before) : 0;
    int rc = SlotSaveAs(name, normal);
    if (rc != 0) return 1;
    int s = SlotFindByName(name);
    if (s > 0 && SlotParent(s) == static_cast<uint32_t>(s)) {
      KeyWriteDword(KeyOf(s).c_str(), "parent", old_parent == static_cast<uint32_t>(s) ? 0 : old_parent);
    }
    if (int err = tx.Commit(); err != zx::registry::kOk) {
      LogMessage(2, "%s not saved: %s", name, zx::registry::ErrorText(err).c_str());
      StoreWriteFailureReset();  // told here already
      return 1;
    }
  }
  SchedulerRebuildMark();
  return 0;
}

int DeleteSet(const char* name) {
  int s = SlotFindByName(name);
  // A self-parent would hand the deleted slot to its children.
  if (s > 0 && s < 255 && SlotParent(s) == static_cast<uint32_t>(s)) KeyWriteDword(KeyOf(s).c_str(), "parent", 0);
  int rc = SlotDelete(name);
  if (rc != 0) return 1;
  ClearSelfParents();  // a parent cycle A <-> B leaves B its own parent after A is gone
  return 0;
}

int RecallSet(const char* name) {
  if (SlotFindByName(name) == 0) {
    LogMessage(2, "%s not found", name);
    return 1;
  }
  AutoValuesSaveToParent();
  if (SettingsLoad(name) != 0) {
    LogMessage(2, "%s not found", name);
    return 1;
  }
  return 0;
}

uint32_t SchedulingModeRead() {
  uint32_t mode = 0;
  if (KeyReadDword(kSchedulerKey, "SchedulingMode", &mode) != 4) return 0;
  return mode;
}

// Copies at most `keep` characters of text into a zero-filled field of keep + 1 bytes and
// writes it into slot 0. Reports a cut.
void StoreText(const char* value_name, char* field, size_t keep, const char* text) {
  char buf[64] = {};
  size_t len = strnlen(text, keep + 1);
  size_t n = len > keep ? keep : len;
  std::memcpy(buf, text, n);
  std::memcpy(field, buf, keep + 1);
  KeyWriteBinary(kSlot0Key, value_name, buf, keep + 1);
  if (len > keep) LogMessage(1, "string too long, truncated to %d characters", static_cast<int>(keep));
}

}  // namespace

int ServiceModeGate() {
  if (parameter_set::service.load() == 1) return 0;
  LogMessage(2, "please, enter service mode to do this");
  return 1;
}

int TextHasControl(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return 1;
  }
  return 0;
}

int SetCommand(int keyword, const char* name) {
  if (ServiceModeGate()) return 1;
  if (!name) name = "";
  if (std::strlen(name) > kSetNameMax) {
    LogMessage(2, "name too long: %s", name);
    return 1;
  }
  if (TextHasControl(name)) {
    LogMessage(2, "control characters are not allowed in names");
    return 1;
  }
  switch (keyword) {
    case KW_RECALL:
    case KW_RESET:
      return RecallSet(name);
    case KW_SAVE:
      return SaveSet(name, 1);
    case KW_SAVE2:
      return SaveSet(name, 0);
    case KW_DELETE:
      return DeleteSet(name);
    default:
      LogMessage(7, "illegal symbol: #%d", keyword);
      return 1;
  }
}

int ControlCommand(int keyword) {
  if (keyword != KW_SERVICE && keyword != KW_ACKNOWLEDGE && keyword != KW_SCHEDULEMODE &&
      keyword != KW_NORMALMODE && ServiceModeGate()) {
    return 1;
  }
  switch (keyword) {
    case KW_STOP:
      AveStopSet(1);
      return 0;
    case KW_START:
      parameter_set::prmtr_changed = 1;
      NewEvalResetRequest();  // the evaluator belongs to MeasureThread
      AveStopSet(0);
      return 0;
    case KW_CONTINUE:
      AveStopSet(0);
      return 0;
    case KW_RESET: {
      uint32_t p = SlotParent(0);
      char name[257];
      if (p != 0 && p < static_cast<uint32_t>(kParamSlots) &&
          KeyReadString(KeyOf(SlotIndex(p)).c_str(), "", name, sizeof name) == reg::kRegSz) {
        NewEvalResetRequest();
        LogMessage(0, "resetting parameter to %s", name);
        return SetCommand(KW_RESET, name);
      }
      LogMessage(2, "no parent entry for reset");
      return 1;
    }
    case KW_SERVICE: {
      AutoValuesSaveToParent();
      LaunchErrorReport(__FILE__, __LINE__, kServiceModeCode);
      ShellReportEvent(4, kServiceModeCode, nullptr);
      parameter_set::service = 1;
      uint8_t on = 1;
      KeyWriteBinary(kSlot0Key, "service", &on, 1);
      return 0;
    }
    case KW_SCHEDULEMODE:
    case KW_NORMALMODE:
      SchedulerModeSet(keyword == KW_SCHEDULEMODE ? 1 : 0);
      return 0;
    default:
      LogMessage(7, "illegal symbol: #%d", keyword);
      return 1;
  }
}

int StringSetting(int keyword, const char* text) {
  if (ServiceModeGate()) return 1;
  if (!text) text = "";
  if (TextHasControl(text)) {
    LogMessage(2, "control characters are not allowed in names");
    return 1;
  }
  switch (keyword) {
    case KW_DEFPARAM:
      if (SchedulingModeRead() == 1) {
        LogMessage(7, "Changes to the time-controlled default and exception rules are only possible when the "
                      "scheduler is deactivated.");
        return 1;
      }
      if (std::strlen(text) > kSetNameMax || SlotFindByName(text) == 0) {
        LogMessage(7, "Can't find parameter set: %s for setting as default!!", text);
        return 1;
      }
      DefParamSet(text);
      return 0;
    case KW_LABEL:
      StoreText("systemlabel", parameter_set::systemlabel, sizeof parameter_set::systemlabel - 1,
                text);
      return 0;
    case KW_PROMPT:
      StoreText("promptstring", parameter_set::promptstring, sizeof parameter_set::promptstring - 1,
                text);
      return 0;
    default:
      LogMessage(7, "illegal symbol: #%d", keyword);
      return 1;
  }
}

int DefParamSet(const char* name) {
  int s = SlotFindByName(name);
  if (s != 0) SchedulerDefaultSet(s, name);
  return s;
}

std::string CatalogText(time_t now) {
  std::string out;
  char line[512];
  char stamp[31];
  const int32_t zone = protocols[0].tz;
  TimeStampText(now, zone, stamp, sizeof stamp);
  std::snprintf(line, sizeof line, "%s %s ", parameter_set::systemlabel, stamp);
  out += line;
  out += "catalog\r\n\r\n  slot  parent     date/time  name                        starting-time\r\n\r\n";
  const int32_t offset = TimeZoneResolve(zone, nullptr, 0);
  int listed = 0;
  for (int s = 0; s < kParamSlots; ++s) {
    const std::string key = KeyOf(s);
    if (!KeyExists(key.c_str())) continue;
    // An unset name reads as empty (the set in force usually has none); a name of another
    // type or length cannot be read.
    char name[260] = "";
    if (KeyValueType(key.c_str(), "", nullptr) >= 0 &&
        KeyReadString(key.c_str(), "", name, sizeof name) != reg::kRegSz) {
      continue;
    }
    int64_t written = 0;
    reg::KeyLastWriteTime(reg::Hive::LocalMachine, key, written);
    time_t local = static_cast<time_t>(written - offset);
    struct tm t {};
    gmtime_r(&local, &t);
    int n = std::snprintf(line, sizeof line, "%6d%8d  %02d%02d%02d%02d%02d%02d  %.64s", s,
                          static_cast<int>(SlotParent(s)), t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec, name);
    std::string row(line, n > 0 ? static_cast<size_t>(n) : 0);
    if (row.size() < 63) row.append(63 - row.size(), ' ');
    char start[16] = "        ";
    char when[256];
    int h = 0, m = 0, sec = 0;
    if (s > 0 && SlotActivationTime(s, when, sizeof when) && std::strcmp(when, "DoNever") != 0 &&
        std::sscanf(when, "%02d:%02d:%02d", &h, &m, &sec) >= 2) {
      long at = static_cast<long>(h) * 3600 + m * 60 + sec;
      uint32_t slot_zone = 0;
      if (KeyReadDword(key.c_str(), "protocols[0].tz", &slot_zone) == 4 &&
          slot_zone < static_cast<uint32_t>(TimeZoneRowCount())) {
        at -= TimeZoneTable[slot_zone].offset;
      }
      at %= 86400;  // the shifted time stays a time of day
      if (at < 0) at += 86400;
      std::snprintf(start, sizeof start, "%02ld:%02ld:%02ld", at / 3600, at / 60 % 60, at % 60);
    }
    out += row;
    out += start;
    out += "\r\n";
    ++listed;
  }
  // The footer counts every listed row (slot 0 and the default set too), as the operator program
  // reads it: 254 minus the rows listed.
  std::snprintf(line, sizeof line, "\r\n         %d entries, %d free\r\n", listed, 254 - listed);
  out += line;
  return out;
}

int CatalogListing() {
  std::string text = CatalogText(zx::ClockTime());
  ProtocolRecord* n0 = &protocols[0];
  int locked = ProtocolLock(n0);
  if (prompt_pending) {
    ProtocolWrite(n0, "\r\n", 2);
    prompt_pending = 0;
  }
  ProtocolWrite(n0, text.data(), text.size());
  if (locked == 0) ProtocolUnlock(n0);
  return 0;
}
