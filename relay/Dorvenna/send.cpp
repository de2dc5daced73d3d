#include "relay/Dorvenna/send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Source/MESSAGE.h"
#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/COMMON.h"
#include "Source/HOOKS.h"
#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "platform/net/net.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "relay/Dorvenna/parser.h"

namespace {

const ProtocolKind kSendKind = {"stdprtcl", 0};
constexpr uint32_t kPipeFailLine = 1041;
constexpr size_t kParameterLimit = 30;

// The frame state of the parser; the n4 thread alone uses it.
int32_t g_frame_state = kFrameStateInitial;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The blocking hook: a send or receive on the socket is cancelled after 5 s.
void SetBlockingLimit(int fd) {
  timeval tv{kSendBlockingMs / 1000, (kSendBlockingMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool StartsWithNoCase(const char* text, const char* head) {
  for (; *head; ++text, ++head) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *head) return false;
  }
  return true;
}

// A string setting; a missing one is written with its default. REG_EXPAND_SZ values and
// the default are expanded, REG_SZ and REG_MULTI_SZ taken as they stand.
std::string ReadTextSetting(const char* name, const char* fallback, uint32_t default_type, size_t size) {
  std::string raw(size, '\0');
  int type = RegistryReadString(name, raw.data(), static_cast<uint32_t>(size));
  if (type == 0) {
    RegistryWriteString(name, fallback, default_type);
    raw = fallback;
    type = static_cast<int>(default_type);
  } else {
    raw.resize(std::strlen(raw.c_str()));
  }
  if (type != REGISTRY_EXPAND_SZ) return raw;
  std::string expanded = zx::paths::ExpandEnvironment(raw);
  return expanded.size() < size ? expanded : std::string(fallback);
}

void ReadDwordSetting(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  if (RegistryReadDword(name, &value) != 4) RegistryWriteDword(name, fallback);
}

// Limits of a send client on n4 (seconds; not written): silence, and the whole connection.
// A send client sends at once and for as long as its file takes (a tenth of a second a
// line); a silent client, or one that trickles bytes, would otherwise hold n4 for ever.
std::atomic<uint32_t> g_idle_limit{30};
std::atomic<uint32_t> g_session_limit{900};

uint32_t LimitSetting(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  if (RegistryReadDword(name, &value) != 4) return fallback;
  return value == 0 ? 1 : value;
}

void LineHook(char* text, void*) { HandleLine(text); }
int WriteHook(const void* data, uint32_t length, void*) { return LinkWrite(data, length); }

// Lines of one send client cut at the line limit: one event for the whole connection.
void ReportCutLines(const SendCarry& carry) {
  if (carry.cut_lines == 0) return;
  const std::string limit = "longer than " + std::to_string(kSendLineMax - 2) + " characters";
  const std::string what = std::to_string(carry.cut_lines) + " lines cut there, " +
                           std::to_string(carry.dropped_bytes) + " bytes dropped";
  ServiceReportEvent4(ServiceEventWarning, "Dorvenna", 0, MessageDataNotStored, "lines from the send client",
                      limit.c_str(), what.c_str(), nullptr);
}

void AwaitWaitingHosts();

// Set while the lines of one chunk go out: the hosts were waited for once before them, and
// each line's send skips that look (two system calls per line and host otherwise).
thread_local bool g_hosts_awaited = false;
struct HostsAwaitedForBatch {
  HostsAwaitedForBatch() {
    AwaitWaitingHosts();
    g_hosts_awaited = true;
  }
  ~HostsAwaitedForBatch() { g_hosts_awaited = false; }
  HostsAwaitedForBatch(const HostsAwaitedForBatch&) = delete;
  HostsAwaitedForBatch& operator=(const HostsAwaitedForBatch&) = delete;
};

// n4: one send client at a time; every chunk is acknowledged with one NUL byte.
void ServeSendClient(ProtocolRecord* record) {
  const int32_t buffer = LinkBufferId();
  char chunk[kSendChunk + 2];
  while (!ProtocolStopRequested(record)) {
    int fd = ProtocolAccept(record);
    if (fd < 0) {
      if (ProtocolStopRequested(record)) break;
      SleepMs(10);
      continue;
    }
    SetBlockingLimit(fd);
    const auto idle = std::chrono::seconds(g_idle_limit.load());
    const auto whole = std::chrono::seconds(g_session_limit.load());
    if (idle < std::chrono::milliseconds(kSendBlockingMs)) {
      timeval tv{static_cast<time_t>(idle.count()), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const auto connected = std::chrono::steady_clock::now();
    auto last_data = connected;
    // A line waits here for its end, across any number of receives.
    SendCarry carry;
    auto hand_on = [buffer](const std::string& lines) {
      if (!lines.empty() && BufferAppend(buffer, lines.data(), static_cast<uint32_t>(lines.size())) == 0) {
        // Once for all the lines of the chunk: a host waiting to be taken gets them all.
        HostsAwaitedForBatch batch;
        ProcessReceived(buffer);
      }
    };
    SleepMs(10);
    while (!ProtocolStopRequested(record)) {
      // The send client ends a line by its send and a pause: a short silence after an
      // unfinished line ends it.
      if (SendCarryWaits(carry) && zx::net::PollReadable(fd, kSendRestSilenceMs) == 0) {
        hand_on(SendFlushCarry(carry));
        continue;
      }
      ssize_t got = zx::net::Recv(fd, chunk, kSendChunk);
      const auto now = std::chrono::steady_clock::now();
      if (got > 0) last_data = now;
      if (now - last_data >= idle || now - connected >= whole) break;
      if (got > 0) {
        ProtocolPutc(0, record);
        const size_t length = SendStripChunk(chunk, static_cast<size_t>(got));
        hand_on(SendJoinChunk(carry, chunk, length, kSendLineMax - 2));
        continue;
      }
      // The sender fell silent or went: what it left unfinished is a line of its own.
      hand_on(SendFlushCarry(carry));
      // Silence (the 5 s limit) or an error: probe. A client that has ended its sending
      // (got 0) is not kept, else its every receive would return at once.
      if (ProtocolPutc(0, record) < 0 || got == 0) break;
    }
    hand_on(SendFlushCarry(carry));
    ReportCutLines(carry);
  }
}

// Whether each host interface has a host, and its listening socket: a line must not pass a
// host that has connected but whose thread has not yet taken it (it would miss lines while
// its connection stands open). A host is "being taken" from before its accept until it is
// counted connected: once accepted it no longer waits on the listening socket, and a thread
// at the lowest priority can be held a long time before it records the host.
struct HostState {
  std::mutex lock;
  std::condition_variable changed;
  bool connected = false;
  bool taking = false;   // a waiting host is being accepted and taken
  int host_fd = -1;      // the host taken, while connected (its socket stays open until then)
  uint64_t changes = 0;  // counts every change above
  int listen_fd = -1;
  // `changes` when a line last waited the whole limit: until the thread moves the handover
  // on, the lines after it do not wait again. Waiting anew for each line let a starved
  // interface thread hold every host's lines a second apiece, one after another.
  uint64_t waited_out_at = UINT64_MAX;
};
HostState g_hosts[kSendInterfaces];

void SetHostState(int index, bool connected, bool taking, int fd = -1) {
  std::lock_guard<std::mutex> hold(g_hosts[index].lock);
  g_hosts[index].connected = connected;
  g_hosts[index].taking = taking;
  g_hosts[index].host_fd = connected ? fd : -1;
  ++g_hosts[index].changes;
  g_hosts[index].changed.notify_all();
}

// True once the host has closed its end or the connection has failed.
bool HostGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Before a line goes out: a host being taken, or waiting to be taken, is waited for (a moment
// at most). A waiting host counts also when the interface still counts a host as connected:
// its thread (at the lowest priority) may not yet have seen that host leave, and the line
// would go to the dead connection while its successor waits. A step of the handover is
// waited for once: when the limit passes, later lines go on at once until the thread moves.
void AwaitWaitingHost(int index) {
  HostState& h = g_hosts[index];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendHostTakeMs);
  std::unique_lock<std::mutex> hold(h.lock);
  for (;;) {
    if (h.listen_fd < 0) return;
    if (!h.taking) {
      if (zx::net::PollReadable(h.listen_fd, 0) != 1) return;
      if (h.connected && !HostGone(h.host_fd)) return;
    }
    const uint64_t changes = h.changes;
    if (h.waited_out_at == changes) return;
    if (!h.changed.wait_until(hold, until, [&h, changes] { return h.changes != changes || h.listen_fd < 0; })) {
      h.waited_out_at = changes;
      return;
    }
  }
}

// Before the lines of one chunk (or one pipe request) go out: every host interface.
void AwaitWaitingHosts() {
  for (int i = 1; i < kSendInterfaces && send_protocols[i].name != nullptr; ++i) {
    if (send_protocols[i].port != 0) AwaitWaitingHost(i);
  }
}

// n5, n6: one host at a time, kept alive with a NUL byte every 100 ms; never read. Nothing
// sent to a host ever waits for it (the record's output backlog): a host that leaves its
// socket full (it stopped reading) has its connection ended by the send that found it full,
// lines or keep-alive, so no line is cut and joined to the next and none goes to a dead
// connection; it is told once and the next host taken. A host that closes is given up at
// once (not only at the next keep-alive), so the next one is taken before lines are lost on a
// dead connection.
void ServeHost(ProtocolRecord* record, int index, int listen_fd) {
  while (!ProtocolStopRequested(record)) {
    // A host waits: from here on it is being taken, before the accept hides it from the
    // listening socket.
    if (zx::net::PollReadable(listen_fd, kSendKeepAliveMs) != 1) continue;
    SetHostState(index, false, true);
    int fd = ProtocolAccept(record);
    if (fd < 0) {
      SetHostState(index, false, false);
      if (ProtocolStopRequested(record)) break;
      SleepMs(10);
      continue;
    }
    const std::string peer = zx::net::PeerText(fd);
    SetHostState(index, true, false, fd);
    while (!ProtocolStopRequested(record) && ProtocolPutc(0, record) == 0) {
      // Only the end of the host's sending (or an error) wakes this wait: what it sends is
      // never read.
      pollfd p{fd, POLLRDHUP, 0};
      const int ready = ::poll(&p, 1, kSendKeepAliveMs);
      if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
    // Dropped here, not at the next host's arrival: until then every line would go to it.
    SetHostState(index, false, false);
    ProtocolDropClient(record);
    size_t unsent = 0;
    if (ProtocolTakeOutputDrop(record, &unsent)) {
      const std::string bytes = std::to_string(unsent);
      ServiceReportEvent4(ServiceEventWarning, "Dorvenna", 0, kSendHostDroppedEvent, record->name, peer.c_str(),
                          bytes.c_str(), nullptr);
    }
  }
}

}  // namespace

// Only names and kinds are set by ServiceInit; the other fields start in their default state.
ProtocolRecord send_protocols[kSendInterfaces + 1];
// Why an interface's listen failed (errno), by interface; set by its thread, or -1 by the
// start when the thread never ran within its wait.
std::atomic<int> g_listen_errors[kSendInterfaces];
int send_state = 0;

const char* SendServiceName(void) {
  return MessageLocaleGerman() ? "Datensendedienst" : "data sending service";
}

int ReadProtocolPort(char* text, int interface_number) {
  uint32_t port = 65535;
  if (RegistryGetBaseKey() == nullptr) return static_cast<int>(port);
  // This thread alone reads the measuring service's key; the process key stays as it is.
  RegistryScopedBaseKey measure(kSendMeasureKey);
  uint32_t two_hosts = 0;
  if (RegistryReadDword("Support2Hosts", &two_hosts) != 4) two_hosts = 0;
  char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
  if (interface_number == 6 && static_cast<int32_t>(two_hosts) <= 0) {
    if (colon != nullptr) *colon = '\0';
    return 0;
  }
  const int n = interface_number < 0 ? 5 : interface_number;
  char name[32];
  std::snprintf(name, sizeof name, "protocols[%d].port", n);
  uint32_t value = 0;
  // A store where the measuring service never ran holds no ports: its own defaults
  // (55000 + n), which the send client assumes too. Reading them all as 65535 made the
  // second listen fail.
  port = kSendDefaultPortBase + static_cast<uint32_t>(n);
  if (RegistryReadDword(name, &value) == 4) {
    if (value >= 1 && value <= 65535) {
      port = value;
    } else {
      // No socket can have this port (0 would be one the kernel picks, which no client
      // knows): the default serves, and the operator learns why.
      ServiceReportEvent4(ServiceEventWarning, "Dorvenna", 0, MessageStoredValueReplaced, name,
                          std::to_string(value).c_str(), std::to_string(port).c_str(), nullptr);
    }
    if (colon != nullptr) {
      size_t used = static_cast<size_t>(colon - text) + 1;
      if (used < static_cast<size_t>(kLinkAddressSize)) {
        std::snprintf(colon + 1, static_cast<size_t>(kLinkAddressSize) - used, "%u", port);
      }
    }
  }
  return static_cast<int>(port);
}

// An error event for each interface that could not listen, naming it, its port and why.
static void ReportListenFailures() {
  for (int i = 0; i < kSendInterfaces; ++i) {
    const int error = g_listen_errors[i].exchange(0);
    if (error == 0 || send_protocols[i].name == nullptr) continue;
    const std::string port = std::to_string(send_protocols[i].port);
    ServiceReportEvent4(ServiceEventError, "Dorvenna", 0, MessagePortNotOpened, send_protocols[i].name,
                        port.c_str(), error < 0 ? kProtocolThreadDidNotRun : std::strerror(error), nullptr);
  }
}

int ProtocolStartAll(void) {
  for (ProtocolRecord* r = send_protocols; r->name != nullptr; ++r) {
    if (ProtocolThreadStart(r, SendPortThread) != 0) {
      ProtocolStopAll();
      return -1;
    }
  }
  for (ProtocolRecord* r = send_protocols; r->name != nullptr; ++r) {
    const int listening = ProtocolThreadAwaitListen(r, kProtocolListenWaitMs);
    if (listening != 1) {
      if (listening == 0) g_listen_errors[r - send_protocols] = -1;
      ProtocolStopAll();
      return -1;
    }
  }
  return 0;
}

void ProtocolStopAll(void) {
  for (int i = 0; i < kSendInterfaces; ++i) ProtocolThreadStop(&send_protocols[i]);
}

void SendPortThread(ProtocolRecord* record) {
  errno = 0;
  const int listen_fd = ProtocolListen(record);
  if (listen_fd < 0) {
    const int index = static_cast<int>(record - send_protocols);
    if (index >= 0 && index < kSendInterfaces) g_listen_errors[index] = errno != 0 ? errno : EADDRINUSE;
    ProtocolReportListen(record, -1);
    return;
  }
  const int index = static_cast<int>(record - send_protocols);
  const bool host_interface = record != &send_protocols[0];
  if (host_interface) {
    // Known before the service counts the interface as listening: a host may connect from
    // then on, and a line must wait for it even while this thread, at the lowest priority,
    // has not yet run on.
    std::lock_guard<std::mutex> hold(g_hosts[index].lock);
    g_hosts[index].listen_fd = listen_fd;
  }
  ProtocolReportListen(record, 1);
  zx::process::LowerThisThread();  // best effort: a refusal changes nothing
  if (!host_interface) {
    ServeSendClient(record);
    return;
  }
  ServeHost(record, index, listen_fd);
  std::lock_guard<std::mutex> hold(g_hosts[index].lock);
  g_hosts[index].listen_fd = -1;
  g_hosts[index].connected = false;
  g_hosts[index].taking = false;
  g_hosts[index].host_fd = -1;
  ++g_hosts[index].changes;
  g_hosts[index].changed.notify_all();
}

void SendForward(const char* text) {
  // The line is cut where needed so that it always ends with CR LF.
  char out[kSendLineMax + 1];
  int length = std::snprintf(out, sizeof out - 2, "%s", text != nullptr ? text : "");
  if (length < 0) return;
  if (length > kSendLineMax - 2) length = kSendLineMax - 2;
  out[length++] = '\r';
  out[length++] = '\n';
  // A host being handed over (the old one gone but not yet seen so, or the next accepted but
  // not yet taken) is waited for, a moment at most; a connected host never is.
  if (!g_hosts_awaited) AwaitWaitingHosts();
  for (int i = 1; i < kSendInterfaces && send_protocols[i].name != nullptr; ++i) {
    ProtocolRecord* host = &send_protocols[i];
    if (host->port == 0) continue;
    ProtocolWrite(host, out, static_cast<size_t>(length));
  }
}

void HandleLine(char* line) { SendForward(line); }

void ProcessReceived(int32_t buffer_id) {
  SendParse(buffer_id, &g_frame_state, SendParserHooks{LineHook, WriteHook, nullptr});
}

int DispatchRequest(char* text, uint32_t length, PipeRecord* request, PipeRecord* reply) {
  PipeClearRecord(reply);
  PipeSetHeader(reply, AddrSend, request->sender, request->type, request->session);
  std::snprintf(reply->text, sizeof reply->text, "%s", "Das darf nicht zur\xFC" "ckkommen!");
  if (request->receiver == AddrSend && request->type == CmdLine) {
    // The pipe server NUL-terminates the text; length bounds it all the same.
    std::string line(text != nullptr ? text : "", text != nullptr ? strnlen(text, length) : 0);
    SendForward(line.c_str());
  }
  if (request->receiver == AddrSend || request->receiver == AddrDevice) {
    std::snprintf(reply->text, sizeof reply->text, "%s",
                  "Schreiben \xFC" "ber Datenverwaltung auf Port nicht erlaubt.");
    reply->status = StatusPassedOn;
  } else {
    std::snprintf(reply->text, sizeof reply->text, "PID %i, Unbekannter Empf\xE4nger (%i).",
                  static_cast<int>(ProcessSend), static_cast<int>(request->receiver));
    reply->status = StatusRefused;
  }
  return 0;
}

uint16_t ServiceInit(const char* parameters) {
  bool serial = false;
  std::string port_text;
  if (parameters != nullptr && std::strlen(parameters) < kParameterLimit) {
    port_text = parameters;
    if (StartsWithNoCase(parameters, "com") && std::strchr(parameters, ':') != nullptr) {
      serial = true;
      long baud = std::strtol(std::strchr(parameters, ':') + 1, nullptr, 10);
      if (baud > 0) RegistryWriteDword("BaudRate", static_cast<uint32_t>(baud));
    }
  } else {
    port_text = ReadTextSetting("MessagePort", kSendDefaultPort, REGISTRY_SZ, 260);
    serial = StartsWithNoCase(port_text.c_str(), "com") && port_text.size() > 3 &&
             std::isdigit(static_cast<unsigned char>(port_text[3]));
    if (serial) ReadDwordSetting("MessageBaudRate", 9600);
  }
  ReadTextSetting("MessageDataFile", "D:\\ActData\\messages.txt", REGISTRY_EXPAND_SZ, 1024);
  ReadTextSetting("MessageDataPath", "D:\\Data", REGISTRY_EXPAND_SZ, 1024);
  ReadTextSetting("MessageDataExtension", ".txt", REGISTRY_EXPAND_SZ, 8);

  g_idle_limit = LimitSetting("IdleLimit", 30);
  g_session_limit = LimitSetting("SessionLimit", 900);

  bool tcp_up = false;
  if (!serial) {
    static const char* const kNames[kSendInterfaces] = {"n4", "n5", "n6"};
    for (int i = 0; i < kSendInterfaces; ++i) {
      ProtocolRecord& r = send_protocols[i];
      r.name = kNames[i];
      r.kind = &kSendKind;
      r.listen_socket = -1;
      r.client_socket = -1;
      // n4 takes lines without any log-in: local clients only.
      r.bind_address = i == 0 ? "127.0.0.1" : nullptr;
      // A host's lines never wait for it: what it leaves unread is bounded.
      r.output_backlog = i == 0 ? 0 : kSendHostBacklog;
      r.port = static_cast<uint16_t>(ReadProtocolPort(nullptr, 4 + i));
    }
    if (send_protocols[2].port == 0) send_protocols[2].name = nullptr;
    if (ProtocolStartAll() != 0) {
      ReportListenFailures();
      ServiceExitCode = MessagePortNotOpened;
      return 1;
    }
    tcp_up = true;
  }
  bool pipe_up = PipeStartServer(kSendPipeName) == 0;
  if (!pipe_up) ReportError(__FILE__, kPipeFailLine, MessagePipeNotCreated);
  if (tcp_up && pipe_up) {
    send_state = 1;
    return 0;
  }
  if (serial && !pipe_up) return 1;
  send_state = 2;
  return 2;
}

int ServiceExit(void) {
  ProtocolStopAll();
  PipeRemoveAll();
  return 0;
}

int ServiceOnPause(void) {
  PipeStopAll();
  return 0;
}

int ServiceOnContinue(void) {
  PipeRestartAll();
  return 0;
}

namespace {

int SendReportError(const char* file, int line, uint32_t code) {
  // The module name is taken from at most 1023 characters of the path.
  std::string path = file != nullptr ? file : "";
  if (path.size() > 1023) path.resize(1023);
  return ServiceReportError(path.c_str(), line, code);
}

}  // namespace

void SendInstallHooks() {
  service_hooks.serviceInit = ServiceInit;
  service_hooks.serviceExit = ServiceExit;
  service_hooks.serviceOnPause = ServiceOnPause;
  service_hooks.serviceOnContinue = ServiceOnContinue;
  service_hooks.reportError = SendReportError;
  service_hooks.dispatchRequest = DispatchRequest;
  service_hooks.processReceived = ProcessReceived;
  service_hooks.readProtocolPort = ReadProtocolPort;
}
