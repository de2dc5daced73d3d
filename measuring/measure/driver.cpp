/*
 * Drives the SODAR hardware. It switches beam relays either through LabJack digital lines or by
 * handing bytes to a writer thread that owns the relay port. It plays synthesised pulses and
 * captures the sound input into per-tone float buffers, passing raw frames on to the optional
 * hooks. Failed sound calls go to MmErrorReport, and repeated invalid handles end in ForceReboot.
 * DriverOpen must publish g_writer before RelaySelect uses the port, PulsePlay opens g_playback
 * and PulseWaitDone closes it, and DriverClose runs only after MeasureThread has ended.
 */
#include "measuring/measure/driver.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "Source/SERVICE.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/measure/echo_sums.h"
#include "measuring/measure/sdrsound.h"
#include "Source/SOUNDCARD.h"
#include "platform/clock/clock.h"
#include "platform/labjack/labjack.h"
#include "platform/registry/registry.h"
#include "platform/sound/sound.h"
#include "measuring/station/reboot.h"

// Every hook this file calls is tested for null before the call.
DriverHooks driver_hooks;

namespace {

// Multimedia calls that reported an invalid handle since the start: counted by whichever
// thread reports a device error (MeasureThread, or the control thread closing a pulse at
// the stop).
std::atomic<int32_t> InvalidHandleCount{0};

constexpr uint32_t kSoundDeviceError = 0xE0002713;
constexpr uint32_t kOutOfMemory = 0xE0002715;
constexpr uint32_t kForcedRebootEvent = 0x600023AA;
// How long RelaySelect waits for the writer thread to confirm that its byte was written.
constexpr int kRelayConfirmMs = 200;

// The port writer: RelaySelect hands it one byte at a time and waits for the confirmation.
// Shared between MeasureThread (RelaySelect) and the writer thread under mu.
struct PortWriter {
  std::mutex mu;
  std::condition_variable cv;
  // A single slot: a byte not yet taken is overwritten by the next request, and only the newest
  // byte gets written.
  uint8_t byte = 0;
  bool request = false;
  // Requests are numbered: a write of an earlier byte that ends late confirms only itself,
  // never the byte asked for after it.
  uint64_t asked = 0;    // the number of the newest request
  uint64_t written = 0;  // the number of the newest request written
  bool stop = false;
  std::unique_ptr<zx::sound::RelayPort> port;
  std::thread thread;
};
// RelaySelect reads this pointer without a lock, which is why DriverClose may only delete it once
// MeasureThread is gone.
PortWriter* g_writer = nullptr;  // set by DriverOpen, ended by DriverClose after MeasureThread

// The playback device of the pulse in flight. MeasureThread opens, polls and closes it;
// DriverPulseAbort closes it from the control thread: both under g_out_mu, so the device is never
// closed while the other thread uses it.
std::mutex g_out_mu;
std::unique_ptr<zx::sound::Playback> g_playback;

// Null means ForceReboot ends in SysReboot.
std::atomic<ForceRebootAction> g_reboot_action{nullptr};

void LaunchError(uint32_t code) {
  if (driver_hooks.launchErrorReport) driver_hooks.launchErrorReport(code);
}

// The writer holds mu except during Write, so RelaySelect can queue a byte and wait meanwhile. The
// request number is taken before unlocking, so a byte asked for during the write is not confirmed
// by it. A failed write leaves written unchanged, and the waiting RelaySelect times out.
void PortWriterThread(PortWriter* w) {
  std::unique_lock<std::mutex> lock(w->mu);
  for (;;) {
    w->cv.wait(lock, [w] { return w->request || w->stop; });
    // Stop is tested first, so a pending request is dropped at shutdown.
    if (w->stop) return;
    w->request = false;
    const uint8_t b = w->byte;
    const uint64_t number = w->asked;
    lock.unlock();
    const int rc = w->port ? w->port->Write(b) : zx::sound::kError;
    lock.lock();
    if (rc == zx::sound::kOk) {
      w->written = number;
      w->cv.notify_all();
    }
  }
}

int RelayIndex(int a) {
  int index = SettingsView().set.azimuthOffset != 0 ? static_cast<int>(SettingsView().tables.RelayMap[a]) : a;
  // With a non-zero azimuthOffset the antenna goes through RelayMap; a mapped value outside 0..5
  // falls back to a.
  return index >= 0 && index <= 5 ? index : a;
}

bool HeatingOnD8() { return driver_hooks.heatingOnD8 && driver_hooks.heatingOnD8(); }

// Closes the playback device; g_out_mu held. False when the close failed (handle kept).
bool PlaybackClose() {
  if (!g_playback) return true;
  int rc = g_playback->Close();
  if (rc != zx::sound::kOk) {
    MmErrorReport("waveOutClose", rc);
    return false;
  }
  // The handle is dropped only after a successful close; on failure it stays, and the next
  // PulsePlay or PulseWaitDone tries again.
  g_playback.reset();
  return true;
}

}  // namespace

