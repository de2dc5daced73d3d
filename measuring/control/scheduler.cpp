/*
 * Keeps the scheduler's settings (default set name and slot, scheduling mode) and its exception
 * rules in the registry, and turns the rules into an in-memory occurrence list sorted from the
 * weakest to the strongest rule. The create, rename and erase commands and the default and mode
 * setters write the store and mark a rebuild. SchedulerTick rebuilds the list when marked, picks
 * the occurrence covering the current time or else the default set, and calls SchedulerActivate
 * when that set differs from the one named in slot 0. Changes to rules and to the default are
 * refused while the stored mode is on.
 */
#include "measuring/control/scheduler.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/control/keywords.h"
#include "measuring/station/slots.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"

// Stays null until SchedulerMutexCreate runs. Hold takes no lock while it is null.
zx::OwnedMutex* SchedulerMutex = nullptr;

char SchedulerDefaultName[kSchedulerNameSize] = "";
// -1 means no default set, and SchedulerTick does nothing for any slot below 1.
int32_t SchedulerDefaultIndex = -1;
uint8_t SchedulingMode = 0;
// 2 means a schedule-mode event is still due, 1 a normal-mode event, and 0 none. SchedulerModeSet
// sets it, and the rebuild reports and clears it.
uint8_t SchedulerPendingMode = 0;
// Counts ticks made with an empty occurrence list; at three, ticks stop choosing until the next
// rebuild.
int SchedulerRetries = 0;
Occurrence* SchedulerOccurrences = nullptr;

