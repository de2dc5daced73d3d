#include "measuring/control/scheduler.h"

#include <chrono>
#include <thread>

zx::OwnedMutex* SchedulerMutex = nullptr;
std::atomic<uint8_t> SchedulerRebuildFlag{1};

int SchedulerMutexCreate() {
  if (SchedulerMutex) return 1;
  SchedulerMutex = new zx::OwnedMutex();
  return 0;
}

void SchedulerMutexClose() {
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
  if (!SchedulerMutex) {  // before main created it (tests of the loader): nothing to guard
    SchedulerRebuildFlag = 1;
    return;
  }
  SchedulerLock();
  SchedulerRebuildFlag = 1;
  SchedulerUnlock();
}