void MeasurePriority(bool time_critical) {
  if (zx::ClockModeInUse() == zx::ClockMode::kSimulated) return;
  static std::atomic<bool> noted{false};
  const int nice = time_critical ? -20 : 19;
  // Uses the calling thread's id as the target of setpriority; the exchange makes sure only the
  // first refusal in the process is printed.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) != 0 && !noted.exchange(true)) {
    std::fprintf(stderr, "Vandor: thread priority refused: %s\n", std::strerror(errno));
  }
}

// ---- Open and close.

int DriverOpen(bool relays_by_labjack, const char* direction_port) {
  if (relays_by_labjack) return 0;
  auto* w = new PortWriter;
  w->port = zx::sound::RelayPortOpen(direction_port);
  if (!w->port) {
    delete w;
    LogMessage(8, "operating system error: %s", "CreateFile");
    return -1;
  }
  try {
    w->thread = std::thread(PortWriterThread, w);
  } catch (const std::system_error&) {
    delete w;
    LogMessage(8, "operating system error: %s", "CreateThread");
    return -1;
  }
  // Published only once the writer thread is running.
  g_writer = w;
  return 0;
}

void DriverPulseAbort() {
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_playback) {
    // Reset stops the sound before the close; PulseWaitDone then finds no device and treats the
    // pulse as done.
    g_playback->Reset();
    PlaybackClose();
  }
}

void DriverClose() {
  if (g_writer) {
    {
      std::lock_guard<std::mutex> lock(g_writer->mu);
      // stop is set under mu so the writer's wait cannot miss it; the join must come before the
      // delete because the thread uses w.
      g_writer->stop = true;
    }
    g_writer->cv.notify_all();
    g_writer->thread.join();
    delete g_writer;
    g_writer = nullptr;
  }
}

// ---- Relays.

int RelaySelect(int a, bool transmit) {
  // The range check comes before RelayIndex, which indexes RelayMap with a.
  if (a < 0 || a > 5) return -1;
  const int index = RelayIndex(a);
  if (SettingsView().service.RelaysByLabJack) {
    long id = -1, dirs = 0, state = 0, io = 0, out = 0;
    // The first DigitalIO call, with its update flag 0, reads the current D lines into out; the
    // second writes them.
    DigitalIO(&id, 0, &dirs, 0, &state, &io, 0, &out);
    const bool heat = HeatingOnD8();
    // Keeps D0 and D8..D15 of the current state; with heating on D8, D8 is dropped here and then
    // forced high. Lines D1..D6 select antenna 0..5 and D7 marks transmit: index 2 with transmit
    // gives 0x88 plus the kept bits.
    const long keep = out & (heat ? 0xFE01 : 0xFF01);
    long newState = (2L << index) | (transmit ? 0x80 : 0) | keep;
    long newDirs = dirs | 0xFE;
    if (heat) {
      newState |= 0x100;
      newDirs |= 0x1FE;
    }
    DigitalIO(&id, 0, &newDirs, 0, &newState, &io, 1, &out);
    // An id still -1 after the call means no LabJack answered.
    return id == -1 ? -1 : 0;
  }
  PortWriter* w = g_writer;
  if (w == nullptr) return -1;
  std::unique_lock<std::mutex> lock(w->mu);
  // Example: index 2 with transmit gives 0x04 | 0x40 = 0x44.
  w->byte = static_cast<uint8_t>((1u << index) | (transmit ? 0x40u : 0u));
  const uint64_t number = ++w->asked;
  w->request = true;
  w->cv.notify_all();
  // On a timeout -1 is returned, but the queued byte may still be written afterwards.
  const bool ok = w->cv.wait_for(lock, std::chrono::milliseconds(kRelayConfirmMs),
                                 [w, number] { return w->written >= number; });
  return ok ? 0 : -1;
}

long LabJackReceiveSelect() {
  long id = -1;
  EDigitalOut(&id, 0, 7, 1, 0);
  return id;
}

// ---- Pulse.

