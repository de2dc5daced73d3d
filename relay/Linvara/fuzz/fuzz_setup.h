// The communication service's modules in one process without threads or peers: a fresh
// state root and store, a fixed clock, a link that takes everything, waits that return at once.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/fuzz/fuzz_root.h"
#include "Source/BUFFER.h"
#include "Source/PIPES.h"
#include "Source/REGISTRY.h"
#include "Source/UTILITY.h"
#include "platform/registry/registry.h"
#include "relay/Linvara/linvara.h"

namespace linvara_fuzz {

inline time_t g_now = 1700000000;

inline time_t Now() { return g_now; }
inline int Link(const void*, uint32_t) { return 0; }
inline bool Pause(int ms) {
  g_now += ms / 1000;
  return true;
}
inline void NoSleep(uint32_t) {}

inline void SetupOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  LinvaraInstallHooks();  // as main does
  zx::fuzz::MakeStateRoot("linvara_fuzz", [] { zx::registry::CloseStore(); });
  setenv("TZ", "UTC", 1);
  tzset();
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";
  if (zx::registry::CreateKey(zx::registry::Hive::LocalMachine, key) != zx::registry::kOk) __builtin_trap();
  if (RegistrySetBaseKey(key) != 0) __builtin_trap();
  if (BufferInit() != 0 || HostQueueInit() != 0 || PipeInit() != 0) __builtin_trap();
  UtilSetSleepHook(NoSleep);
  LinvaraSetClock(Now);
  LinvaraSetLinkWriter(Link);
  LinvaraSetPause(Pause);
  g_state = 1;
  LinvaraSetPort("127.0.0.1:55000");
}

// No session, an empty queue, nothing pending.
inline void Reset() {
  g_now = 1700000000;
  g_settings.time_sync = 1;
  g_settings.set_device_time = 0;
  g_no_error_service = true;
  HostLogin("reset\\reset");
  HostLogout();
  ReceivedReset();
  RepeatClear();
  TimeSyncCancel();
  HostLinkResetPieces();
}

}  // namespace linvara_fuzz
