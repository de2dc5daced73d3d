/*
 * Keeps parameter sets as registry keys below HKEY_LOCAL_MACHINE and gives typed reads, writes and
 * deletes of single values in them. SlotKey maps slot numbers to key paths, and negative numbers
 * select the service key. Writes and deletes pass through Noted, which records the calling
 * thread's first refused store call in thread-local state. After StoreWriteFailFast(true), GivenUp
 * makes that thread's later writes return at once until StoreWriteFailureReset. The slot
 * operations build on these helpers: copying slot 0 into a named slot, deleting a set and
 * re-parenting its children, moving old per-protocol values from the service key into a slot, and
 * deleting values that belong in the other kind of key.
 */
#include "measuring/station/slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "measuring/station/interfaces.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"

namespace reg = zx::registry;

namespace {

// Every store call in this file passes this hive, so each key is a full path below
// HKEY_LOCAL_MACHINE.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

// Any negative slot selects the service key. Every other number, including 0 and 255, is formatted
// by SlotKeyName.
std::string SlotKey(int s) {
  if (s < 0) return kServiceKey;
  char key[128];
  SlotKeyName(s, key, sizeof key);
  return key;
}

// Fills one integer into a printf format, e.g. ("protocols[%d].tz", 2) gives "protocols[2].tz".
// Longer names are truncated to 63 characters.
std::string Indexed(const char* format, int n) {
  char name[64];
  std::snprintf(name, sizeof name, format, n);
  return name;
}

// Stamps `_LastCleaned` into a key from which `count` values were deleted.
void StampCleaned(const std::string& key, long count) {
  // Uses the platform clock in local time.
  time_t now = zx::ClockTime();
  struct tm t {};
  localtime_r(&now, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%03d-%02d %02d:%02d:%02d (%ld entries)", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, count);
  // Goes through KeyWriteString, so the stamp is skipped once the thread has given up its writes.
  KeyWriteString(key.c_str(), "_LastCleaned", text, reg::kRegSz);
}

}  // namespace

// snprintf bounds the result by the caller's size and truncates a longer name.
void SlotKeyName(int slot, char* out, size_t size) {
  std::snprintf(out, size, kSlotKeyFormat, slot);
}

// ---- Values of one key.

int KeyExists(const char* key) { return reg::KeyExists(kHklm, key) == reg::kOk ? 1 : 0; }

// Returns 0 on success, the opposite sense of KeyExists, which returns 1 when the key is present.
int KeyCreate(const char* key) { return reg::CreateKey(kHklm, key) == reg::kOk ? 0 : 1; }

// Gives the stored type and, when size is non-null, the byte count. It gives -1 when the query
// fails, and the data itself is not returned.
int KeyValueType(const char* key, const char* name, size_t* size) {
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return -1;
  if (size) *size = v.data.size();
  return static_cast<int>(v.type);
}

// Only a REG_DWORD of exactly 4 bytes is accepted. Anything else gives 0 and leaves out untouched,
// which lets SlotParent keep its 0 default.
int KeyReadDword(const char* key, const char* name, uint32_t* out) {
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return 0;
  if (v.type != reg::kRegDword || v.data.size() != 4) return 0;
  std::memcpy(out, v.data.data(), 4);
  return 4;
}

int KeyReadString(const char* key, const char* name, char* buf, size_t size) {
  reg::Value v;
  if (!buf || size == 0) return 0;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return 0;
  if (v.type != reg::kRegSz && v.type != reg::kRegExpandSz && v.type != reg::kRegMultiSz) return 0;
  size_t n = v.data.size();
  // Example: stored "ab\0" has n = 3 and needs 3 bytes. Stored "ab" without a NUL also needs 3,
  // and the NUL goes into buf[2].
  bool terminated = n > 0 && v.data[n - 1] == 0;
  // The text and its NUL must fit; data stored without a NUL gets one.
  if ((terminated ? n : n + 1) > size) return 0;
  if (n) std::memcpy(buf, v.data.data(), n);
  if (!terminated) buf[n] = '\0';
  // Returns the stored type (1, 2 or 7), so callers that want plain strings compare against
  // kRegSz, as SlotFindByName does.
  return static_cast<int>(v.type);
}

// Succeeds only when the stored length equals size exactly, so a 6-byte value read into a 7-byte
// mask is rejected. On success it returns 3, the binary type.
int KeyReadBinary(const char* key, const char* name, void* buf, size_t size) {
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) return 0;
  if (v.type != reg::kRegBinary || v.data.size() != size) return 0;
  if (size) std::memcpy(buf, v.data.data(), size);
  return 3;
}