long PulsePlay(int a, const double* freq, double /*rate*/, const double* dur, double vol, int n) {
  double sweep[2];
  if (a == kRassAntenna) {
    RassSweepSynthesisBand(freq[0], freq[1], sweep);
    // Points freq at the local pair, so the caller's array is left unchanged.
    freq = sweep;
  }
  PulseBuffer pulse;
  try {
    pulse = PulseSynthesize(a, freq, dur, vol, n, WaveOutClass);
  } catch (const std::bad_alloc&) {
    LaunchError(kOutOfMemory);
    LogMessage(6, "operating system error: %s", "ZarixAlloc");
    return -1;
  }
  // The lock is held until the device is open, so DriverPulseAbort runs either wholly before this
  // or after it.
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_playback && !PlaybackClose()) return pulse.samples;
  // A stop requested before the device opens plays nothing.
  if (drv_stop.load()) return pulse.samples;
  MeasurePriority(true);
  int rc = zx::sound::SoundSystemInUse().PlayStart(WaveOutDevice, pulse.frames.data(), pulse.frames.size() / 2,
                                                   g_playback);
  if (rc != zx::sound::kOk) {
    // A failed start leaves no device, so PulseDeviceOpen reports false.
    g_playback.reset();
    MmErrorReport("waveOutOpen", rc);
  }
  return pulse.samples;
}

void RassSweepSynthesisBand(double low, double high, double out[2]) {
  out[0] = low;
  // Example: low 2000 and high 3000 give 2000 and 2500.
  out[1] = low + 0.5 * (high - low);
}

bool PulseDeviceOpen() {
  std::lock_guard<std::mutex> lock(g_out_mu);
  return g_playback != nullptr;
}

void PulseWaitDone(int64_t& end) {
  bool done = false;
  // Up to 1000 polls with 1 ms sleeps in between, the lock released while sleeping so
  // DriverPulseAbort can get in.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_out_mu);
      if (!g_playback) {
        done = true;  // closed by DriverPulseAbort
        break;
      }
      done = g_playback->Done();
    }
    if (done) break;
    zx::ClockSleepMs(1);
  }
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_playback && !done) {
    int rc = g_playback->Reset();
    if (rc != zx::sound::kOk) MmErrorReport("waveOutReset", rc);
  }
  // The end time is read after any reset of an unfinished pulse and before the close.
  end = zx::ClockWallMs();
  if (g_playback && WaveOutClass == 3) {
    int rc = g_playback->Reset();
    if (rc != zx::sound::kOk) MmErrorReport("waveOutReset", rc);
  }
  // If the close fails the handle stays, and the next PulsePlay closes it before playing.
  PlaybackClose();
}

// ---- Receive.

