// Settings, texts, the seams of clock, link and waits, events, and the service hooks.
#include <algorithm>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Source/COM.h"
#include "Source/COMMON.h"
#include "Source/HOOKS.h"
#include "Source/MESSAGE.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "relay/Linvara/linvara.h"

LinvaraSettings g_settings;
// ServiceInit sets 1 only when the pipe server, the protocols and the link all started; each
// failure path leaves 2, the value it starts with.
std::atomic<uint16_t> g_state{2};
std::atomic<bool> g_no_error_service{true};

namespace {

std::mutex g_port_lock;  // guards g_port (ServiceInit writes it, CmdPort reads it)
char g_port[kLinkAddressSize] = "";

std::atomic<bool> g_german{false};

// A null seam means the real clock, link write or stop-aware wait; each call loads the pointer
// once, so a setter may run while other threads call.
std::atomic<time_t (*)()> g_clock{nullptr};
std::atomic<int (*)(const void*, uint32_t)> g_link_writer{nullptr};
std::atomic<bool (*)(int)> g_pause{nullptr};

std::mutex g_stop_lock;  // guards g_stopping for the waits below
std::condition_variable g_stop_changed;
// Only LinvaraStopWaits sets this, and nothing here clears it, so once it is set every later
// LinvaraPause returns false at once.
bool g_stopping = false;

constexpr uint32_t kDefaultBaud = 9600;
constexpr size_t kParameterAddressMax = 30;  // start parameters shorter than this name the link
constexpr uint32_t kPortValueSize = 30;      // Port: up to 29 characters

bool BeginsWithCom(const char* text) { return strncasecmp(text, "com", 3) == 0; }

// Only a result of 4 counts as a read value; any other result gives the fallback, which is not
// written back (unlike BaudRate).
uint32_t ReadDwordOr(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return RegistryReadDword(name, &value) == 4 ? value : fallback;
}

}  // namespace

// Returns a copy taken under the lock, so a caller never sees an address that LinvaraSetPort is
// half-way through writing.
std::string LinvaraPort() {
  std::lock_guard<std::mutex> hold(g_port_lock);
  return g_port;
}

void LinvaraSetPort(const char* address) {
  std::lock_guard<std::mutex> hold(g_port_lock);
  // A null address clears the port; a longer one is cut to kLinkAddressSize - 1 characters.
  std::snprintf(g_port, sizeof g_port, "%s", address != nullptr ? address : "");
}

// ---- Texts.

void LinvaraChooseLanguage() { g_german = MessageLocaleGerman(); }

const char* LinvaraText(int id) {
  // The flag is read once per call; an unknown id gives an empty string in both languages.
  const bool de = g_german;
  switch (id) {
    case 1: return de ? "Kommunikationsdienst" : "communication service";
    case 2: return de ? "Fehlerfreier Betrieb" : "normal operation";
    case 3: return de ? "Eingeschr\xE4" "nkter Betrieb" : "errornous operation";
    case 4: return de ? "keine Verbindung zum Messsystem" : "no link to the measuring system";
    default: return "";
  }
}

// ---- Seams.

time_t LinvaraNow() {
  // The pointer is loaded into a local, so a concurrent LinvaraSetClock(nullptr) cannot clear it
  // between the test and the call.
  if (auto clock = g_clock.load()) return clock();
  return std::time(nullptr);
}

void LinvaraSetClock(time_t (*clock)()) { g_clock = clock; }

int LinvaraLinkWrite(const void* data, uint32_t length) {
  if (auto writer = g_link_writer.load()) return writer(data, length);
  return LinkWrite(data, length);
}

void LinvaraSetLinkWriter(int (*writer)(const void*, uint32_t)) { g_link_writer = writer; }

// Returns true when the full wait passed without a stop, false as soon as stopping is set; the
// predicate also covers spurious wakeups and a stop set before the wait began.
bool LinvaraPause(int ms) {
  if (auto pause = g_pause.load()) return pause(ms);
  std::unique_lock<std::mutex> hold(g_stop_lock);
  g_stop_changed.wait_for(hold, std::chrono::milliseconds(ms), [] { return g_stopping; });
  return !g_stopping;
}

