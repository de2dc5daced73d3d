// The SODAR driver (sdrdrv), the device layer of the measurement: beam relays (a byte written
// to a port by a small writer thread, or LabJack U12 digital lines), the transmit pulse on
// the sound output, the capture of echoes, noise and sensor tones on the sound input, the
// beam-switch check on the captures and the sound-device error reports. It knows nothing of
// the measurement cycle: the measurement (measure_thread.h) opens and closes it.
//
// Only MeasureThread calls the relay, pulse and receive operations. DriverOpen, DriverPulseAbort
// and DriverClose run on the service control thread; what they share with MeasureThread is
// named at each definition.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// drv_stop, the stop request for MeasureThread, is the station's (helper_programs.h): the
// helpers' waits end on it too, and so do the driver's captures.
#include "measuring/station/helper_programs.h"

// Opens the relay port and starts its writer thread, unless the relays are switched by the
// LabJack. 0 opened, -1 after a level-8 message.
int DriverOpen(bool relays_by_labjack, const char* direction_port);
// Stops and closes a pulse in flight (the stop of the measurement, drv_stop already set).
void DriverPulseAbort();
// Ends the port writer (after MeasureThread, its only user, has ended). Nothing when none runs.
void DriverClose();

// Switches the beam relays to antenna a (0..5) for receiving or transmitting.
// 0, or -1 when the switch was not confirmed (port: 200 ms; LabJack: no device).
int RelaySelect(int a, bool transmit);
// LabJack line D7 low (receive). Returns the LabJack id used.
long LabJackReceiveSelect();

// Synthesises and plays the pulse of antenna a (5: the RASS chirp from freq[0] to freq[1]).
// rate is not used (the output format's 44100 Hz applies); vol 0..1. Playing on return,
// or a message was logged. Returns the samples of the pulse synthesised, -1 when there was
// no memory to synthesise it.
long PulsePlay(int a, const double* freq, double rate, const double* dur, double vol, int n);
// The frequencies handed to the pulse synthesis for a RASS sweep over low..high: its chirp
// phase (w0 + dw i / L) i / r runs through twice dw, so the upper value is halved towards low.
void RassSweepSynthesisBand(double low, double high, double out[2]);
// True while a pulse's playback device is open.
bool PulseDeviceOpen();
// Waits until the pulse has been played and closes the device; end = UTC ms of the end.
void PulseWaitDone(int64_t& end);

// Receive modes.
inline constexpr int kReceiveNoise = 0;  // noise or sensor tone
inline constexpr int kReceiveEcho = 1;   // echo: the beam-switch check runs

// Outcome of the beam-switch check of an echo capture.
inline constexpr int kSwitchPassed = 0;
inline constexpr int kSwitchSuspect = 1;

// Captures `seconds` (grown by the largest quarter period when given) at `rate` on the chosen
// input and converts it into one float series (volts) per tone: buffers[k] for k < n when
// buffers is not null (n = 0 counts as 1). start = UTC ms of the capture start. An echo
// capture's beam-switch check sets *switch_check (when given) to kSwitchPassed or
// kSwitchSuspect; it is left alone when no check ran.
// Returns the samples per tone buffer, or 0 (then the buffers are empty).
long ReceiveSample(int a, double seconds, const double* quarter, std::vector<float>* buffers,
                   double rate, int n, int64_t& start, int mode, int* switch_check = nullptr);

// Reports a failed sound-device call: the level-6 message "operating system error: %s" with
// the text "name --> error name", the error report 0xE0002713, and for an invalid handle
// the count that forces a reboot at 20. Returns the text.
const char* MmErrorReport(const char* name, int code);

// Event 0x600023AA with the reason and "( using ForceReboot() !)", then the reboot.
void ForceReboot(const char* reason);
// Tests: what ForceReboot runs after its event (null = the shell's SysReboot, no return).
using ForceRebootAction = void (*)();
void ForceRebootSetAction(ForceRebootAction action);

// Raises the calling thread to time-critical or lowers it to idle priority (best effort: a
// refusal is noted once on standard error; nothing changes while the clock is simulated).
void MeasurePriority(bool time_critical);


// Outside steps the driver calls where they are linked in (each may be null).
struct DriverHooks {
  // The error tool with a code (LaunchErrorReport).
  void (*launchErrorReport)(uint32_t code) = nullptr;
  // The sensor sampling on a capture (temperature tone, level): frames interleaved left and
  // right with bytes per sample; runs for the RASS position and for captures without buffers.
  void (*sensorSampling)(int a, const void* frames, size_t count, int bytesPerSample, double rate) = nullptr;
  // The raw time-series writer (an echo of antenna a, when the antenna's flag asks for it).
  void (*timeSeries)(int a, const void* frames, size_t count, int bytesPerSample) = nullptr;
  // The heating step (LabJack sensing), run once by MeasurementStart and by the cycle.
  void (*heatingStep)() = nullptr;
  // True when the heating is on and its switch is line D8 (kept when relays switch).
  bool (*heatingOnD8)() = nullptr;
};
extern DriverHooks driver_hooks;  // set before MeasurementStart; read by MeasureThread
