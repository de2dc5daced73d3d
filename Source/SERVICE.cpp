/*
 * Runs a program as a service. ServiceRun records the event source, service name and event
 * category, installs the event-text lookup, checks the state root and settings store, and then
 * hands ServiceMain to the platform dispatcher. ServiceMain registers ServiceControlHandler and
 * reports start-pending steps. It then sets the registry base key to the service's Parameters key
 * and calls the init hook with the upper-cased start parameters. Unless the start failed, it
 * reports running and waits on ServiceStopEvent until a stop control or a failed status report
 * sets it. The status fields are shared with the handler under g_status_lock. Every event goes
 * through WriteEvent, which also fixes the first located failure as the exit code.
 */
#include "SERVICE.h"

#include <errno.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "HOOKS.h"
#include "MESSAGE.h"
#include "REGISTRY.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/root/root.h"
#include "platform/service/service.h"

// Opened by ServiceMain before the wait and closed afterwards. A Set while it is not open is
// ignored.
ServiceEvent ServiceStopEvent;
// First writer wins: a compare-and-swap from 0, so concurrent reporters cannot tear it.
std::atomic<uint32_t> ServiceExitCode{0};

namespace {

constexpr size_t kMaxParameters = 512;
// Passed as the line field of the event that ServiceSetStatus writes when a status report fails,
// so that event carries a nonzero line and can set the exit code.
constexpr int kStatusFailLine = 392;

// The frame's state, one per process: written before the service runs (ServiceRun), then
// read from any thread. The status record is shared by ServiceMain's thread and the control
// handler's; status_lock guards it.
std::mutex g_names_lock;
std::string g_event_source;
std::string g_service_name;
uint32_t g_category = 0;

std::mutex g_status_lock;
// Set once the control handler is registered. Only then is a final STOPPED status sent.
bool g_have_handle = false;
bool g_start_failed = false;
// Last reported state, checkpoint and wait hint. ServiceControlHandler re-sends them for controls
// it does not act on.
uint32_t g_state = 0;
uint32_t g_checkpoint = 0;
uint32_t g_wait_hint = 0;

// Falls back to the program's short invocation name (a glibc global) when no source was given.
std::string EventSource() {
  std::lock_guard<std::mutex> hold(g_names_lock);
  if (!g_event_source.empty()) return g_event_source;
  return program_invocation_short_name;
}

uint16_t Category() {
  std::lock_guard<std::mutex> hold(g_names_lock);
  // Only the low 16 bits of the process code reach the event's category field.
  return static_cast<uint16_t>(g_category & 0xFFFF);
}

std::string EventMessageText(uint32_t code) { return ServiceEventText(EventSource(), code); }

int WriteEvent(uint16_t type, const char* module, uint32_t line, MessageCode code,
               const char* const strings[4]) {
  if (line != 0) {
    uint32_t none = 0;
    // Only events with a nonzero line count as located failures. The first such code becomes
    // ServiceExitCode, and later ones leave it unchanged.
    ServiceExitCode.compare_exchange_strong(none, code);
  }
  EventData data;
  uint32_t size = EventDataFill(data, module, line, code);
  zx::eventlog::Entry entry;
  entry.source = EventSource();
  entry.type = type;
  entry.category = Category();
  entry.event_id = code;
  // Null insertion strings become "?" so every event carries exactly four strings.
  for (int i = 0; i < 4; ++i) entry.strings.push_back(strings[i] != nullptr ? strings[i] : "?");
  entry.data = &data;
  entry.data_size = size;
  // Returns 1 when the event log write reports 0, and 0 otherwise.
  return zx::eventlog::Write(entry) == 0 ? 1 : 0;
}

}  // namespace

