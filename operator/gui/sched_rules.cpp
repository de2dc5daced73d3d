#include "operator/gui/sched_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Source/CHAIN.h"
#include "Source/STRING.h"
#include "operator/model/dialect.h"

namespace {

constexpr uint32_t kCodeRuleRemove = 0xE0004E27;
constexpr size_t kNameLimit = 32;        // a listed name of this length or more is no name
constexpr size_t kDefaultNameLimit = 39;
constexpr size_t kWeekdaysLimit = 20;    // "Mo,Tu,We,Th,Fr,Sa,Su"
constexpr size_t kTimeLimit = 8;
constexpr const char* kModeLineWithoutSet = "- \x03\x01 - default parameter set: \x03\x01";
// yyyy-mm-dd as one word.
constexpr const char* kDateWord = "\x04\x04-\x04\x02-\x04\x02";
// A set named with blanks gives the mode line more words.
constexpr const char* kModeLineAnySet = "- \x03\x01 - default parameter set: \x01";

// The word at p (up to the next blank or tab).
std::string Word(const char* p) {
  p = StringSkipBlanks(p);
  return std::string(p, static_cast<size_t>(StringWordLength(p)));
}

// Start of the word after the one at p.
const char* Next(const char* p) { return StringNextWord(StringSkipBlanks(p)); }

bool IsTimeWord(const std::string& w) { return w.size() == 8 && w[2] == ':' && w[5] == ':'; }

// "[%u]" with the unsigned value as the listing prints it (4294967295 stands for -1).
bool ReadBracketNumber(const std::string& w, int32_t* out) {
  if (w.size() < 3 || w.front() != '[' || w.back() != ']') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(w.c_str() + 1, &end, 10);
  if (end != w.c_str() + w.size() - 1 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// The slot field "[%3d]" that follows a set's name, from p on: a name saved at a terminal may
// hold blanks, so the name runs up to this field, not to the end of its first word. In a rule
// line the field is the first one followed by the rule's date; in the mode line it ends the
// line. Null when there is none.
const char* SlotFieldAfterName(const char* p, bool date_follows) {
  const char* found = nullptr;
  for (const char* q = std::strchr(p, '['); q != nullptr; q = std::strchr(q + 1, '[')) {
    const char* close = std::strchr(q, ']');
    if (close == nullptr) break;
    char* end = nullptr;
    std::strtoull(StringSkipBlanks(q + 1), &end, 10);
    if (end == StringSkipBlanks(q + 1) || StringSkipBlanks(end) != close) continue;
    const char* after = StringSkipBlanks(close + 1);
    if (date_follows) {
      if (StringMatchWord(after, kDateWord)) return q;
    } else if (*after == '\0' || *after == '\r' || *after == '\n') {
      found = q;
    }
  }
  return found;
}

// The set name at p: the text up to the slot field, blanks trimmed (the word at p where there
// is no field). Returns the slot field, or null.
const char* NameBeforeSlot(const char* p, bool date_follows, std::string& name) {
  p = StringSkipBlanks(p);
  const char* field = SlotFieldAfterName(p, date_follows);
  if (field == nullptr) {
    name = Word(p);
    return nullptr;
  }
  name.assign(p, static_cast<size_t>(field - p));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return field;
}

}  // namespace

CModosAusnahme::CModosAusnahme(int32_t index_, const std::string& name_, const std::string& set_name_,
                               int32_t set_slot_, long year, long month, long day, const std::string& weekdays_,
                               const std::string& start_time_, int32_t duration_)
    : index(index_),
      name(name_),
      set_name(set_name_),
      set_slot(set_slot_),
      weekdays(weekdays_),
      start_time(start_time_),
      duration(duration_) {
  char text[48];
  std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", year, month, day);
  date = text;
}

CAusnahmeListe::CAusnahmeListe() {
  ChainInit();
  if (ChainCreate(&rules) != 0) rules = 0;
}

CAusnahmeListe::~CAusnahmeListe() {
  if (rules == 0) return;
  Clear();
  ChainDestroy(&rules);
}

void CAusnahmeListe::Clear() {
  if (rules == 0 || ChainRewind(rules) == nullptr) return;
  while (ChainCurrent(rules) != nullptr) {
    auto* rule = static_cast<CModosAusnahme*>(ChainCurrent(rules));
    if (ChainRemove(rules, ChainRemoveNext) != 0) {
      if (ModelHost* host = ModelHostGet()) host->ReportError("C-MODEXCE", kCodeRuleRemove);
      return;
    }
    delete rule;
  }
}

int CAusnahmeListe::Count() const {
  const ChainList* list = rules ? ChainLookup(rules) : nullptr;
  int n = 0;
  for (const ChainNode* node = list ? list->first : nullptr; node; node = node->next) ++n;
  return n;
}

CModosAusnahme* CAusnahmeListe::At(int position) const {
  const ChainList* list = rules ? ChainLookup(rules) : nullptr;
  int i = 0;
  for (const ChainNode* node = list ? list->first : nullptr; node; node = node->next, ++i) {
    if (i == position) return static_cast<CModosAusnahme*>(node->data);
  }
  return nullptr;
}

CModosAusnahme* CAusnahmeListe::FindByName(const std::string& name) const {
  for (int i = 0; CModosAusnahme* r = At(i); ++i) {
    if (r->name == name) return r;
  }
  return nullptr;
}

CModosAusnahme* CAusnahmeListe::FindByListPosition(int32_t position) const {
  if (position < 0) return nullptr;
  for (int i = 0; CModosAusnahme* r = At(i); ++i) {
    if (r->list_position == position) return r;
  }
  return nullptr;
}

int CAusnahmeListe::ParseLine(char* line) {
  if (line == nullptr) return 1;
  // The measuring service prints an empty name when no default set is given; the line has
  // one word fewer then.
  if (StringMatch(line, KeywordText(38, 7)) || StringMatch(line, kModeLineWithoutSet) ||
      StringMatch(line, kModeLineAnySet)) {
    // "- <mode> - default parameter set: <name> [<slot>]"
    const char* mode_word = StringWordAt(static_cast<const char*>(line), 2);
    if (std::strncmp(mode_word, "normalmode", 10) == 0) {
      mode = ScheduleModeNormal;
    } else if (std::strncmp(mode_word, "schedulemode", 12) == 0) {
      mode = ScheduleModeOn;
    } else if (std::strncmp(mode_word, "service", 7) == 0) {
      mode = ScheduleModeService;
    } else {
      mode = ScheduleModeUnknown;
    }
    const char* name_word = StringWordAt(mode_word, 6);
    std::string name = Word(name_word);
    int32_t slot = -1;
    // Without a default set the name is empty and the slot word takes its place.
    if (ReadBracketNumber(name, &slot)) {
      default_set_name.clear();
      default_set_slot = slot;
      return 1;
    }
    const char* slot_field = NameBeforeSlot(name_word, false, name);
    const std::string slot_word = slot_field != nullptr
                                      ? std::string(slot_field, static_cast<size_t>(std::strchr(slot_field, ']') - slot_field + 1))
                                      : Word(Next(name_word));
    // "none" without a slot: the measuring service has no default set.
    if (name == "none" && slot_word.empty()) {
      default_set_name.clear();
      default_set_slot = -1;
      return 1;
    }
    if (name.size() > kDefaultNameLimit) name.resize(kDefaultNameLimit);
    default_set_name = name;
    if (!slot_word.empty() && ReadBracketNumber(slot_word, &slot)) default_set_slot = slot;
    return 1;
  }
  if (StringMatch(line, KeywordText(39, 7))) return 1;
  if (StringMatch(line, KeywordText(23, 7))) {
    if (ModelHost* host = ModelHostGet()) host->ListingDone(QueryExceptions);
    return 1;
  }
  int index = 0;
  if (std::sscanf(line, "[%3d]:", &index) == 1 && line[0] == '[') ParseRule(line, index);
  return 1;
}

void CAusnahmeListe::ParseRule(const char* line, int index) {
  if (std::strlen(line) < 6) return;
  const char* p = StringSkipBlanks(line + 6);
  std::string name = Word(p);
  if (name.size() >= kNameLimit) name.clear();
  p = Next(p);
  std::string set_name;
  const char* slot_field = NameBeforeSlot(p, true, set_name);
  if (set_name.size() >= kNameLimit) set_name.clear();
  p = slot_field != nullptr ? slot_field : Next(p);
  // The slot field holds blanks before short numbers, so it may span two words.
  int slot = -1;
  if (std::sscanf(p, "[%3d]", &slot) != 1) slot = -1;
  const char* date_word = std::strlen(p) >= 6 ? StringSkipBlanks(p + 6) : p + std::strlen(p);
  long year = 0, month = 0, day = 0;
  const std::string date = Word(date_word);
  if (date.size() <= 10 && std::sscanf(date.c_str(), "%04ld-%02ld-%02ld", &year, &month, &day) != 3) {
    year = month = day = 0;
  }
  p = Next(date_word);
  std::string weekdays = Word(p);
  std::string start;
  if (IsTimeWord(weekdays)) {
    start = weekdays;
    weekdays.clear();
  } else {
    if (weekdays.size() > kWeekdaysLimit) weekdays.clear();
    p = Next(p);
    start = Word(p);
  }
  if (start.size() > kTimeLimit) start.clear();
  p = Next(p);
  long duration = 0;
  if (std::sscanf(Word(p).c_str(), "%ld", &duration) != 1) duration = 0;
  auto* rule = new CModosAusnahme(index, name, set_name, slot, year, month, day, weekdays, start,
                                  static_cast<int32_t>(duration));
  if (rules == 0 || ChainInsertAfter(rules, rule) != 0) delete rule;
}

std::string ScheduleDurationText(long seconds) {
  char text[48];
  const long hours = seconds / 3600;
  const long minutes = (seconds % 3600) / 60;
  std::snprintf(text, sizeof text, seconds < 360000 ? "%02ld:%02ld" : "%3ld:%02ld", hours, minutes);
  return text;
}

std::string ScheduleCreateCommand(const CModosAusnahme& r) {
  return std::string(KeywordText(61, 2)) + "'" + r.name + ";" + r.set_name + ";" + r.date + ";" + r.weekdays + ";" +
         r.start_time + ";" + std::to_string(static_cast<long>(r.duration)) + "'";
}

std::string ScheduleEraseCommand(const std::string& name, bool list_form) {
  return std::string(KeywordText(62, 2)) + (list_form ? " '" : "'") + name + "'";
}

std::string ScheduleDefaultCommand(const std::string& set_name) {
  return std::string(KeywordText(64, 2)) + " = " + " '" + set_name + "'";
}

std::string ScheduleModeCommand(bool on) { return KeywordText(on ? 66 : 65, 2); }
