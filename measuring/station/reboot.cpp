/*
 * Reboots the machine through the platform's reboot command, either on request or once a day when
 * RestartFlag is 1. SysDailyReboot takes the local day of the month and asks SysDailyRebootDue,
 * which keeps the last day seen in g_reboot_day, so the first call after start only records the
 * day.
 */
#include "measuring/station/reboot.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"

namespace {
int g_reboot_day = -1;  // local day of the month of the last SysDailyReboot; measurement thread only
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

void SysShutdown(int /*reboot*/) {
  // Linux offers the configured reboot command for both requests.
  int rc = zx::process::Reboot();
  if (rc != 0) {
    char why[64];
    std::snprintf(why, sizeof why, "reboot command failed (%d)", rc);
    ReportOsErrorText("Shutdown of Windows failed", why);
    SleepMs(10000);
  }
}

void SysReboot() {
  SysShutdown(1);
  for (;;) SleepMs(10);
}

int SysDailyRebootDue(int mday) {
  // -1 means no day seen yet, and tm_mday runs from 1 to 31, so calls with 5, 5, 6 return 0, 0, 1.
  if (g_reboot_day > 0 && g_reboot_day != mday) {
    g_reboot_day = mday;
    return 1;
  }
  g_reboot_day = mday;
  return 0;
}

void SysDailyRebootReset() { g_reboot_day = -1; }

void SysDailyReboot() {
  if (SettingsView().service.RestartFlag != 1) return;
  time_t now = zx::ClockTime();
  struct tm local {};
  localtime_r(&now, &local);
  if (!SysDailyRebootDue(local.tm_mday)) return;
  zx::ClockSleepMs(10000);
  SysShutdown(1);
  for (;;) SleepMs(1);
}
