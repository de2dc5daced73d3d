// The scheduler's mutex, which serialises every switch of the registry helpers' base key
// done by the scheduler tick, the scheduler's commands and the service-key setters.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/mutex/mutex.h"

// Created once by main before the settings are loaded, closed at its end; null outside.
extern zx::OwnedMutex* SchedulerMutex;

// The occurrence list is rebuilt at the next tick while this is set (initially set).
extern std::atomic<uint8_t> SchedulerRebuildFlag;

// Creates SchedulerMutex. 0, or 1 when it exists already.
int SchedulerMutexCreate();
// Closes SchedulerMutex (nothing when it was never created).
void SchedulerMutexClose();
// Waits for SchedulerMutex. Without a mutex the caller sleeps for ever in 3,600,000 ms steps.
void SchedulerLock();
void SchedulerUnlock();
// Marks the occurrence list for a rebuild, under SchedulerMutex.
void SchedulerRebuildMark();