namespace {

// The routine events of the programs that carry only their values: what each says, the
// values inserted at the marks (0x01) in order. A program's own code is read only for its
// own source, so that two programs may use one code for different things.
struct RoutineEvent {
  const char* source;  // nullptr: any program (the link's events)
  uint32_t code;
  const char* text;
};
constexpr RoutineEvent kRoutineEvents[] = {
    {nullptr, 0x20004E30, "Connected to \x01"},
    {nullptr, 0xA0004E2F, "Connection lost to \x01; connecting again"},
    {nullptr, 0x20004E31, "Serial link open on \x01"},
    // The frame's own failures and a stored value replaced: every service writes them alike.
    {nullptr, 0xE0004E30, "State root unusable"},
    {nullptr, 0xE0004E31, "Settings store unusable"},
    {nullptr, 0xA0002720, "Stored setting \x01 = \x01 cannot be used; \x01 is taken"},
    {"Vandor", 0x60002392, "Temperature sensor: \x01"},
    {"Vandor", 0x60002393, "Speaker distance: \x01 mm"},
    {"Vandor", 0x60002394, "RASS transmit frequency: \x01 GHz"},
    {"Vandor", 0xA0002721, "Client dropped on \x01 (\x01): \x01 bytes left unsent"},
    {"Vandor", 0xA0002722, "Helper program \x01 did not end within \x01 ms and was ended"},
    {"Vandor", 0xA0002723, "Command client dropped on \x01 (\x01) after \x01 ms"},
    {"Vandor", 0xA0002730, "Helper program \x01 failed: \x01"},
    {"Vandor", 0xA0002731, "Helper program \x01 dropped: more than \x01 waiting"},
    {"Vandor", 0x20002732, "Helper program \x01 works again (\x01 failed, \x01 dropped meanwhile)"},
    {"Vandor", 0xE0002712, "No sound device"},
    {"Vandor", 0xE0002713, "Sound device error"},
    {"Vandor", 0xE0002714, "Temperature sensor defective"},
    {"Vandor", 0xE0002715, "Not enough memory"},
    {"Vandor", 0x6000271D, "Service mode switched on"},
    {"Vandor", 0x6000271E, "Parameter set reloaded"},
    {"Vandor", 0xE0002733, "Raw time-series records cannot be stored"},
    {"Vandor", 0x60002733, "Raw time-series records are stored again"},
    {"Vandor", 0xA0002738, "The averaged block file cannot be read"},
    {"Vandor", 0x60002399, "Scheduler: parameter set \x01 switched to \x01 (slot \x01)"},
    {"Vandor", 0xE000239A, "Scheduler: parameter set \x01 not switched to \x01 (slot \x01): the set is missing"},
    {"Vandor", 0xE000239B, "Scheduler: parameter set \x01 not switched to \x01 (slot \x01) in service mode"},
    {"Vandor", 0xE000239C, "Scheduler: its settings could not be read and were reset"},
    {"Vandor", 0xE000239D, "Scheduler: its registry key could not be created"},
    {"Vandor", 0xE000239E, "Scheduler: rule \x01 for parameter set \x01 (slot \x01) gives no time; scheduling stops"},
    {"Vandor", 0xE000239F, "Scheduler: rule \x01 names parameter set \x01 (slot \x01), which is gone; scheduling stops"},
    {"Vandor", 0x600023A0, "Scheduler: schedule mode taken up"},
    {"Vandor", 0x600023A3, "Scheduler: slot \x01, parameter set \x01 is due by a rule"},
    {"Vandor", 0x600023A4, "Scheduler: slot \x01, parameter set \x01 is due as the default"},
    {"Vandor", 0x600023A6, "Scheduler: normal mode taken up"},
    {"Vandor", 0x600023A8, "Heating mode changed from \x01 to \x01"},
    {"Vandor", 0x600023A9, "Heating: \x01"},
    {"Vandor", 0x600023AA, "Forced reboot: \x01"},
    {"Linvara", 0xE000238C, "Device message: \x01"},
    {"Linvara", 0xE000238D, "Device message repeated: \x01 (since \x01, every \x01 s on average)"},
    {"Linvara", 0x2000238E, "Device message no longer repeated: \x01 (quiet for \x01 s)"},
    {"Dorvenna", 0xA0002740, "Host dropped on \x01 (\x01): it left its lines unread, \x01 bytes unsent"},
    {"Linvara", 0x2000238F, "The measuring device's clock was set"},
    {"Linvara", 0x20002390, "Host logged in: computer \x01, user \x01"},
    {"Linvara", 0x20002391, "Host logged out: computer \x01, user \x01"},
    {"Linvara", 0x20002395, "Host \x01 at \x01 asks \x01 to hand over the session"},
    {"Linvara", 0xA0002396, "\x01 more \x01 from \x01 were not told one by one; the latest: \x01"},
    {"Linvara", 0xA0002392, "Host dropped on \x01 (\x01): \x01 bytes left unsent"},
    {"Linvara", 0xA0002393, "Session of computer \x01, user \x01 ended: its host stopped polling while its queue was full; \x01 bytes went to \x01"},
    {"Linvara", 0xA0002394, "Host request too long"},
    {"Quilvex", 0x20004E2B, "Data stored again"},
    {"Quilvex2", 0x20004E2B, "Data stored again"},
    {"Quilvex", 0xA0004E2B, "Block time out of order"},
    {"Quilvex2", 0xA0004E2B, "Block time out of order"},
};

}  // namespace

