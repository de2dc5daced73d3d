#include "measuring/control/service_frame.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Source/COMMON.h"
#include "Source/REGISTRY.h"
#include "measuring/control/interface_threads.h"
#include "measuring/measure/measure_thread.h"
#include "measuring/station/settings.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/slots.h"
#include "measuring/station/store_writer.h"
#include "measuring/station/version_info.h"
#include "platform/clock/clock.h"

char ServiceImagePath[100] = "C:\\Zarix\\Kelbrun.exe";

// ---- Start-up helpers.

void ShellServiceKeyFromPath(const char* program_path, char* out, size_t size) {
  const char* base = program_path ? program_path : "";
  for (const char* p = base; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  if (const char* colon = std::strrchr(base, ':')) base = colon + 1;
  char name[256];
  std::snprintf(name, sizeof name, "%s", base);
  if (char* dot = std::strrchr(name, '.')) *dot = '\0';
  std::snprintf(out, size, "SYSTEM\\CurrentControlSet\\Services\\%s", name);
}

void ShellReadImagePath(const char* service_key) {
  char raw[100];
  int type = KeyReadString(service_key, "ImagePath", raw, sizeof raw);
  if (type == REGISTRY_SZ) {
    std::snprintf(ServiceImagePath, sizeof ServiceImagePath, "%s", raw);
  } else if (type != REGISTRY_EXPAND_SZ || ExpandText(raw, ServiceImagePath, sizeof ServiceImagePath) != 0) {
    std::snprintf(ServiceImagePath, sizeof ServiceImagePath, "%s", "C:\\Zarix\\Kelbrun.exe");
  }
  VersionReadImageInfo(ServiceImagePath);
}

// ---- Service hooks.

uint16_t ServiceInit(const char* /*parameters*/) {
  // Realtime priority is best effort: threads started below inherit it when it is granted.
  // Not on the simulated clock: there the measurement never waits for a sound card, and a
  // realtime thread that never waits starves every ordinary thread on its processor (this
  // service's own interfaces, and the programs reading them).
  if (zx::ClockModeInUse() != zx::ClockMode::kSimulated) {
    struct sched_param param {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      std::fprintf(stderr, "Vandor: realtime priority refused: %s\n", std::strerror(errno));
    }
  }
  // The threads started below read the settings as published (SettingsView): one
  // publication before them, so none reads the working copy that n0's statements change.
  SettingsPublish();
  HelperQueueOpen();  // a stop closes it; a start in the same process takes helpers again
  StoreWriterStart();
  if (ProtocolStartAll() != 0) {
    StoreWriterStop();
    return 1;
  }
  MeasurementStart();
  return 0;
}

int ServiceExit(void) {
  // The watchdog request is cleared under the service key named in full: no shared base key
  // moves, so no other thread's value can land here.
  KeyWriteDword(kServiceKey, "ForceWatchDog", 0);
  // Every thread of the service ends before what it uses does: the measurement first (it
  // hands work to the others), then the interfaces (a statement may start a helper), then
  // the helper thread and the store's thread, which finish what they were handed.
  MeasurementStop();
  ProtocolStopAll();
  HelperQueueStop();
  StoreWriterStop();
  return 0;
}

int ServiceOnPause(void) {
  AveStopSet(1);
  return 0;
}

int ServiceOnContinue(void) {
  AveStopSet(0);
  return 0;
}

void ServiceInstallHooks() {
  service_hooks.serviceInit = ServiceInit;
  service_hooks.serviceExit = ServiceExit;
  service_hooks.serviceOnPause = ServiceOnPause;
  service_hooks.serviceOnContinue = ServiceOnContinue;
  service_hooks.reportError = ServiceReportError;
  service_hooks.alloc = MemTableAlloc;
  service_hooks.free = MemTableRelease;
}

// ---- Memory table.

void MemTableRemove(int index, int32_t* count) {
  if (index < 0 || index >= *count) return;
  for (int i = index; i + 1 < *count; ++i) g_MemTable[i] = g_MemTable[i + 1];
  --*count;
  g_MemTable[*count] = MemTableEntry{};
}

void deFragmentMemTable() {
  int i = 0;
  while (i < g_MemTableCount) {
    MemTableEntry& row = g_MemTable[i];
    if (row.owner == 0 || row.block == nullptr) {
      MemTableRemove(i, &g_MemTableCount);
    } else if (!row.inUse) {
      MemTableRelease(row.block, "deFragmentMemTable()", 278, 0);
      MemTableRemove(i, &g_MemTableCount);
    } else {
      ++i;
    }
  }
}

void* MemTableAlloc(uint32_t flags, size_t size, const char* /*label*/, uint32_t /*line*/, uintptr_t owner) {
  if (g_MemTableCount == 0) std::memset(g_MemTable, 0, sizeof g_MemTable);
  if (owner == 0) return LocalAlloc(flags, size);  // no owner: a plain block

  MemTableEntry* row = MemTableFind(owner);
  if (row) {
    if (row->block && row->size >= size) {
      row->inUse = 1;
      if (flags & kMemZeroInit) std::memset(row->block, 0, size);
      return row->block;
    }
    if (row->block) {
      MemTableRelease(row->block, "INTERNAL_FREE", 128, 0);
      row->block = nullptr;
      row->inUse = 0;
    }
  } else {
    if (g_MemTableCount >= kMemTableRows - 1) deFragmentMemTable();
    if (g_MemTableCount >= kMemTableRows - 1) {
      // Every row is held: the block is handed out untracked and freed at its release.
      return LocalAlloc(flags, size);
    }
    row = &g_MemTable[g_MemTableCount++];
    *row = MemTableEntry{owner, nullptr, static_cast<uint32_t>(size), 1};
  }
  void* block = LocalAlloc(flags, size);
  row->block = block;
  if (size > row->size) row->size = static_cast<uint32_t>(size);
  row->inUse = block ? 1 : 0;
  return block;
}

void* MemTableRelease(void* block, const char* /*label*/, uint32_t /*line*/, uintptr_t owner) {
  if (owner != 0) {
    MemTableEntry* row = MemTableFind(owner);
    if (row && row->block == block && block) {
      row->inUse = 0;
      return nullptr;
    }
  }
  // No owner, or a block the table does not hold for that owner: freed at once.
  if (block) LocalFree(block);
  return nullptr;
}