namespace {

namespace reg = zx::registry;

const std::string kSchedulerKey = std::string(kServiceKey) + "\\Scheduler";
const std::string kRulesKey = kSchedulerKey + "\\ScheduledExceptions";
constexpr int kRuleKeys = 255;  // rule keys 0..254

const char kDeactivateFirst[] =
    "Changes to the time-controlled default and exception rules are only possible when the scheduler is "
    "deactivated.";

// Holds SchedulerMutex for a scope. Without a mutex (tests of single functions, before main
// created it) there is no second thread to keep out.
class Hold {
 public:
  // Whether to lock is decided once at construction, so the destructor releases only what was
  // taken.
  Hold() : held_(SchedulerMutex != nullptr) {
    if (held_) SchedulerLock();
  }
  ~Hold() {
    if (held_) SchedulerUnlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bool held_;
};

std::string RuleKey(int index) { return kRulesKey + "\\" + std::to_string(index); }

std::string SlotKey(int s) {
  char key[128];
  SlotKeyName(s, key, sizeof key);
  return key;
}

void Event(uint16_t type, uint32_t code, const char* s1 = nullptr, const char* s2 = nullptr,
           const char* s3 = nullptr) {
  // Without insert strings the plain shell report is used. Otherwise up to three strings go to
  // ServiceReportEvent4.
  if (!s1 && !s2 && !s3) {
    ShellReportEvent(type, code, nullptr);
    return;
  }
  ServiceReportEvent4(type, "", 0, code, s1, s2, s3, nullptr);
}

bool IsText(int type) { return type == REGISTRY_SZ || type == REGISTRY_EXPAND_SZ; }

// A slot's name into out ("" when it has none that fits); true when read.
bool SlotName(int s, char* out, size_t size) {
  // A slot outside 0..kParamSlots-1 gives an empty name. A value that is not text is read as
  // having no name.
  out[0] = '\0';
  if (s < 0 || s >= kParamSlots) return false;
  if (IsText(KeyReadString(SlotKey(s).c_str(), "", out, size))) return true;
  out[0] = '\0';
  return false;
}

// SchedulingMode as stored; the commands go by it (the memory copy is only loaded at the
// next rebuild).
bool ScheduleModeStored() {
  // A read counts only when KeyReadDword returns 4, the success value this file checks for every
  // dword. A missing value reads as off.
  uint32_t mode = 0;
  return KeyReadDword(kSchedulerKey.c_str(), "SchedulingMode", &mode) == 4 && mode != 0;
}

void SettingsDefaults() {
  SchedulerDefaultName[0] = '\0';
  SchedulerDefaultIndex = -1;
  SchedulingMode = 0;
}

// Writes the three settings from memory; true when all were written.
bool SettingsWrite() {
  // Each write stands before `&& ok`, so a failed earlier write does not skip the later ones.
  const char* key = kSchedulerKey.c_str();
  bool ok = KeyWriteString(key, "DefaultParamName", SchedulerDefaultName, REGISTRY_SZ) != 0;
  ok = KeyWriteDword(key, "DefaultParamIndex", static_cast<uint32_t>(SchedulerDefaultIndex)) != 0 && ok;
  ok = KeyWriteDword(key, "SchedulingMode", SchedulingMode) != 0 && ok;
  return ok;
}

// Creates the "Scheduler" key with its defaults. 0, or -1 after the error event.
int SettingsKeyCreate() {
  // The memory settings are reset first, so the defaults written to the new key match memory.
  SettingsDefaults();
  if (KeyCreate(kSchedulerKey.c_str()) != 0 ||
      KeyWriteString(kSchedulerKey.c_str(), "", "Scheduler Settings", REGISTRY_SZ) == 0 || !SettingsWrite()) {
    Event(ServiceEventError, kSchedulerEventKey);
    return -1;
  }
  return 0;
}

// Reads rule `index`. Strict: 0 only when the name and all eight values were read; else 0
// when the key exists (what cannot be read stays "" or 0).
int RuleLoad(int index, SchedulerRule* r, bool strict) {
  // Returns -1 only when the key is missing. The rebuild loads strictly, so a rule with any
  // unreadable value is skipped. SchedulerRuleRead loads leniently for listings.
  const std::string key = RuleKey(index);
  if (!KeyExists(key.c_str())) return -1;
  std::memset(r, 0, sizeof *r);
  r->index = index;
  bool all = true;
  auto text = [&](const char* value, char* out, size_t size) {
    if (!IsText(KeyReadString(key.c_str(), value, out, size))) {
      out[0] = '\0';
      all = false;
    }
  };
  auto number = [&](const char* value, uint32_t* out) {
    if (KeyReadDword(key.c_str(), value, out) != 4) {
      *out = 0;
      all = false;
    }
  };
  text("", r->name, sizeof r->name);
  text("ParamName", r->paramName, sizeof r->paramName);
  number("ParamIndex", &r->paramIndex);
  text("ExcDayOfWeek", r->dayOfWeek, sizeof r->dayOfWeek);
  text("ExcTime", r->time, sizeof r->time);
  number("ExcDayOfMonth", &r->dayOfMonth);
  number("ExcMonth", &r->month);
  number("ExcYear", &r->year);
  number("ExcDuration", &r->duration);
  return (all || !strict) ? 0 : -1;
}

// The index of the rule named `name` (case-sensitive), -1 when none.
int RuleFind(const char* name) {
  // Scans all 255 rule keys, one registry read each. Unused indexes simply fail the text test.
  for (int i = 0; i < kRuleKeys; ++i) {
    char text[kSchedulerNameSize];
    if (IsText(KeyReadString(RuleKey(i).c_str(), "", text, sizeof text)) && std::strcmp(text, name) == 0) return i;
  }
  return -1;
}

// ---- Weekdays.

// Bit d (0 Sunday .. 6 Saturday) for each day that the stored text names (English, also
// lower case, or German, as the exceptions listing reads it).
int WeekdayMask(const char* text) {
  // Uses substring search, so "Monday, Friday" gives bits 1 and 5 (0x22). "Not defined" names no
  // day and gives 0, which makes the rule a date rule.
  static const char* const kNames[7][4] = {
      {"Sunday", "sunday", "Sonntag", nullptr},      {"Monday", "monday", "Montag", nullptr},
      {"Tuesday", "tuesday", "Dienstag", nullptr},   {"Wednesday", "wednesday", "Mittwoch", nullptr},
      {"Thursday", "thursday", "Donnerstag", nullptr}, {"Friday", "friday", "Freitag", nullptr},
      {"Saturday", "saturday", "Samstag", "Sonnabend"},
  };
  int mask = 0;
  for (int d = 0; d < 7; ++d) {
    for (const char* n : kNames[d]) {
      if (n && std::strstr(text, n)) mask |= 1 << d;
    }
  }
  return mask;
}

// ---- Local time.

// y-m-d h:mi:s in local time; false when the date does not exist (31 April).
bool LocalStart(int y, int mo, int d, int h, int mi, int s, int64_t* out) {
  // mktime normalises a day that does not exist. For example, 31 April comes back as 1 May, and
  // the comparison with the input then refuses it. tm_isdst -1 lets mktime decide daylight saving.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;  // out of range
  if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

// A window that is still to come or covers now.
bool NotOver(int64_t start, int64_t duration, int64_t now) { return start >= now || now < start + duration; }

// A start of kOccurrenceNever never covers any time, whatever its duration.
bool Covers(const Occurrence& o, int64_t t) {
  return o.start != kOccurrenceNever && o.start <= t && t < o.start + o.duration;
}

// Weekday rules rank 0. Date rules add 4 for a year, 2 for a month and 1 for a day, so a full date
// ranks 7 and a month alone ranks 2.
int Precedence(const Occurrence& o) {
  if (o.kind == 0) return 0;
  return (o.year ? 4 : 0) | (o.month ? 2 : 0) | (o.day ? 1 : 0);
}

// Keeps the list ascending by kind, then by precedence. The `<=` puts a new node after equal ones,
// so equal entries keep their insertion order.
void Insert(Occurrence** list, Occurrence* node) {
  Occurrence** at = list;
  while (*at && ((*at)->kind < node->kind || ((*at)->kind == node->kind && Precedence(**at) <= Precedence(*node)))) {
    at = &(*at)->next;
  }
  node->next = *at;
  *at = node;
}

// Starts of windows that have ended are moved on (their rules repeat).
void OccurrencesRefresh(int64_t now) {
  // Only windows that have ended or never started get a new start; a window still open keeps its
  // start.
  for (Occurrence* o = SchedulerOccurrences; o; o = o->next) {
    if (o->start == kOccurrenceNever || now >= o->start + o->duration) o->start = OccurrenceNextStart(*o, now);
  }
}

// ---- Messages and n0.

void N0Write(const char* text) {
  // Unlocks only when ProtocolLock returned 0, so a failed lock is not released.
  ProtocolRecord* n0 = &protocols[0];
  int locked = ProtocolLock(n0);
  ProtocolWrite(n0, text, std::strlen(text));
  if (locked == 0) ProtocolUnlock(n0);
}

// ---- The create text "rule;set;yyyy-mm-dd;days;time;duration".

bool AllDigits(const std::string& s, size_t from, size_t count) {
  // Checks the bounds, so a count reaching past the end of the string counts as not all digits.
  for (size_t i = from; i < from + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Called only on digit runs already checked by AllDigits.
int Number(const std::string& s, size_t from, size_t count) { return std::stoi(s.substr(from, count)); }

// An empty field means no date. Month and day are checked only against 12 and 31, so 0 passes, and
// 0 later means any month or any day.
bool ParseDate(const std::string& f, SchedulerRule* r) {
  if (f.empty()) return true;  // no date
  if (f.size() != 10 || f[4] != '-' || f[7] != '-' || !AllDigits(f, 0, 4) || !AllDigits(f, 5, 2) ||
      !AllDigits(f, 8, 2)) {
    return false;
  }
  r->year = static_cast<uint32_t>(Number(f, 0, 4));
  r->month = static_cast<uint32_t>(Number(f, 5, 2));
  r->dayOfMonth = static_cast<uint32_t>(Number(f, 8, 2));
  return r->month <= 12 && r->dayOfMonth <= 31;
}

// Reads two-letter day tokens separated by commas or spaces; only the first letter is folded to
// lower case. For example, "Mo, fr" gives "Monday, Friday". Bit 0 here is Monday, unlike
// WeekdayMask, so the two are linked only through the stored day names.
bool ParseDays(const std::string& f, SchedulerRule* r) {
  static const char* const kShort[7] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  static const char* const kLong[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  int mask = 0;
  for (size_t i = 0; i < f.size();) {
    if (f[i] == ',' || f[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= f.size()) return false;
    // "mo" or "Mo"
    char word[3] = {static_cast<char>(f[i] >= 'A' && f[i] <= 'Z' ? f[i] - 'A' + 'a' : f[i]), f[i + 1], '\0'};
    int d = -1;
    for (int k = 0; k < 7; ++k) {
      if (std::strcmp(word, kShort[k]) == 0) d = k;
    }
    if (d < 0) return false;
    mask |= 1 << d;
    i += 2;
  }
  std::string days;
  for (int k = 0; k < 7; ++k) {
    if (!(mask & (1 << k))) continue;
    if (!days.empty()) days += ", ";
    days += kLong[k];
  }
  if (days.empty()) days = "Not defined";
  std::snprintf(r->dayOfWeek, sizeof r->dayOfWeek, "%s", days.c_str());
  return true;
}

// Pads the field into "00:00:00". For example, "7" gives "07:00:00", "12:30" gives "12:30:00" and
// an empty field gives midnight. SchedulerTimeParse then checks the result, and the strlen check
// refuses an embedded NUL.
bool ParseTime(const std::string& f, SchedulerRule* r) {
  char t[9] = "00:00:00";
  if (f.size() > 8) return false;
  if (f.size() == 1) {
    t[1] = f[0];
  } else {
    std::memcpy(t, f.data(), f.size());
  }
  int h, m, s;
  if (std::strlen(t) != 8 || !SchedulerTimeParse(t, &h, &m, &s)) return false;
  std::memcpy(r->time, t, sizeof t);
  return true;
}

// Only digits, at most 10 of them, and the value must fit in 32 bits. The duration is added to
// start times in seconds.
bool ParseDuration(const std::string& f, SchedulerRule* r) {
  if (f.empty() || f.size() > 10 || !AllDigits(f, 0, f.size())) return false;
  const unsigned long long v = std::stoull(f);
  if (v > 0xFFFFFFFFull) return false;
  r->duration = static_cast<uint32_t>(v);
  return true;
}

// Always returns at least one field. For example, "a;;b" gives "a", "" and "b", and a trailing
// separator gives an empty last field.
std::vector<std::string> Split(const char* text, char sep) {
  std::vector<std::string> out(1);
  for (const char* p = text; *p; ++p) {
    if (*p == sep) {
      out.emplace_back();
    } else {
      out.back() += *p;
    }
  }
  return out;
}

// 0 when the text is a complete rule (with the set's slot found), else reported, 1.
int RuleFromText(const char* text, SchedulerRule* r) {
  // All six fields must parse before the set is looked up. A slot of 0 from SlotFindByName counts
  // as not found.
  std::memset(r, 0, sizeof *r);
  r->index = -1;
  const std::vector<std::string> f = Split(text, ';');
  bool ok = f.size() == 6 && !f[0].empty() && !f[1].empty() && f[0].size() < sizeof r->name &&
            f[1].size() < sizeof r->paramName && ParseDate(f[2], r) && ParseDays(f[3], r) && ParseTime(f[4], r) &&
            ParseDuration(f[5], r);
  if (!ok) {
    LogMessage(2, "illegal exception rule: %s", text);
    return 1;
  }
  std::snprintf(r->name, sizeof r->name, "%s", f[0].c_str());
  std::snprintf(r->paramName, sizeof r->paramName, "%s", f[1].c_str());
  const int slot = SlotFindByName(r->paramName);
  if (slot == 0) {
    LogMessage(2, "%s not found", r->paramName);
    return 1;
  }
  r->paramIndex = static_cast<uint32_t>(slot);
  return 0;
}

// The store's side of rename and erase: 0 done, 1 no such rule, 2 the new name is taken,
// -1 not written, -2 schedule mode is on.
int RuleRename(const char* from, const char* to) {
  // Renaming a rule to its own name is allowed, because the name it collides with is the rule
  // itself.
  Hold hold;
  if (ScheduleModeStored()) return -2;
  const int i = RuleFind(from);
  if (i < 0) return 1;
  const int other = RuleFind(to);
  if (other >= 0 && other != i) return 2;
  return KeyWriteString(RuleKey(i).c_str(), "", to, REGISTRY_SZ) != 0 ? 0 : -1;
}

int RuleErase(const char* name) {
  Hold hold;
  if (ScheduleModeStored()) return -2;
  int i = RuleFind(name);
  if (i < 0) return 1;
  // Looks again after each delete, so duplicate names that were made by editing the store are all
  // removed.
  for (; i >= 0; i = RuleFind(name)) {  // names are unique, unless edited in the store
    if (reg::DeleteKeyTree(reg::Hive::LocalMachine, RuleKey(i)) != reg::kOk) return -1;
  }
  return 0;
}

// Returns -2 without a message, because ExceptionCommand writes the blocked notice for it.
int CreateCommand(const char* text) {
  SchedulerRule r;
  if (RuleFromText(text, &r) != 0) return 1;
  const int rc = ExceptionStore(r);
  switch (rc) {
    case 0:
      return 0;
    case 1:
      LogMessage(2, "exception rule %s exists already", r.name);
      return 1;
    case 2:
      LogMessage(2, "no slot free for %s", r.name);
      return 1;
    case -2:
      return -2;
    default:
      LogMessage(7, "exception rule %s not stored", r.name);
      return 1;
  }
}

int RenameCommand(const char* text) {
  const std::vector<std::string> f = Split(text, ';');
  // Only the new name's length is checked here; the old name only has to be found.
  if (f.size() != 2 || f[0].empty() || f[1].empty() || f[1].size() >= sizeof SchedulerRule{}.name) {
    LogMessage(2, "illegal exception rule: %s", text);
    return 1;
  }
  const int rc = RuleRename(f[0].c_str(), f[1].c_str());
  if (rc == 1) LogMessage(2, "%s not found", f[0].c_str());
  if (rc == 2) LogMessage(2, "exception rule %s exists already", f[1].c_str());
  if (rc == -1) LogMessage(7, "exception rule %s not stored", f[1].c_str());
  return rc;
}

int EraseCommand(const char* text) {
  const int rc = RuleErase(text);
  if (rc == 1) LogMessage(2, "%s not found", text);
  if (rc == -1) LogMessage(7, "exception rule %s not erased", text);
  return rc;
}

}  // namespace

// ---- Mutex.

int SchedulerMutexCreate() {
  // Returns 1 and keeps the existing mutex when one was already made.
  if (SchedulerMutex) return 1;
  SchedulerMutex = new zx::OwnedMutex();
  return 0;
}

// The list is freed while the lock is still held, and the mutex is deleted only after Hold has
// released it.
void SchedulerMutexClose() {
  {
    Hold hold;
    OccurrenceListFree(&SchedulerOccurrences);
  }
  delete SchedulerMutex;
  SchedulerMutex = nullptr;
}

void SchedulerLock() {
  if (!SchedulerMutex) {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(3600000));
  }
  SchedulerMutex->Wait();
}

void SchedulerUnlock() {
  if (SchedulerMutex) SchedulerMutex->Release();
}

void SchedulerRebuildMark() {
  Hold hold;
  // The flag is only set here. The next SchedulerTick does the rebuild.
  parameter_set::SchedulerRebuildFlag = 1;
}

// ---- Settings.

char* SchedulerSelectParamKey(int n, char* buffer, size_t size) {
  // n below 0 selects the service key, any other n that slot's key. The thread base key is set
  // even when no buffer is given. The name is returned only when it is text and fits with its
  // terminator.
  Hold hold;
  const std::string key = n < 0 ? std::string(kServiceKey) : SlotKey(n);
  RegistrySetThreadBaseKey(key.c_str());
  if (!buffer || size == 0) return nullptr;
  char name[257];
  if (!IsText(KeyReadString(key.c_str(), "", name, sizeof name)) || std::strlen(name) >= size) return nullptr;
  std::memcpy(buffer, name, std::strlen(name) + 1);
  return buffer;
}

int SchedulerSettingsLoad() {
  Hold hold;
  const char* key = kSchedulerKey.c_str();
  // A missing key is created with its defaults and counts as a successful load.
  if (!KeyExists(key)) return SettingsKeyCreate();
  char name[kSchedulerNameSize];
  uint32_t index = 0, mode = 0;
  if (IsText(KeyReadString(key, "DefaultParamName", name, sizeof name)) &&
      KeyReadDword(key, "DefaultParamIndex", &index) == 4 && KeyReadDword(key, "SchedulingMode", &mode) == 4) {
    std::memcpy(SchedulerDefaultName, name, sizeof name);
    SchedulerDefaultIndex = static_cast<int32_t>(index);
    // Any non-zero stored mode is normalised to 1.
    SchedulingMode = mode != 0 ? 1 : 0;
    return 0;
  }
  // When any of the three values is unreadable, all three are reset and written back, and -1 tells
  // the caller.
  Event(ServiceEventError, kSchedulerEventSettings);
  SettingsDefaults();
  SettingsWrite();
  return -1;
}

void SchedulerModeSet(int on) {
  Hold hold;
  // The stored mode is written directly, and the rebuild flag makes the next tick emit the pending
  // event.
  SchedulerSettingsLoad();  // a missing or broken key would reset the mode at the rebuild
  KeyWriteDword(kSchedulerKey.c_str(), "SchedulingMode", on ? 1 : 0);
  SchedulingMode = on ? 1 : 0;
  SchedulerPendingMode = on ? 2 : 1;
  parameter_set::SchedulerRebuildFlag = 1;
}

int SchedulerDefaultSet(int slot, const char* name) {
  if (!name) return -1;
  Hold hold;
  // Refused with -2 while the stored mode is on. Memory changes only after both store writes
  // succeed.
  if (ScheduleModeStored()) return -2;
  SchedulerSettingsLoad();  // a missing or broken key would lose the default at the rebuild
  const char* key = kSchedulerKey.c_str();
  if (KeyWriteString(key, "DefaultParamName", name, REGISTRY_SZ) == 0 ||
      KeyWriteDword(key, "DefaultParamIndex", static_cast<uint32_t>(slot)) == 0) {
    return -1;
  }
  std::snprintf(SchedulerDefaultName, sizeof SchedulerDefaultName, "%s", name);
  SchedulerDefaultIndex = slot;
  return 0;
}

int32_t SchedulerDefaultRead(char* name, size_t size) {
  // Reads the store, not the memory copy, and returns -1 with an empty name when either value is
  // missing.
  if (!name || size == 0) return -1;
  Hold hold;
  name[0] = '\0';
  uint32_t slot = 0;
  if (!IsText(KeyReadString(kSchedulerKey.c_str(), "DefaultParamName", name, size)) ||
      KeyReadDword(kSchedulerKey.c_str(), "DefaultParamIndex", &slot) != 4) {
    name[0] = '\0';
    return -1;
  }
  return static_cast<int32_t>(slot);
}

// The next index is found even when index is out of range. With index -1, *next becomes the first
// existing rule, which is how a walk over all rules can start.
int SchedulerRuleRead(int index, SchedulerRule* rule, int* next) {
  Hold hold;
  int rc = -1;
  if (rule && index >= 0 && index < kRuleKeys) rc = RuleLoad(index, rule, false);
  if (next) {
    *next = -1;
    for (int i = std::max(index + 1, 0); i < kRuleKeys; ++i) {
      if (KeyExists(RuleKey(i).c_str())) {
        *next = i;
        break;
      }
    }
  }
  return rc;
}

// ---- The occurrence list.

int SchedulerTimeParse(const char* text, int* h, int* m, int* s) {
  // Accepts only "hh:mm" or "hh:mm:ss" with two-digit fields, up to 23:59:59. It returns 0 without
  // touching the outputs.
  if (!text) return 0;
  const size_t n = std::strlen(text);
  if (n != 5 && n != 8) return 0;
  const std::string t(text);
  if (t[2] != ':' || !AllDigits(t, 0, 2) || !AllDigits(t, 3, 2)) return 0;
  int sec = 0;
  if (n == 8) {
    if (t[5] != ':' || !AllDigits(t, 6, 2)) return 0;
    sec = Number(t, 6, 2);
  }
  const int hour = Number(t, 0, 2), minute = Number(t, 3, 2);
  if (hour > 23 || minute > 59 || sec > 59) return 0;
  *h = hour;
  *m = minute;
  *s = sec;
  return 1;
}

int64_t OccurrenceNextStart(const Occurrence& o, int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm today {};
  localtime_r(&t, &today);
  // Weekday occurrence: scans from eight days back to seven ahead and takes the earliest matching
  // weekday whose window is not over.
  if (o.kind == 0) {
    // A week back covers every window still open (windows of a week or more overlap).
    for (int k = -8; k <= 7; ++k) {
      struct tm d {};
      d.tm_year = today.tm_year;
      d.tm_mon = today.tm_mon;
      d.tm_mday = today.tm_mday + k;
      // Each candidate day is normalised at noon rather than midnight, and LocalStart then builds
      // the real start time.
      d.tm_hour = 12;
      d.tm_isdst = -1;
      mktime(&d);  // normalises the date and gives its weekday
      if (d.tm_wday != o.weekday) continue;
      int64_t start = 0;
      if (LocalStart(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, o.hour, o.minute, o.second, &start) &&
          NotOver(start, o.duration, now)) {
        return start;
      }
    }
    return kOccurrenceNever;
  }
  // Dates: month by month from the earliest month whose windows can reach now, up to the
  // rule's year (or nine years on, enough for a 29 February of any year).
  const int64_t reach = std::min<int64_t>(o.duration, 9LL * 366 * 86400) + 31LL * 86400;
  const time_t from_t = static_cast<time_t>(now - reach);
  struct tm from {};
  localtime_r(&from_t, &from);
  int y = from.tm_year + 1900, m = from.tm_mon + 1;
  // A rule for a later year starts its scan in January of that year.
  if (o.year > 0 && y < o.year) {
    y = o.year;
    m = 1;
  }
  const int last_year = o.year > 0 ? o.year : today.tm_year + 1900 + 9;
  for (; y <= last_year; m == 12 ? (m = 1, ++y) : ++m) {
    if (o.year > 0 && y != o.year) continue;
    if (o.month > 0 && m != o.month) continue;
    if (o.day == 0) {
      // A whole month of candidates: skip it when all its windows have ended.
      int64_t month_end = 0;
      // month_end is the first second of the next month. Every start in this month is earlier, so
      // when month_end plus the duration is already past, all of the month's windows have ended.
      if (LocalStart(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1, 0, 0, 0, &month_end) &&
          month_end + o.duration <= now) {
        continue;
      }
    }
    // Day 0 tries days 1..31, and LocalStart drops the days the month lacks.
    const int d0 = o.day > 0 ? o.day : 1, d1 = o.day > 0 ? o.day : 31;
    for (int d = d0; d <= d1; ++d) {
      int64_t start = 0;
      if (LocalStart(y, m, d, o.hour, o.minute, o.second, &start) && NotOver(start, o.duration, now)) return start;
    }
  }
  return kOccurrenceNever;
}

int OccurrencesFromRule(Occurrence** list, const SchedulerRule& rule, int64_t now) {
  int h = 0, m = 0, s = 0;
  // A time that does not parse gives no occurrences and 0, which the rebuild does not treat as an
  // error.
  if (!SchedulerTimeParse(rule.time, &h, &m, &s)) return 0;
  const int days = WeekdayMask(rule.dayOfWeek);
  auto make = [&](int kind, int weekday) -> Occurrence* {
    Occurrence* o = new (std::nothrow) Occurrence{};
    if (!o) return nullptr;
    std::snprintf(o->name, sizeof o->name, "%s", rule.paramName);
    o->slot = static_cast<int32_t>(rule.paramIndex);
    o->kind = kind;
    o->duration = rule.duration;
    // The clamps keep the values in int range. A month of 13 or a day of 32 never matches the
    // scan, so such a rule never starts.
    o->year = static_cast<int>(std::min<uint32_t>(rule.year, 100000));
    o->month = static_cast<int>(std::min<uint32_t>(rule.month, 13));
    o->day = static_cast<int>(std::min<uint32_t>(rule.dayOfMonth, 32));
    o->hour = h;
    o->minute = m;
    o->second = s;
    o->weekday = weekday;
    o->start = OccurrenceNextStart(*o, now);
    Insert(list, o);
    return o;
  };
  int count = 0;
  if (days != 0) {
    for (int d = 0; d < 7; ++d) {
      if (!(days & (1 << d))) continue;
      if (!make(0, d)) return -1;
      ++count;
    }
    return count;
  }
  // Kind 2 needs year, month and day all set; any partial date is kind 1.
  const int kind = rule.year && rule.month && rule.dayOfMonth ? 2 : 1;
  // On a failed allocation, the nodes made before it stay in the list, and the caller gets -1.
  return make(kind, -1) ? 1 : -1;
}

const Occurrence* OccurrenceActive(const Occurrence* list, int64_t t) {
  const Occurrence* choice = nullptr;
  for (const Occurrence* o = list; o; o = o->next) {
    if (!Covers(*o, t)) continue;
    // The list runs from the weakest kind and date precedence to the strongest.
    if (!choice || choice->kind != o->kind || Precedence(*choice) != Precedence(*o) || o->start > choice->start) {
      choice = o;
    }
  }
  return choice;
}

void OccurrenceListFree(Occurrence** list) {
  while (*list) {
    Occurrence* next = (*list)->next;
    delete *list;
    *list = next;
  }
}

// ---- Rebuild and tick.

void SchedulerListRebuild() {
  Hold hold;
  // The flag and the retry count are cleared first, so a mark made during the rebuild triggers
  // another rebuild.
  parameter_set::SchedulerRebuildFlag = 0;
  SchedulerRetries = 0;
  if (SchedulerSettingsLoad() != 0) {
    SchedulingMode = 0;
    Event(ServiceEventError, kSchedulerEventSettings);
  }
  // Switched off by a fault: the store, the listings and the commands go by the stored mode,
  // so it is written there too, and the normal-mode event tells the operator.
  auto switch_off = [] {
    SchedulingMode = 0;
    OccurrenceListFree(&SchedulerOccurrences);
    KeyWriteDword(kSchedulerKey.c_str(), "SchedulingMode", 0);
    SchedulerPendingMode = 0;
    Event(ServiceEventInformation, kSchedulerEventNormalMode);
  };
  // The old list is always freed. In normal mode, only the pending normal-mode event remains to
  // report.
  OccurrenceListFree(&SchedulerOccurrences);
  if (SchedulingMode == 0) {
    if (SchedulerPendingMode == 1) {
      Event(ServiceEventInformation, kSchedulerEventNormalMode);
      SchedulerPendingMode = 0;
    }
    return;
  }
  const int64_t now = static_cast<int64_t>(zx::ClockTime());
  for (int i = 0; i < kRuleKeys; ++i) {
    SchedulerRule r;
    if (RuleLoad(i, &r, true) != 0) continue;
    char set[kSchedulerNameSize];
    const bool set_there = r.paramIndex < static_cast<uint32_t>(kParamSlots) &&
                           SlotName(static_cast<int>(r.paramIndex), set, sizeof set) &&
                           std::strcmp(set, r.paramName) == 0;
    const int made = set_there ? OccurrencesFromRule(&SchedulerOccurrences, r, now) : 0;
    // A single rule whose slot no longer holds its set, or whose occurrences cannot be made,
    // switches the whole schedule mode off.
    if (!set_there || made < 0) {
      char slot[16];
      std::snprintf(slot, sizeof slot, "%u", r.paramIndex);
      Event(ServiceEventError, set_there ? kSchedulerEventNoOccurrence : kSchedulerEventRuleSet, r.name,
            r.paramName, slot);
      switch_off();
      return;
    }
  }
  if (SchedulerPendingMode == 2) {
    Event(ServiceEventInformation, kSchedulerEventScheduleMode);
    SchedulerPendingMode = 0;
  }
}

void SchedulerTick() {
  Hold hold;
  // In service mode, or when scheduling is off, the tick only rebuilds when marked.
  if (parameter_set::SchedulerRebuildFlag.load()) SchedulerListRebuild();
  if (parameter_set::service.load() != 0 || SchedulingMode == 0) return;

  const int64_t now = static_cast<int64_t>(zx::ClockTime());
  int32_t slot = -1;
  char name[kSchedulerNameSize] = "";
  uint32_t code = kSchedulerEventDefaultChosen;
  const Occurrence* active = nullptr;
  if (SchedulerOccurrences) {
    OccurrencesRefresh(now);
    active = OccurrenceActive(SchedulerOccurrences, now);
    char there[kSchedulerNameSize];
    if (active && !(SlotName(active->slot, there, sizeof there) && std::strcmp(there, active->name) == 0)) {
      active = nullptr;  // the rule's set has gone: the default set instead
    }
  } else {
    // With no occurrences, the default set is tried on at most three ticks after each rebuild.
    if (SchedulerRetries >= 3) return;  // until the next rebuild
    ++SchedulerRetries;
  }
  if (active) {
    slot = active->slot;
    std::snprintf(name, sizeof name, "%s", active->name);
    code = kSchedulerEventRuleChosen;
  } else {
    slot = SchedulerDefaultIndex;
    std::snprintf(name, sizeof name, "%s", SchedulerDefaultName);
  }
  // Slot 0 is the set in force itself, and negative means no default, so neither is activated.
  if (slot < 1) return;

  char current[kSchedulerNameSize];
  SlotName(0, current, sizeof current);
  // Slot 0's name decides whether a change is needed, so re-running a tick with the same choice
  // does nothing.
  if (std::strcmp(current, name) == 0) return;  // already in force

  char slot_text[16];
  // The service flag is read again here, so a switch to service mode since the first check is
  // reported instead of acted on.
  if (parameter_set::service.load() != 0) {
    std::snprintf(slot_text, sizeof slot_text, "%d", slot);
    Event(ServiceEventError, kSchedulerEventServiceMode, current, name, slot_text);
    return;
  }
  int found = slot;
  // Looks the set up by name in slots 1..254, so a set that now lives in another slot is still
  // found. The recorded slot is kept when the name is not found.
  for (int s = 1; s <= 254; ++s) {
    char there[kSchedulerNameSize];
    if (SlotName(s, there, sizeof there) && std::strcmp(there, name) == 0) {
      found = s;
      break;
    }
  }
  std::snprintf(slot_text, sizeof slot_text, "%d", found);
  Event(ServiceEventInformation, code, slot_text, name);
  SchedulerActivate(found, current, name);
}

int SchedulerActivate(int slot, const char* current, const char* name) {
  Hold hold;
  if (!current) current = "";
  if (!name) name = "";
  char slot_text[16];
  std::snprintf(slot_text, sizeof slot_text, "%d", slot);
  const uint8_t on = 1, off = 0;
  // The service flag is set in memory and in slot 0's key while the set loads, and cleared on both
  // paths. Returns the slot, or 0 when the name is not found.
  AutoValuesSaveToParent();
  parameter_set::service = 1;
  KeyWriteBinary(kSlot0Key, "service", &on, 1);
  if (SlotFindByName(name) != 0) {
    parameter_set::prmtr_changed = 1;
    SettingsLoad(name);
    parameter_set::service = 0;
    KeyWriteBinary(kSlot0Key, "service", &off, 1);
    Event(ServiceEventInformation, kSchedulerEventActivated, current, name, slot_text);
    return slot;
  }
  LogMessage(2, "%s not found", name);
  parameter_set::service = 0;
  KeyWriteBinary(kSlot0Key, "service", &off, 1);
  Event(ServiceEventError, kSchedulerEventActivateFailed, current, name, slot_text);
  return 0;
}

// ---- Commands.

int ExceptionStore(const SchedulerRule& rule) {
  // Returns 0 when stored, 1 when the name exists, 2 when all 255 keys are used, -1 when the store
  // fails and -2 in schedule mode.
  Hold hold;
  if (ScheduleModeStored()) return -2;
  // Creating the rules key creates "Scheduler" too: give it its settings, else the next
  // load would find them missing and reset them.
  if (!KeyExists(kSchedulerKey.c_str()) && SettingsKeyCreate() != 0) return -1;
  if (!KeyExists(kRulesKey.c_str())) {
    if (KeyCreate(kRulesKey.c_str()) != 0) return -1;
    KeyWriteString(kRulesKey.c_str(), "", "Scheduled exceptions", REGISTRY_SZ);
  }
  if (RuleFind(rule.name) >= 0) return 1;
  int free_key = -1;
  // Takes the lowest unused key, so erased indexes are reused.
  for (int i = 0; i < kRuleKeys && free_key < 0; ++i) {
    if (!KeyExists(RuleKey(i).c_str())) free_key = i;
  }
  if (free_key < 0) return 2;
  const std::string key = RuleKey(free_key);
  const char* k = key.c_str();
  bool ok = KeyCreate(k) == 0;
  ok = ok && KeyWriteString(k, "", rule.name, REGISTRY_SZ) != 0;
  ok = ok && KeyWriteString(k, "ParamName", rule.paramName, REGISTRY_SZ) != 0;
  ok = ok && KeyWriteDword(k, "ParamIndex", rule.paramIndex) != 0;
  ok = ok && KeyWriteString(k, "ExcDayOfWeek", rule.dayOfWeek, REGISTRY_SZ) != 0;
  ok = ok && KeyWriteString(k, "ExcTime", rule.time, REGISTRY_SZ) != 0;
  ok = ok && KeyWriteDword(k, "ExcDayOfMonth", rule.dayOfMonth) != 0;
  ok = ok && KeyWriteDword(k, "ExcMonth", rule.month) != 0;
  ok = ok && KeyWriteDword(k, "ExcYear", rule.year) != 0;
  ok = ok && KeyWriteDword(k, "ExcDuration", rule.duration) != 0;
  // A partly written rule is deleted again, so no half rule is left for a strict load to skip.
  if (!ok) {
    reg::DeleteKeyTree(reg::Hive::LocalMachine, key);
    return -1;
  }
  return 0;
}

int ExceptionCommand(int keyword, const char* text) {
  if (!text) text = "";
  bool scheduling;
  {
    Hold hold;
    // The first mode check gives the operator the message. The store functions check again under
    // the lock and may still return -2.
    scheduling = ScheduleModeStored();
  }
  if (scheduling) {
    LogMessage(7, "%s", kDeactivateFirst);
    return 1;
  }
  // Same 260-character limit as set names.
  if (std::strlen(text) >= 260) {
    LogMessage(2, "name too long: %s", text);
    return 1;
  }
  int rc;
  switch (keyword) {
    case KW_CREATE:
      rc = CreateCommand(text);
      break;
    case KW_RENAME:
      rc = RenameCommand(text);
      break;
    case KW_ERASE:
      rc = EraseCommand(text);
      break;
    default:
      LogMessage(7, "illegal symbol: #%d", keyword);
      return 1;
  }
  if (rc == -2) N0Write("### Operation blocked! Cancle schedule mode first! ###\r\n");
  // The rebuild is marked after every keyword that reaches the store, even when the command
  // failed.
  SchedulerRebuildMark();
  return rc == 0 ? 0 : 1;
}
