// Registry helpers: typed values below one base key of HKEY_LOCAL_MACHINE.
//
// Base key. Each process has one base key (RegistrySetBaseKey keeps a key that is already
// set; RegistryClearBaseKey drops it). It is guarded by a mutex and every call works on a
// copy taken at its start, so a switch by another thread never tears a path.
//
// Thread base key. A service whose threads work under different keys must not share the
// process key: a thread can carry its own base key instead. While a thread key is active
// (RegistrySetThreadBaseKey or a live RegistryScopedBaseKey) every function of this module
// called on that thread - also RegistrySetBaseKey, RegistryClearBaseKey and
// RegistryGetBaseKey - works on the thread's key and never touches or reads the process
// key. RegistryClearThreadBaseKey returns the thread to the process key.
//
// With no base key the reads and writes return 0. Keys are never created here.
#pragma once
#include <cstdint>

enum : uint32_t {
  REGISTRY_SZ = 1,
  REGISTRY_EXPAND_SZ = 2,
  REGISTRY_BINARY = 3,
  REGISTRY_DWORD = 4,
  REGISTRY_MULTI_SZ = 7,
};

constexpr int kRegistryBaseKeyMax = 255;  // characters of a base key path

// 0 and the path becomes the base key; 0 also when one is set already (that one is kept);
// 1 for a null, empty or over-255-character path.
int RegistrySetBaseKey(const char* path);
// 0; no base key afterwards.
int RegistryClearBaseKey(void);
// The base key or null. The text is a copy owned by the calling thread, valid until its
// next call of this function.
const char* RegistryGetBaseKey(void);

// 4 when the value exists as REG_DWORD of 4 bytes (stored through value), else 0.
int RegistryReadDword(const char* name, uint32_t* value);
// The type 1, 2 or 7 with the data (NUL included) in buffer; 0 for other types, a missing
// value, or data that would not fit with its terminating NUL.
int RegistryReadString(const char* name, char* buffer, uint32_t size);
// 3 only when a REG_BINARY of exactly size bytes was read, else 0.
int RegistryReadBinary(const char* name, void* buffer, uint32_t size);
// 4, or 0 when the value could not be written (missing key).
int RegistryWriteDword(const char* name, uint32_t value);
// The type; data length strlen + 1, for REG_MULTI_SZ through the closing empty string.
// 0 when the value could not be written or the type is not 1, 2 or 7.
int RegistryWriteString(const char* name, const char* text, uint32_t type);
// 3; 0 after printing "Key not found.\n" (no such key) or "Error opening key.\n" (any other
// failure) to standard output.
int RegistryWriteBinary(const char* name, const void* data, uint32_t size);
// 0 after deleting (a missing value is no error), else the Windows error of the key (2 when
// it does not exist).
int RegistryDeleteValue(const char* name);

// Sets the calling thread's own base key (replacing any earlier thread key; a null or
// invalid path leaves the thread with no key, never with the process key).
void RegistrySetThreadBaseKey(const char* path);
// The calling thread works under the process key again.
void RegistryClearThreadBaseKey(void);

// While alive, the calling thread works under the given key; the thread's previous state
// (its own key or the process key) comes back on destruction.
class RegistryScopedBaseKey {
 public:
  explicit RegistryScopedBaseKey(const char* path);
  ~RegistryScopedBaseKey();
  RegistryScopedBaseKey(const RegistryScopedBaseKey&) = delete;
  RegistryScopedBaseKey& operator=(const RegistryScopedBaseKey&) = delete;

 private:
  bool had_thread_key_;
  bool had_key_;
  char previous_[kRegistryBaseKeyMax + 1];
};
