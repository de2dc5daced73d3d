// The reboot of the machine: on request and the daily one (RestartFlag).
#pragma once
// Runs the reboot command (platform setting). On failure: ReportOsError and a 10 s sleep.
void SysShutdown(int reboot);
// SysShutdown(1), then waits for the end.
[[noreturn]] void SysReboot();
// Once per averaging interval: with RestartFlag 1, reboots at the first call on a new local
// day (never at the first call after the start).
void SysDailyReboot();
// The day logic of SysDailyReboot: 1 when a reboot is due for the local day `mday`.
int SysDailyRebootDue(int mday);
// Tests: forget the remembered day.
void SysDailyRebootReset();