namespace {
// Kept per thread, so each thread sees only its own refused writes. The record lasts until
// StoreWriteFailureReset.
thread_local StoreWriteFailure t_write_failure;
thread_local bool t_fail_fast = false;

// True when this thread gives up its writes after a refused one (see StoreWriteFailFast).
bool GivenUp() { return t_fail_fast && t_write_failure.error != 0; }

// Keeps the first refused write of the thread; rc as the store returned it.
int Noted(int rc, const char* name) {
  // A key that is not there is how a caller learns that a slot does not exist, not a fault
  // of the store.
  if (rc != reg::kOk && rc != reg::kFileNotFound && t_write_failure.error == 0) {
    t_write_failure.error = rc;
    // A name longer than the field is truncated, and a null name is stored as empty.
    std::snprintf(t_write_failure.name, sizeof t_write_failure.name, "%s", name ? name : "");
  }
  return rc;
}
}  // namespace

// Clears the error and the name, but leaves fail-fast mode as it was.
void StoreWriteFailureReset() { t_write_failure = StoreWriteFailure{}; }
void StoreWriteFailFast(bool on) { t_fail_fast = on; }
StoreWriteFailure StoreWriteFailureGet() { return t_write_failure; }

// Returns 0 both when the store refuses and when the write is skipped after an earlier refusal.
int KeyWriteDword(const char* key, const char* name, uint32_t value) {
  if (GivenUp()) return 0;
  return Noted(reg::SetValue(kHklm, key, name, reg::kRegDword, &value, 4), name) == reg::kOk ? 4 : 0;
}

int KeyWriteString(const char* key, const char* name, const char* text, uint32_t type) {
  if (GivenUp()) return 0;
  // The length includes the terminating NUL, so readers such as KeyReadString see terminated data.
  size_t n = std::strlen(text) + 1;
  return Noted(reg::SetValue(kHklm, key, name, type, text, n), name) == reg::kOk ? static_cast<int>(type) : 0;
}

int KeyWriteBinary(const char* key, const char* name, const void* data, size_t size) {
  if (GivenUp()) return 0;
  return Noted(reg::SetValue(kHklm, key, name, reg::kRegBinary, data, size), name) == reg::kOk ? 3 : 0;
}

int KeyDeleteValue(const char* key, const char* name) {
  // A skipped delete returns the earlier recorded error rather than 0, so callers can tell it from
  // success.
  if (GivenUp()) return t_write_failure.error;
  int rc = reg::DeleteValue(kHklm, key, name);
  if (rc == reg::kOk) return 0;
  // A missing value in an existing key counts as deleted. A missing key falls through and returns
  // kFileNotFound, which Noted does not record.
  if (rc == reg::kFileNotFound && reg::KeyExists(kHklm, key) == reg::kOk) return 0;
  Noted(rc, name);
  return rc;
}

