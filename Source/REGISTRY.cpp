/*
 * Reads and writes typed values below one base key of the local-machine hive. Each call first gets
 * a private copy of the key path from CurrentKey. That copy is the calling thread's own key while
 * the thread key is active, and otherwise the process key, read under its mutex. Query and Store
 * then pass the copy with the value name to the platform registry layer. The thread-key functions
 * and RegistryScopedBaseKey only change the thread_local state that CurrentKey reads.
 */
#include "REGISTRY.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace reg = zx::registry;

namespace {

// The process base key, shared by all threads: guarded by g_key_lock.
std::mutex g_key_lock;
bool g_has_key = false;
// Holds up to kRegistryBaseKeyMax characters plus the NUL. It is meaningful only while g_has_key
// is true, and clearing the key leaves the old text in place.
char g_key[kRegistryBaseKeyMax + 1];

// The calling thread's own base key, used instead of the process key while active.
struct ThreadKey {
  bool active = false;
  bool has_key = false;
  char key[kRegistryBaseKeyMax + 1] = {};
};
// active selects this thread's key over the process key. has_key says whether that thread key
// exists. An active thread key with has_key false means "no key" and never falls back to the
// process key.
thread_local ThreadKey t_key;
// Per-thread buffer that RegistryGetBaseKey returns. Each thread gets its own, so another thread's
// call cannot overwrite a caller's result.
thread_local char t_copy[kRegistryBaseKeyMax + 1];

// Rejects null, empty and paths over 255 characters, so the strcpy calls below always fit the
// 256-byte arrays.
bool ValidPath(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  return std::strlen(path) <= static_cast<size_t>(kRegistryBaseKeyMax);
}

// The base key this call works under; false when there is none.
bool CurrentKey(std::string& key) {
  // The thread key is read without the mutex because only this thread touches t_key.
  if (t_key.active) {
    if (!t_key.has_key) return false;
    key = t_key.key;
    return true;
  }
  std::lock_guard<std::mutex> hold(g_key_lock);
  if (!g_has_key) return false;
  key = g_key;
  return true;
}

bool Query(const char* name, reg::Value& value) {
  std::string key;
  if (name == nullptr || !CurrentKey(key)) return false;
  return reg::QueryValue(reg::Hive::LocalMachine, key, name, value) == reg::kOk;
}

// Returns -1 with *error left at kOk when there is no name or no base key. It returns 0 when
// SetValue succeeded and 1 when it failed, with *error holding the platform code, so callers can
// tell the two failures apart.
int Store(const char* name, uint32_t type, const void* data, size_t size, int* error) {
  std::string key;
  *error = reg::kOk;
  if (name == nullptr || !CurrentKey(key)) return -1;
  *error = reg::SetValue(reg::Hive::LocalMachine, key, name, type, data, size);
  return *error == reg::kOk ? 0 : 1;
}

}  // namespace

int RegistrySetBaseKey(const char* path) {
  if (!ValidPath(path)) return 1;
  // Both branches keep a key that is already set and still return 0, so a second call never
  // replaces the first path.
  if (t_key.active) {
    if (!t_key.has_key) {
      std::strcpy(t_key.key, path);
      t_key.has_key = true;
    }
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_key_lock);
  if (!g_has_key) {
    std::strcpy(g_key, path);
    g_has_key = true;
  }
  return 0;
}

int RegistryClearBaseKey(void) {
  if (t_key.active) {
    t_key.has_key = false;
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_key_lock);
  g_has_key = false;
  return 0;
}

const char* RegistryGetBaseKey(void) {
  std::string key;
  if (!CurrentKey(key)) return nullptr;
  std::snprintf(t_copy, sizeof t_copy, "%s", key.c_str());
  return t_copy;
}

int RegistryReadDword(const char* name, uint32_t* value) {
  reg::Value v;
  if (value == nullptr || !Query(name, v)) return 0;
  if (v.type != REGISTRY_DWORD || v.data.size() != 4) return 0;
  std::memcpy(value, v.data.data(), 4);
  return 4;
}