void LinvaraSetPause(bool (*pause)(int)) { g_pause = pause; }

void LinvaraStopWaits() {
  // The flag is set under the lock, so a waiter between its predicate check and its sleep cannot
  // miss the notify.
  std::lock_guard<std::mutex> hold(g_stop_lock);
  g_stopping = true;
  g_stop_changed.notify_all();
}

void LinvaraEvent(uint16_t type, uint16_t category, uint32_t code,
                  const std::vector<std::string>& strings, const void* data, size_t data_size) {
  zx::eventlog::Entry entry;
  entry.source = kLinvaraSource;
  entry.type = type;
  entry.category = category;
  entry.event_id = code;
  entry.strings = strings;
  entry.data = data;
  entry.data_size = data_size;
  zx::eventlog::Write(entry);
}

// ---- Settings.

namespace {

std::mutex g_port_told_lock;
// Storing stored + 1 keeps the zeroed slot distinct from a told value: a stored 0 is kept as 1.
uint64_t g_port_told[8] = {};  // per interface: 1 + the stored value last told as replaced

// A stored port no socket can have is replaced by the measuring service's default, as that
// service does itself, and told once for each value found.
void TellPortReplaced(int n, const char* name, uint32_t stored, uint32_t taken) {
  {
    std::lock_guard<std::mutex> hold(g_port_told_lock);
    uint64_t& told = g_port_told[n & 7];
    // The same bad value read again tells nothing; a different bad value is told anew and becomes
    // the one remembered.
    if (told == uint64_t{stored} + 1) return;
    told = uint64_t{stored} + 1;
  }
  LinvaraEvent(ServiceEventWarning, kCategoryService, MessageStoredValueReplaced,
               {name, std::to_string(stored), std::to_string(taken)});
}

}  // namespace

int ReadProtocolPort(char* text, int interface_number) {
  // A negative interface number is taken as 0; interface 3 reads "protocols[3].port" with fallback
  // 55003.
  const int n = interface_number < 0 ? 0 : interface_number;
  char name[32];
  std::snprintf(name, sizeof name, "protocols[%d].port", n);
  // The measuring service's own default where it has stored nothing (yet).
  const uint32_t fallback = 55000 + static_cast<uint32_t>(n);
  uint32_t value = fallback;
  // Read under the full key: no process-wide base key moves under other threads.
  uint32_t stored = 0;
  if (zx::registry::ReadDword(zx::registry::Hive::LocalMachine, kMeasureServiceKey, name, stored) ==
      zx::registry::kOk) {
    // 0 would be a port the kernel picks, which no host knows; above 65535 none at all.
    if (stored >= 1 && stored <= 65535) {
      value = stored;
    } else {
      TellPortReplaced(n, name, stored, fallback);
    }
  }
  if (text != nullptr) {
    char* colon = std::strchr(text, ':');
    char* at = colon != nullptr ? colon + 1 : text;
    size_t room = kLinkAddressSize - static_cast<size_t>(at - text);
    std::snprintf(at, room, "%u", value);
  }
  return static_cast<int>(value);
}

void LinvaraReadAddress(const char* parameters, char* address) {
  address[0] = '\0';
  // A start parameter shorter than 30 characters wins: "com1:19200" gives address "com1" and
  // stores BaudRate 19200; a baud of 0 or no digits leaves BaudRate as it is.
  if (parameters != nullptr && std::strlen(parameters) < kParameterAddressMax) {
    std::snprintf(address, kLinkAddressSize, "%s", parameters);
    char* colon = std::strchr(address, ':');
    if (BeginsWithCom(address) && colon != nullptr) {
      uint32_t baud = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
      if (baud != 0) RegistryWriteDword("BaudRate", baud);
      *colon = '\0';
    }
    return;  // a parameter address is not stored
  }
  char value[kPortValueSize];
  // A missing or non-string Port is set to COM3 and written back.
  if (RegistryReadString("Port", value, sizeof value) != REGISTRY_SZ) {
    std::snprintf(value, sizeof value, "%s", "COM3");
    RegistryWriteString("Port", value, REGISTRY_SZ);
  }
  std::snprintf(address, kLinkAddressSize, "%s", value);
  // A loopback Port gets the measuring service's current port 0 appended and is stored again, so a
  // later change of that port is picked up at the next start.
  if (std::strncmp(address, "127.0.0.1:", 10) == 0) {
    ReadProtocolPort(address, 0);
    RegistryWriteString("Port", address, REGISTRY_SZ);
  }
}