std::string ServiceEventText(const std::string& source, uint32_t code) {
  // The running and stopping texts are fixed for every source and are matched before the table.
  if (code == 0x20004E2D) return "Service running";
  if (code == 0xA0004E2E) return "Service stopping";
  for (const RoutineEvent& e : kRoutineEvents) {
    // A row with no source matches any program. Otherwise the code matches only for its own
    // source, so one code can mean different things per program.
    if (e.code == code && (e.source == nullptr || source == e.source)) return e.text;
  }
  for (int i = 0; i < MessageTextCount; ++i) {
    const MessageText& row = MessageTextRow(i);
    // Code 0 never matches the message table, so an unset code yields an empty text.
    if (row.code == code && code != 0) return row.english;
  }
  return "";
}

uint32_t EventDataFill(EventData& data, const char* module, uint32_t line, MessageCode code) {
  std::memset(&data, 0, sizeof data);
  data.code = code;
  data.line = line;
  if (module != nullptr) std::strncpy(data.module, module, sizeof data.module - 1);
  if (line == 0) return 4;
  return static_cast<uint32_t>(8 + std::strlen(data.module) + 1);
}

void ServiceEvent::Create() {
  std::lock_guard<std::mutex> hold(lock_);
  // Re-opening clears any earlier Set, so a stop signalled before Create does not carry over.
  open_ = true;
  set_ = false;
}

void ServiceEvent::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  open_ = false;
  // Wakes waiters without setting the event, so Wait returns false after a close.
  changed_.notify_all();
}

void ServiceEvent::Set() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!open_) return;
  set_ = true;
  changed_.notify_all();
}

bool ServiceEvent::IsSet() {
  std::lock_guard<std::mutex> hold(lock_);
  return set_;
}

bool ServiceEvent::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  // Wakes on either a set or a close. A negative timeout waits with no limit, and the result
  // reports only whether the event was set.
  auto ready = [this] { return set_ || !open_; };
  if (timeout_ms < 0) {
    changed_.wait(hold, ready);
  } else {
    changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), ready);
  }
  return set_;
}

int ServiceReportEvent(uint16_t type, const char* module, uint32_t line, MessageCode code,
                       const char* text) {
  // The single text fills the first slot, and the other three slots show "?".
  const char* strings[4] = {text, "?", "?", "?"};
  return WriteEvent(type, module, line, code, strings);
}

int ServiceReportEvent4(uint16_t type, const char* module, uint32_t line, MessageCode code,
                        const char* s1, const char* s2, const char* s3, const char* s4) {
  const char* strings[4] = {s1, s2, s3, s4};
  return WriteEvent(type, module, line, code, strings);
}

// Reduces the file path to its bare name before using it as the module. "src\\scan.cpp" becomes
// "scan". The nonzero line makes this a located failure for the exit code.
int ServiceReportError(const char* file, int line, uint32_t code) {
  std::string name = file != nullptr ? file : "";
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  ServiceReportEvent(ServiceEventError, name.c_str(), static_cast<uint32_t>(line), code, nullptr);
  return 0;
}

int ServiceSetStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint) {
  int err;
  {
    std::lock_guard<std::mutex> hold(g_status_lock);
    // While start is pending no controls are accepted, so stop, pause and continue arrive only
    // after RUNNING or a later state.
    uint32_t accepted = state == ServiceStartPending
                            ? 0
                            : zx::service::kAcceptStop | zx::service::kAcceptPauseContinue;
    g_state = state;
    g_checkpoint = checkpoint;
    g_wait_hint = wait_hint;
    err = zx::service::SetStatus(state, exit_code, checkpoint, wait_hint, accepted);
  }
  if (err == 0) return 1;
  // A failed status report is logged and then ends the service by setting the stop event. That
  // wakes ServiceMain's wait.
  ServiceReportEvent(ServiceEventError, "SERVICE", kStatusFailLine, static_cast<uint32_t>(err), nullptr);
  ServiceStopEvent.Set();
  return 0;
}

void ServiceControlHandler(uint32_t control) {
  uint32_t state, checkpoint, wait_hint;
  {
    std::lock_guard<std::mutex> hold(g_status_lock);
    state = g_state;
    checkpoint = g_checkpoint;
    wait_hint = g_wait_hint;
  }
  // Stop is always honoured. Pause is honoured only from RUNNING and continue only from PAUSED.
  // Every other control re-reports the current status unchanged.
  if (control == ServiceControlStop) {
    ServiceSetStatus(ServiceStopPending, 0, 1, 3000);
    ServiceStopEvent.Set();
  } else if (control == ServiceControlPause && state == ServiceRunning) {
    if (service_hooks.serviceOnPause) service_hooks.serviceOnPause();
    ServiceSetStatus(ServicePaused, 0, 0, 0);
  } else if (control == ServiceControlContinue && state == ServicePaused) {
    if (service_hooks.serviceOnContinue) service_hooks.serviceOnContinue();
    ServiceSetStatus(ServiceRunning, 0, 0, 0);
  } else {
    ServiceSetStatus(state, 0, checkpoint, wait_hint);
  }
}