int RegistryReadString(const char* name, char* buffer, uint32_t size) {
  reg::Value v;
  if (buffer == nullptr || !Query(name, v)) return 0;
  if (v.type != REGISTRY_SZ && v.type != REGISTRY_EXPAND_SZ && v.type != REGISTRY_MULTI_SZ) return 0;
  // Worked example with size 5. Data "abcd" without a NUL is 4 bytes, so it is copied and
  // buffer[4] gets the NUL. Data "abcde" without a NUL is 5 bytes and is refused, because its NUL
  // would not fit.
  if (v.data.size() > size) return 0;
  // Stored data without its NUL still reaches the caller terminated, or not at all.
  bool terminated = !v.data.empty() && v.data.back() == 0;
  if (!terminated && v.data.size() == size) return 0;
  if (!v.data.empty()) std::memcpy(buffer, v.data.data(), v.data.size());
  if (!terminated) buffer[v.data.size()] = '\0';
  return static_cast<int>(v.type);
}

int RegistryReadBinary(const char* name, void* buffer, uint32_t size) {
  reg::Value v;
  if (buffer == nullptr || !Query(name, v)) return 0;
  if (v.type != REGISTRY_BINARY || v.data.size() != size) return 0;
  if (size != 0) std::memcpy(buffer, v.data.data(), size);
  return REGISTRY_BINARY;
}

int RegistryWriteDword(const char* name, uint32_t value) {
  int error;
  // The error code from Store is dropped, so a missing base key and a failed write both give 0.
  return Store(name, REGISTRY_DWORD, &value, 4, &error) == 0 ? static_cast<int>(REGISTRY_DWORD) : 0;
}

int RegistryWriteString(const char* name, const char* text, uint32_t type) {
  if (text == nullptr) return 0;
  size_t length;
  if (type == REGISTRY_SZ || type == REGISTRY_EXPAND_SZ) {
    length = std::strlen(text) + 1;
  } else if (type == REGISTRY_MULTI_SZ) {
    // Strings one after the other, each with its NUL, then the closing empty string.
    length = 0;
    while (text[length] != '\0') length += std::strlen(text + length) + 1;
    length += 1;
  } else {
    return 0;
  }
  int error;
  return Store(name, type, text, length, &error) == 0 ? static_cast<int>(type) : 0;
}

int RegistryWriteBinary(const char* name, const void* data, uint32_t size) {
  if (data == nullptr && size != 0) return 0;
  int error;
  int r = Store(name, REGISTRY_BINARY, data, size, &error);
  if (r == 0) return REGISTRY_BINARY;
  // Only r > 0 means SetValue was reached and failed. A missing base key (r == -1) returns 0
  // without printing.
  if (r > 0) {
    std::fputs(error == reg::kFileNotFound ? "Key not found.\n" : "Error opening key.\n", stdout);
    std::fflush(stdout);
  }
  return 0;
}

int RegistryDeleteValue(const char* name) {
  std::string key;
  if (name == nullptr || !CurrentKey(key)) return 0;
  int r = reg::DeleteValue(reg::Hive::LocalMachine, key, name);
  if (r == reg::kFileNotFound) {
    // A missing value is fine; a missing key is the error of opening it.
    return reg::KeyExists(reg::Hive::LocalMachine, key) == reg::kOk ? 0 : reg::kFileNotFound;
  }
  return r;
}

void RegistrySetThreadBaseKey(const char* path) {
  t_key.active = true;
  // An invalid path still activates the thread key, with no key, so this thread stops using the
  // process key.
  t_key.has_key = ValidPath(path);
  if (t_key.has_key) std::strcpy(t_key.key, path);
}

void RegistryClearThreadBaseKey(void) {
  t_key.active = false;
  t_key.has_key = false;
}

// Saves the whole thread state, including the key buffer, so nested scopes restore in reverse
// order. An outer thread key or the process-key mode comes back exactly.
RegistryScopedBaseKey::RegistryScopedBaseKey(const char* path)
    : had_thread_key_(t_key.active), had_key_(t_key.has_key) {
  std::memcpy(previous_, t_key.key, sizeof previous_);
  RegistrySetThreadBaseKey(path);
}

RegistryScopedBaseKey::~RegistryScopedBaseKey() {
  t_key.active = had_thread_key_;
  t_key.has_key = had_key_;
  std::memcpy(t_key.key, previous_, sizeof previous_);
}
