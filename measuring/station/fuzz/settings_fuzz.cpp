// The measuring service's settings load fed whatever the store may hold: every value the
// load reads (service settings, slot 0's parameter set, the data repeater's file name) set
// to any type and any bytes, or removed. The load must end, stay in bounds and leave the
// service with values it can run on; a value it cannot use is replaced, never trusted.
//
// Input: records of a type byte, a length byte, that many bytes of data and a value name up
// to '\n'; a name the store does not hold picks one of its values by its bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fuzz/fuzz_root.h"
#include "Source/UTILITY.h"
#include "measuring/station/settings.h"
#include "measuring/station/timestamp.h"
#include "measuring/station/timezone.h"
#include "platform/registry/registry.h"

namespace {

namespace reg = zx::registry;

struct Known {
  std::string key, name;
  reg::Value value;
};
std::vector<Known> g_known;
void NoSleep(uint32_t) {}

}  // namespace

// Before any input: the first load is slow and belongs to no input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zx::fuzz::MakeStateRoot("vandor_settings_fuzz", [] { reg::CloseStore(); });
  setenv("TZ", "UTC", 1);
  UtilSetSleepHook(NoSleep);
  // A fresh store as the service leaves it after its first start: every value written.
  SettingsInit();
  SettingsLoad(nullptr);
  for (const char* key : {kServiceKey, kSlot0Key, kDataRepeaterKey}) {
    std::vector<std::pair<std::string, reg::Value>> values;
    reg::EnumValues(reg::Hive::LocalMachine, key, values);
    for (auto& [name, value] : values) g_known.push_back({key, name, value});
  }
  if (g_known.empty()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kTypes[8] = {reg::kRegSz, reg::kRegExpandSz, reg::kRegBinary, reg::kRegDword,
                                     reg::kRegNone, reg::kRegMultiSz, reg::kRegDword, 0xFFFF};
  std::vector<size_t> touched;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t type = data[at];
    const size_t length = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;
    const uint8_t* name = data + at;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(name, '\n', size - at));
    const size_t name_length = end != nullptr ? static_cast<size_t>(end - name) : size - at;
    at += name_length + 1;
    const std::string wanted(reinterpret_cast<const char*>(name), name_length);
    size_t index = g_known.size();
    uint32_t hash = 0;
    for (size_t i = 0; i < g_known.size() && index == g_known.size(); ++i) {
      if (strcasecmp(g_known[i].name.c_str(), wanted.c_str()) == 0) index = i;
    }
    for (char c : wanted) hash = hash * 31 + static_cast<uint8_t>(c);
    if (index == g_known.size()) index = hash % g_known.size();
    const Known& k = g_known[index];
    if ((type & 7) == 7) {
      reg::DeleteValue(reg::Hive::LocalMachine, k.key, k.name);
    } else {
      reg::SetValue(reg::Hive::LocalMachine, k.key, k.name, kTypes[type & 7], bytes, length);
    }
    touched.push_back(index);
  }
  SettingsLoad(nullptr);
  // What the loaded zone index becomes in every time stamp.
  char text[64];
  TimeZoneResolve(static_cast<int32_t>(service_settings::std_tz), text, sizeof text);
  TimeStampText(1700000000, static_cast<int32_t>(service_settings::std_tz), text, sizeof text);
  // Back to the fresh store for the next input.
  for (size_t index : touched) {
    const Known& k = g_known[index];
    reg::SetValue(reg::Hive::LocalMachine, k.key, k.name, k.value.type, k.value.data.data(), k.value.data.size());
  }
  return 0;
}