void ServiceMain(int argc, char** argv) {
  // When registration fails, none of the start steps run. Only the exit hook, clearing the base
  // key and the stopping event follow, and no status is sent.
  bool registered = zx::service::RegisterHandler(ServiceControlHandler) == 0;
  if (registered) {
    {
      std::lock_guard<std::mutex> hold(g_status_lock);
      g_have_handle = true;
    }
    ServiceSetStatus(ServiceStartPending, 0, 1, 3000);
    ServiceStopEvent.Create();
    // Checkpoint 2 follows the first report's 1. If this report fails, the stop event is already
    // set, so the service goes straight to shutdown.
    if (ServiceSetStatus(ServiceStartPending, 0, 2, 3000)) {
      char key[100];
      // argv[0] names the service. snprintf truncates the path to 99 characters.
      // RegistrySetBaseKey keeps an existing process key, so an earlier key would win over this
      // one.
      std::snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters",
                    argc > 0 && argv[0] != nullptr ? argv[0] : "");
      // Stays 1 (failure) when the base key cannot be set or no init hook exists.
      uint16_t result = 1;
      if (RegistrySetBaseKey(key) == 0) {
        // Start parameters: upper-cased, joined by one blank, below 512 with separators.
        char parameters[kMaxParameters] = "";
        size_t total = 0, used = 0;
        for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
          size_t len = std::strlen(argv[i]);
          // Each argument costs its length plus one separator. With "a" and "bc", total becomes 5
          // and the text is "A BC" (4 bytes), which always stays below the 512-byte buffer.
          if (total + len + 1 >= kMaxParameters) break;
          if (used != 0) parameters[used++] = ' ';
          for (size_t k = 0; k < len; ++k)
            parameters[used++] = static_cast<char>(std::toupper(static_cast<unsigned char>(argv[i][k])));
          parameters[used] = '\0';
          total += len + 1;
        }
        // No parameters are passed as null rather than an empty string.
        result = service_hooks.serviceInit ? service_hooks.serviceInit(used != 0 ? parameters : nullptr) : 1;
      }
      // 0 is a normal start and 2 starts with a warning. Any other value except 1 logs an error
      // but still reports RUNNING and waits.
      if (result == 0) {
        ServiceReportEvent(ServiceEventInformation, "", 0, MessageServiceRunning, nullptr);
      } else if (result == 2) {
        ServiceReportEvent(ServiceEventWarning, "", 0, MessageInstallIncomplete, nullptr);
      } else {
        ServiceReportEvent(ServiceEventError, "", 0, MessageServiceNotStarted, nullptr);
        if (result == 1) {
          {
            std::lock_guard<std::mutex> hold(g_status_lock);
            g_start_failed = true;
          }
          // A failed start must not end with the success code: without an earlier reported
          // failure the exit code is the start failure itself.
          uint32_t none = 0;
          // Sets the exit code only if no earlier located failure set it.
          ServiceExitCode.compare_exchange_strong(none, MessageServiceNotStarted);
          ServiceStopEvent.Set();
        }
      }
      // A start that failed never shows RUNNING: svcctl would report it started.
      if (result != 1 && ServiceSetStatus(ServiceRunning, 0, 0, 0)) ServiceStopEvent.Wait();
    }
    ServiceStopEvent.Close();
  }
  // Runs on every path, including a failed registration, before the base key is dropped.
  if (service_hooks.serviceExit) service_hooks.serviceExit();
  RegistryClearBaseKey();
  ServiceReportEvent(ServiceEventWarning, "", 0, MessageServiceStopping, nullptr);
  bool have_handle;
  {
    std::lock_guard<std::mutex> hold(g_status_lock);
    have_handle = g_have_handle;
  }
  // The exit code is the first recorded failure, or 0.
  if (have_handle) ServiceSetStatus(ServiceStopped, ServiceExitCode.load(), 0, 0);
}

// Tells a reason the program cannot run: an error event and a line on stderr (the event
// log may be what cannot be written).
void TellCannotRun(MessageCode code, const std::string& why) {
  // Writes both the event and the stderr line, so the reason is still visible when the event log
  // cannot be written.
  ServiceReportEvent(ServiceEventError, "", 0, code, why.c_str());
  std::fprintf(stderr, "%s: %s\n", EventSource().c_str(), why.c_str());
}

int ServiceCheckState(const char* event_source) {
  {
    std::lock_guard<std::mutex> hold(g_names_lock);
    // Keeps a source already set by ServiceRun. The argument is used only when none was recorded.
    if (g_event_source.empty() && event_source != nullptr) g_event_source = event_source;
  }
  std::string why;
  // Checks the state root before the settings store and stops at the first one that is unusable.
  if (zx::CheckStateRoot(&why) != 0) {
    TellCannotRun(MessageStateRootUnusable, "cannot keep its state: " + why);
    return 0;
  }
  if (zx::registry::CheckStore(&why) != zx::registry::kOk) {
    TellCannotRun(MessageStoreUnusable, "cannot use its settings: " + why);
    return 0;
  }
  return 1;
}

int ServiceRun(const char* event_source, const char* service_name, ProcessCode process) {
  {
    std::lock_guard<std::mutex> hold(g_names_lock);
    g_event_source = event_source != nullptr ? event_source : "";
    g_service_name = service_name != nullptr ? service_name : "";
    g_category = process;
  }
  // Installed before any event is written, so even the check failures below get their texts.
  zx::eventlog::SetMessageTextLookup(EventMessageText);
  if (!ServiceCheckState(event_source)) return 0;
  int err = zx::service::RunDispatcher(ServiceMain);
  if (err != 0) {
    TellCannotRun(MessageServiceNotStarted, std::string("cannot run as a service: ") + std::strerror(err));
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_status_lock);
  // Read after the dispatcher has returned, this gives 0 when ServiceMain recorded a failed start.
  return g_start_failed ? 0 : 1;
}