int ExpandText(const char* in, char* out, size_t size) {
  std::string result;
  const char* p = in;
  while (*p) {
    const char* close = nullptr;
    if (*p == '%') close = std::strchr(p + 1, '%');
    // Adjacent "%%" form no name: the first '%' is copied as it is, and the second may open a
    // name.
    if (close && close > p + 1) {
      std::string var(p + 1, close);
      const char* value = std::getenv(var.c_str());
      if (value) {
        result += value;
        p = close + 1;
        continue;
      }
      // Undefined: keep "%VAR" and go on at the closing '%', which may open the next one.
      result.append(p, close);
      // Example: with NOPE unset, "%NOPE%HOME%" appends "%NOPE" and restarts at the second '%', so
      // "%HOME%" can still expand.
      p = close;
      continue;
    }
    // A '%' with no closing '%' is copied literally.
    result += *p++;
  }
  // On overflow, out is left untouched and 1 is returned. A size of 0 always fails.
  if (result.size() + 1 > size) return 1;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

// ---- Slots.

int SlotExists(int s) { return KeyExists(SlotKey(s).c_str()); }

// Compares each slot's default value, read as REG_SZ only, byte for byte. Slot 0 is never checked,
// so 0 can mean "none", and a slot whose name does not fit 260 bytes is skipped.
int SlotFindByName(const char* name) {
  if (!name) return 0;
  for (int s = 1; s < kParamSlots; ++s) {
    char text[260];
    std::string key = SlotKey(s);
    if (KeyReadString(key.c_str(), "", text, sizeof text) != reg::kRegSz) continue;
    if (std::strcmp(text, name) == 0) return s;
  }
  return 0;
}

int SlotCopy(int dst, int src) {
  // A set is copied whole or not at all (a recall cut short leaves slot 0 as it was).
  reg::WriteTransaction tx;
  std::vector<std::pair<std::string, reg::Value>> values;
  std::string from = SlotKey(src), to = SlotKey(dst);
  // When src cannot be enumerated, this returns before dst is created.
  if (reg::EnumValues(kHklm, from, values) != reg::kOk) return 0;
  if (reg::CreateKey(kHklm, to) != reg::kOk) return 0;
  int copied = 0;
  for (const auto& [name, value] : values) {
    // A value that fails is skipped rather than ending the copy. The count is returned only if the
    // transaction commits.
    if (reg::SetValue(kHklm, to, name, value.type, value.data.data(), value.data.size()) == reg::kOk) {
      ++copied;
    }
  }
  return tx.Commit() == reg::kOk ? copied : 0;
}

// A missing value, a wrong type or a wrong size all read as 0, the same as having no parent.
uint32_t SlotParent(int s) {
  uint32_t parent = 0;
  if (KeyReadDword(SlotKey(s).c_str(), "parent", &parent) != 4) return 0;
  return parent;
}

int SlotActivationTime(int s, char* out, size_t size) {
  char text[256];
  // Only REG_SZ counts. Expandable or multi strings, and values of 256 bytes or more, give 0.
  if (KeyReadString(SlotKey(s).c_str(), "ActivationScheduleTime", text, sizeof text) != reg::kRegSz) {
    return 0;
  }
  std::snprintf(out, size, "%s", text);
  return 1;
}

// Sets the lowest n of the first 48 bits, where n is the number of step-sized levels from min to
// max, then writes 3 into byte 6. Example: min 0, max 10 and step 0.5 give 20 levels, so bytes 0
// and 1 are 0xFF and byte 2 is 0x0F.
void HsetDefault(uint8_t out[7]) {
  std::memset(out, 0, 7);
  // If any of the three settings is zero, all 48 bits stay set.
  int n = 48;
  if (parameter_set::min_height != 0.0 && parameter_set::max_height != 0.0 &&
      parameter_set::step != 0.0) {
    double levels = (parameter_set::max_height - parameter_set::min_height) / parameter_set::step;
    // More than 48 levels are clamped to 48, fewer than 1 (a negative span included) give an empty
    // mask, and fractions are truncated.
    n = levels >= 48.0 ? 48 : levels < 1.0 ? 0 : static_cast<int>(levels);
  }
  for (int bit = 0; bit < n; ++bit) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  out[6] = 3;
}

int SlotHsetLoad(int s, int n) {
  std::string key = SlotKey(s);
  // A missing slot key returns -1 before anything is moved or written.
  if (!KeyExists(key.c_str())) return -1;
  std::string name = Indexed("protocols[%d].hset", n);
  int result = 1;
  if (KeyValueType(key.c_str(), name.c_str(), nullptr) < 0) {
    // An old service-key value moves into the slot.
    reg::Value old;
    if (reg::QueryValue(kHklm, kServiceKey, name, old) == reg::kOk) {
      // The move ignores its own errors and bypasses the KeyWrite helpers, so fail-fast mode
      // neither blocks nor records it.
      reg::SetValue(kHklm, key, name, old.type, old.data.data(), old.data.size());
      reg::DeleteValue(kHklm, kServiceKey, name);
    } else {
      result = 0;  // missing: the default mask is used (and kept in the slot)
    }
  }
  uint8_t mask[7];
  // A value of the wrong type or size is replaced by the default mask, as a missing one is, while
  // result stays 1 for it.
  if (KeyReadBinary(key.c_str(), name.c_str(), mask, sizeof mask) != 3) {
    HsetDefault(mask);
    KeyWriteBinary(key.c_str(), name.c_str(), mask, sizeof mask);
  }
  // An out-of-range n still reads, and may write, the slot value but leaves protocols untouched.
  if (n >= 0 && n < kProtocolCount) std::memcpy(protocols[n].hset, mask, sizeof mask);
  return result;
}

int SlotHsetWrite(int s, int n, const uint8_t mask[7]) {
  return KeyWriteBinary(SlotKey(s).c_str(), Indexed("protocols[%d].hset", n).c_str(), mask, 7) == 3 ? 0 : 1;
}

int SlotTzWrite(int s, int n, uint32_t zone) {
  return KeyWriteDword(SlotKey(s).c_str(), Indexed("protocols[%d].tz", n).c_str(), zone) == 4 ? 0 : 1;
}

int32_t SlotTzRead(int s, int n) {
  std::string key = SlotKey(s);
  std::string name = Indexed("protocols[%d].tz", n);
  reg::Value v;
  if (reg::QueryValue(kHklm, key, name, v) != reg::kOk) {
    if (reg::QueryValue(kHklm, kServiceKey, name, v) != reg::kOk) return -1;
    // A value found only in the service key moves into the slot only when the slot key exists.
    // Otherwise the result is -1.
    if (!KeyExists(key.c_str())) return -1;
    reg::SetValue(kHklm, key, name, v.type, v.data.data(), v.data.size());
    reg::DeleteValue(kHklm, kServiceKey, name);
  }
  // Accepts 1 to 4 bytes. Shorter data fills only the first bytes of zone, and the rest stay 0.
  if (v.type != reg::kRegDword || v.data.empty() || v.data.size() > 4) return -1;
  uint32_t zone = 0;
  std::memcpy(&zone, v.data.data(), v.data.size());
  return static_cast<int32_t>(zone);
}

// Each of these deletes goes through KeyDeleteValue, so a missing value is no error, and the
// result is dropped.
void SlotHsetDelete(int s, int n) { KeyDeleteValue(SlotKey(s).c_str(), Indexed("protocols[%d].hset", n).c_str()); }
void SlotPortDelete(int s, int n) { KeyDeleteValue(SlotKey(s).c_str(), Indexed("protocols[%d].port", n).c_str()); }
void SlotTzDelete(int s, int n) { KeyDeleteValue(SlotKey(s).c_str(), Indexed("protocols[%d].tz", n).c_str()); }
void SlotStdTzDelete(int s) { KeyDeleteValue(SlotKey(s).c_str(), "std_tz"); }

// Uses the same size rule as SlotTzRead, but reads only the service key and moves nothing.
int32_t StdTzRead() {
  reg::Value v;
  if (reg::QueryValue(kHklm, kServiceKey, "std_tz", v) != reg::kOk) return -1;
  if (v.type != reg::kRegDword || v.data.empty() || v.data.size() >= 5) return -1;
  uint32_t zone = 0;
  std::memcpy(&zone, v.data.data(), v.data.size());
  return static_cast<int32_t>(zone);
}

// The result is ignored, but a refusal is still recorded in the thread's failure record.
void StdTzWrite(uint32_t zone) { KeyWriteDword(kServiceKey, "std_tz", zone); }

int CleanServiceKey() {
  std::vector<std::pair<std::string, reg::Value>> slot_values;
  // The names come from slot 0's values, not from the service key's own list.
  if (reg::EnumValues(kHklm, kSlot0Key, slot_values) != reg::kOk) return 0;
  long deleted = 0;
  for (const auto& entry : slot_values) {
    const std::string& name = entry.first;
    // The empty name is the slot's own name (its default value), not a setting.
    if (name.empty() || name == "(Standard)" || name == "(Default)" || name == "@") continue;
    if (RegValueNameKnown(name.c_str())) continue;
    // Deletes a name from the service key when RegValueNameKnown rejects it. Only successful
    // deletes count, so names absent there add nothing.
    if (reg::DeleteValue(kHklm, kServiceKey, name) == reg::kOk) ++deleted;
  }
  // The stamp goes into the service key, not into slot 0.
  if (deleted > 0) StampCleaned(kServiceKey, deleted);
  return static_cast<int>(deleted);
}

int CleanSlot(int s) {
  std::string key = SlotKey(s);
  std::vector<std::pair<std::string, reg::Value>> values;
  if (reg::EnumValues(kHklm, key, values) != reg::kOk) return 0;
  long deleted = 0;
  for (const auto& entry : values) {
    const std::string& name = entry.first;
    // The opposite test to CleanServiceKey: names RegValueNameKnown accepts are removed from the
    // slot, and its _LastCleaned stamp is kept.
    if (name == "_LastCleaned" || !RegValueNameKnown(name.c_str())) continue;
    if (reg::DeleteValue(kHklm, key, name) == reg::kOk) ++deleted;
  }
  if (deleted > 0) StampCleaned(key, deleted);
  return static_cast<int>(deleted);
}

// ---- Saving and deleting sets.

int SlotSaveAs(const char* name, int normal) {
  // A set of the same name is overwritten in place. Otherwise the lowest slot in 1..254 without a
  // key is taken.
  int s = SlotFindByName(name);
  bool fresh = false;
  if (s == 0) {
    for (int free_slot = 1; free_slot <= 254; ++free_slot) {
      if (!SlotExists(free_slot)) {
        s = free_slot;
        fresh = true;
        break;
      }
    }
  }
  if (s == 255) {
    LogMessage(2, "Default paramter set can't be overwritten !");
    return 2;
  }
  if (s == 0) {
    LogMessage(2, "no slot free for %s", name);
    return 1;
  }
  std::string key = SlotKey(s);
  // Slot 0 may carry the start time of the set it was recalled from; the saved set keeps its own.
  reg::Value start_time;
  // Read before SlotCopy overwrites the slot with slot 0's values. A fresh slot has nothing to
  // keep.
  bool had_start = !fresh && reg::QueryValue(kHklm, key, "ActivationScheduleTime", start_time) == reg::kOk;
  uint32_t own_parent = 0;
  bool had_parent = !fresh && KeyReadDword(key.c_str(), "parent", &own_parent) == 4;
  SlotCopy(s, 0);
  if (had_start) {
    reg::SetValue(kHklm, key, "ActivationScheduleTime", start_time.type, start_time.data.data(),
                  start_time.data.size());
  }
  if (normal == 1) {
    uint8_t zero = 0;
    KeyWriteBinary(key.c_str(), "ave_stop", &zero, 1);
    KeyWriteBinary(key.c_str(), "service", &zero, 1);
  }
  // Example: slot 0 recalled from slot 5 has parent 5. Saving it as a new set in slot 7 gives slot
  // 7 parent 5, while saving back into slot 5 restores slot 5's previous parent.
  uint32_t parent = SlotParent(0);
  if (parent == static_cast<uint32_t>(s)) {
    // Saving the set that was recalled last: it would become its own parent (and SlotCopy
    // has just copied that parent over); it keeps the parent it had.
    if (had_parent) {
      KeyWriteDword(key.c_str(), "parent", own_parent);
    } else {
      KeyDeleteValue(key.c_str(), "parent");
    }
  } else if (parent != 0) {
    KeyWriteDword(key.c_str(), "parent", parent);
  }
  // The name is written as the default value, which SlotFindByName matches.
  KeyWriteString(key.c_str(), "", name, reg::kRegSz);
  // Only a new slot gets "DoNever". An existing slot keeps the time restored above.
  if (fresh) KeyWriteString(key.c_str(), "ActivationScheduleTime", "DoNever", reg::kRegSz);
  return 0;
}

int SlotDelete(const char* name) {
  int s = SlotFindByName(name);
  if (s == 0) {
    LogMessage(2, "%s not found", name);
    return 1;
  }
  if (s == 255) {
    LogMessage(2, "Default paramter set can't be deleted !");
    return 2;
  }
  // Read before the children are rewritten. A set with no parent passes 0 to its children, which
  // makes them roots.
  uint32_t own_parent = SlotParent(s);
  // Slot 0 is included in the loop, so the set in force is re-parented too.
  for (int child = 0; child <= 254; ++child) {
    if (child != s && SlotExists(child) && SlotParent(child) == static_cast<uint32_t>(s)) {
      KeyWriteDword(SlotKey(child).c_str(), "parent", own_parent);
    }
  }
  // Removes the key together with its subkeys. The result is not checked, so 0 is returned
  // regardless.
  reg::DeleteKeyTree(kHklm, SlotKey(s));
  return 0;
}

void AutoValuesSaveToParent() {
  uint32_t p = SlotParent(0);
  // Nothing is saved when slot 0 has no parent or the parent lies outside the slot range.
  if (p == 0 || p >= static_cast<uint32_t>(kParamSlots)) return;
  std::string key = SlotKey(static_cast<int>(p));
  // The automatic values as the measurement last found them (the settings hold the ones
  // set by hand or loaded).
  const MeasuredValues measured = MeasuredValuesGet();
  for (int n = 0; n < kParamAntennas; ++n) {
    if (parameter_set::mng_flags[n].autovol) {
      // Uses the measured volume when the measurement marked it automatic, else the setting. It is
      // stored as 4 raw binary bytes, not as a DWORD.
      uint32_t vol = measured.volAuto[n] ? measured.vol[n] : parameter_set::sdr_prmtr[n].vol;
      KeyWriteBinary(key.c_str(), Indexed("sdr_prmtr[%d].vol", n).c_str(), &vol, 4);
    }
    if (parameter_set::mng_flags[n].autorange) {
      // Same choice for the range, stored as a single binary byte.
      uint8_t range = measured.rangeAuto[n] ? measured.range[n] : parameter_set::sdr_prmtr[n].range;
      KeyWriteBinary(key.c_str(), Indexed("sdr_prmtr[%d].range", n).c_str(), &range, 1);
    }
  }
}