long ReceiveSample(int a, double seconds, const double* quarter, std::vector<float>* buffers, double rate, int n,
                   int64_t& start, int mode, int* switch_check) {
  // n is clamped to 1..kToneCount: 0 means one buffer, 12 means nine.
  if (n <= 0) n = 1;
  if (n > kToneCount) n = kToneCount;
  // A caller may hand the same buffers capture after capture: one that is filled again keeps
  // its memory (no new pages, no zeroing of what the conversion overwrites); on every road
  // that fills nothing they are emptied.
  auto nothing = [buffers, n]() -> long {
    if (buffers) {
      for (int k = 0; k < n; ++k) buffers[k].clear();
    }
    return 0;
  };
  if (a < 0 || a > 5) {
    LogMessage(7, "internal parameter error: %s", "receive");
    return nothing();
  }
  const int bytes = ReceiveBytesPerSample(WaveInClass);
  const long frames = ReceiveFrameCount(seconds, quarter, n, rate);
  // Example: seconds 0.5 with a largest quarter of 0.01 gives total 0.51, so wait is 610 ms.
  double total = seconds;  // grown by the largest quarter period, as the frame count
  if (quarter) {
    double largest = 0;
    for (int k = 0; k < n; ++k) largest = std::max(largest, quarter[k]);
    total += largest;
  }
  if (frames <= 0) return nothing();

  std::unique_ptr<zx::sound::Capture> capture;
  int64_t started = 0;
  int rc = zx::sound::SoundSystemInUse().CaptureStart(WaveInDevice, static_cast<int>(rate), bytes,
                                                      static_cast<size_t>(frames), capture, started);
  MeasurePriority(false);
  if (rc != zx::sound::kOk) {
    MmErrorReport("waveInOpen", rc);
    return nothing();
  }
  // start is written only after a successful start; on the earlier returns it is left untouched.
  start = started;

  bool stopped = false;
  const int64_t wait = static_cast<int64_t>(total * 1000 + 100.0);
  // Sleeps in slices of at most 100 ms (610 ms as six of 100 and one of 10), so a stop is seen
  // within about 100 ms.
  for (int64_t left = wait; left > 0 && !stopped; left -= 100) {
    if (drv_stop.load()) stopped = true;
    else zx::ClockSleepMs(std::min<int64_t>(left, 100));
  }
  bool done = capture->Done();
  // Up to 100 further 1 ms polls for the device to finish; they are skipped after a stop.
  for (int i = 0; i < 100 && !done && !stopped; ++i) {
    zx::ClockSleepMs(1);
    done = capture->Done();
  }
  if (!done) {
    rc = capture->Reset();
    if (rc != zx::sound::kOk) MmErrorReport("waveInReset", rc);
  }
  rc = capture->Stop();
  if (rc != zx::sound::kOk) MmErrorReport("waveInStop", rc);

  const size_t recorded = capture->FramesRecorded();
  const void* data = capture->Data();
  if (recorded > static_cast<size_t>(frames)) {
    LogMessage(6, "WaveIn:: dwBytesRecorded = %ld > WaveHdr.dwBufferLength = %ld !!!",
               static_cast<long>(recorded * 2 * bytes), static_cast<long>(frames * 2 * bytes));
  }
  const size_t usable = std::min(recorded, static_cast<size_t>(frames));
  // Only a full capture fills buffers; a partial one still goes to the beam-switch check and the
  // hooks with its usable frames.
  const bool complete = usable == static_cast<size_t>(frames);

  if (mode == kReceiveEcho && data != nullptr) {
    const double ratio = BeamSwitchRatio(data, usable, bytes);
    const bool suspect = BeamSwitchSuspect(a, ratio, SettingsView().service.MinVerticalRatio,
                                           SettingsView().service.MaxInclinedRatio);
    if (switch_check) *switch_check = suspect ? kSwitchSuspect : kSwitchPassed;
    // The time-series writer runs only with AllowTimeSeries 1 and bit value 4 set in the antenna's
    // itimeseries flags.
    if (SettingsView().service.AllowTimeSeries == 1 && (SettingsView().set.oflags.itimeseries[a] & 4u) &&
        driver_hooks.timeSeries) {
      driver_hooks.timeSeries(a, data, usable, bytes);
    }
  }

  long result = 0;
  if (buffers && complete && data != nullptr) {
    try {
      for (int k = 0; k < n; ++k) {
        // resize keeps the memory of a reused buffer; each tone is converted from the same raw
        // frames with its own quarter shift, and antenna index 2 is scaled by a3_factor.
        buffers[k].resize(static_cast<size_t>(frames));
        const double q = quarter ? quarter[k] : 0.0;
        ReceiveConvert(data, static_cast<size_t>(frames), bytes, q, rate,
                       a == 2 ? SettingsView().service.a3_factor : 1.0, buffers[k].data());
      }
      result = frames;
    } catch (const std::bad_alloc&) {
      // Swapping with an empty vector frees the memory, which clear would keep; result stays 0.
      for (int k = 0; k < n; ++k) std::vector<float>().swap(buffers[k]);
      LaunchError(kOutOfMemory);
      LogMessage(6, "operating system error: %s", "ZarixAlloc");
    }
  }
  if ((a == kRassAntenna || buffers == nullptr) && data != nullptr && driver_hooks.sensorSampling) {
    driver_hooks.sensorSampling(a, data, usable, bytes, rate);
  }
  // Closed only after the hooks, since data points into the capture.
  rc = capture->Close();
  if (rc != zx::sound::kOk) MmErrorReport("waveInClose", rc);
  // Every road that yields 0, including an incomplete capture, empties the buffers.
  if (result == 0) return nothing();
  return result;
}

// ---- Errors and reboot.

const char* MmErrorReport(const char* name, int code) {
  const char* text = MmErrorText(name, code);
  LaunchError(kSoundDeviceError);
  LogMessage(6, "operating system error: %s", text);
  // The count is never reset, so the 20th invalid handle and each one after it calls ForceReboot.
  if (code == zx::sound::kInvalidHandle && ++InvalidHandleCount >= 20) {
    ForceReboot("#MMSYSERR_INVALHANDLE >= 20");
  }
  return text;
}

void ForceRebootSetAction(ForceRebootAction action) { g_reboot_action = action; }

void ForceReboot(const char* reason) {
  char text[256];
  // Text longer than 255 characters is cut; a null reason counts as empty.
  std::snprintf(text, sizeof text, "%s( using ForceReboot() !)", reason ? reason : "");
  ServiceReportEvent4(ServiceEventInformation, "", 0, kForcedRebootEvent, text, "", "", "");
  // With an action set, ForceReboot returns after it instead of rebooting.
  if (ForceRebootAction action = g_reboot_action.load()) {
    action();
    return;
  }
  SysReboot();
}

