#include "measuring/measure/measure_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "measuring/measure/cycle.h"
#include "measuring/measure/driver.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"

bool MeasurementServiceHooks = true;

namespace {

// MeasureThread and its end, which MeasurementStop waits for. The thread object is used by
// the starting and stopping thread only; running is shared with MeasureThread under mu.
std::thread g_measure;
std::mutex g_measure_mu;
std::condition_variable g_measure_cv;
bool g_measure_running = false;

void MeasureThreadBody() {
  {
    // At full simulator speed, simulated time moves on only while the measurement sleeps on
    // the clock: its computing takes no simulated time, however busy the machine is. Its
    // other waits (the relay confirmation, the playback lock, the scheduler lock, a helper
    // program's run, the store) are bounded and none needs simulated time to move on, so it
    // keeps holding time for them; a wait that did would need a zx::ClockAway. A stopped
    // measurement ends this thread and so lets time run.
    zx::ClockParticipant taking_part;
    MeasureThread(0);
  }
  std::lock_guard<std::mutex> lock(g_measure_mu);
  g_measure_running = false;
  g_measure_cv.notify_all();
}

}  // namespace

int MeasurementStart() {
  drv_stop = 0;
  SettingsPublish();  // the measurement starts on the settings as they stand
  {
    std::lock_guard<std::mutex> lock(g_measure_mu);
    if (g_measure_running || g_measure.joinable()) return 0;  // running already
  }
  if (MeasurementServiceHooks) MeasureHooksInstallService();
  // What the start needs of the settings, read under the edit lock: n0 may already be taking
  // statements (and rolling one back) on its own thread.
  bool labjack_sensor = false, relays_by_labjack = false;
  char direction_port[sizeof SettingsView().service.DirectionPort];
  {
    std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
    labjack_sensor = SettingsView().service.TempSensorLabJack != 0;
    relays_by_labjack = SettingsView().service.RelaysByLabJack != 0;
    std::memcpy(direction_port, SettingsView().service.DirectionPort, sizeof direction_port);
    // The first heating step reads the working copy too (it never waits on the store).
    if (labjack_sensor && driver_hooks.heatingStep) driver_hooks.heatingStep();
  }

  if (DriverOpen(relays_by_labjack, direction_port) != 0) return -1;
  try {
    std::lock_guard<std::mutex> lock(g_measure_mu);
    g_measure_running = true;
    g_measure = std::thread(MeasureThreadBody);
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(g_measure_mu);
      g_measure_running = false;
    }
    DriverClose();
    LogMessage(8, "operating system error: %s", "CreateThread");
    return -1;
  }
  return 0;
}

int MeasurementStop() {
  drv_stop = 1;
  DriverPulseAbort();
  bool ended = true;
  if (g_measure.joinable()) {
    std::unique_lock<std::mutex> lock(g_measure_mu);
    ended = g_measure_cv.wait_for(lock, std::chrono::seconds(10), [] { return !g_measure_running; });
    lock.unlock();
    // A thread cannot be ended from outside safely, and one left running would meet the
    // process's exit: the stop is late, said so, and still waits for it.
    if (!ended) std::fprintf(stderr, "Vandor: measurement thread did not stop within 10 s; waiting for it\n");
    g_measure.join();
  }
  DriverClose();
  std::error_code ec;
  std::filesystem::remove(zx::paths::MapPath("C:\\SODAR.SPC"), ec);
  return ended ? 0 : -1;
}