void LinvaraReadSettings(const char* address) {
  uint32_t baud = 0;
  if (RegistryReadDword("BaudRate", &baud) != 4) {
    baud = kDefaultBaud;
    RegistryWriteDword("BaudRate", baud);
  }
  // Only a COM address is serial; any other address gets baud 0.
  g_settings.baud_rate = BeginsWithCom(address) ? baud : 0;
  g_settings.time_sync = ReadDwordOr("TimeSync", 1);
  g_settings.time_set_delay = ReadDwordOr("TimeSetDelay", 30);
  g_settings.set_device_time = ReadDwordOr("SetDeviceTime", 0);
  g_settings.tarnel_mode = ReadDwordOr("TarnelSpecialMode", 0);
  g_settings.qlm_mode = ReadDwordOr("QLMSpecialMode", 0);
  const uint32_t idle = ReadDwordOr("HostIdleLimit", 120);
  // A limit of 0 is raised to 1.
  g_settings.host_idle_limit = idle == 0 ? 1 : idle;
  const uint32_t backlog = ReadDwordOr("HostBacklog", 64 * 1024);
  // For example, 1000 becomes 4096 and anything above 64 MiB becomes 64 MiB.
  g_settings.host_backlog = std::clamp<uint32_t>(backlog, 4096, 64u << 20);
}

// ---- Service hooks.

uint16_t ServiceInit(const char* parameters) {
  uint16_t result = 0;
  PipeSetHostLink(&g_host_protocols[0]);
  if (PipeStartServer(kPipeFromData) != 0) {
    ReportError(__FILE__, __LINE__, MessagePipeNotCreated);
    // A pipe failure does not stop the start; it only makes the result and g_state 2 at the end.
    result = 2;
  }
  char address[kLinkAddressSize];
  // The address is read before the settings, because the baud rate depends on whether the address
  // names a COM port.
  LinvaraReadAddress(parameters, address);
  LinvaraSetPort(address);
  LinvaraReadSettings(address);
  // The protocols start before the link opens; if they fail, the link is never opened and 1 is
  // returned with ServiceExitCode set.
  if (ProtocolStartAll() != 0) {
    // Without n3 no host can reach the service: it does not report itself running.
    HostLinkReportListenFailure();
    ServiceExitCode = MessagePortNotOpened;
    g_state = 2;
    return 1;
  }
  if (LinkOpen(address, g_settings.baud_rate) != 0) {
    ReportError(__FILE__, __LINE__, MessagePortNotOpened);
    g_state = 2;
    return 2;
  }
  g_state = result == 0 ? 1 : 2;
  return result;
}

int ServiceExit(void) {
  // Sleepers (device time, delayed settings) end now, so the threads can be joined.
  LinvaraStopWaits();
  return 0;
}

int ServiceOnPause(void) {
  // Pausing stops the pipes before suspending the link, and continuing restarts them before
  // resuming it.
  PipeStopAll();
  LinkSuspend();
  return 0;
}

int ServiceOnContinue(void) {
  PipeRestartAll();
  LinkResume();
  return 0;
}

void LinvaraInstallHooks() {
  service_hooks.serviceInit = ServiceInit;
  service_hooks.serviceExit = ServiceExit;
  service_hooks.serviceOnPause = ServiceOnPause;
  service_hooks.serviceOnContinue = ServiceOnContinue;
  service_hooks.reportError = ServiceReportError;
  service_hooks.dispatchRequest = DispatchRequest;
  service_hooks.processReceived = ProcessReceived;
  service_hooks.readProtocolPort = ReadProtocolPort;
}
