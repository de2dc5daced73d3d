#include "measuring/control/interface_threads.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "measuring/control/interp.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace {

constexpr int kServed = 3;  // n0..n2

void ReadCommandAddress() {
  using namespace zx::registry;
  std::string text;
  if (ReadString(Hive::LocalMachine, kServiceKey, "CommandAddress", text) != kOk) {
    text = "127.0.0.1";
    WriteString(Hive::LocalMachine, kServiceKey, "CommandAddress", text);
  }
  in_addr probe{};
  if (text.empty() || text.size() >= sizeof command_address ||
      inet_pton(AF_INET, text.c_str(), &probe) != 1) {
    text = "127.0.0.1";
  }
  std::snprintf(command_address, sizeof command_address, "%s", text.c_str());
}

// The most a client of n0..n2 may leave unread before it is dropped: the measurement writes
// its lines (on n0 too) and never waits for a client. ZARIX_DATA_BACKLOG (bytes, 4096..64 MiB)
// sets it for tests; else 256 KiB, many blocks.
size_t DataClientBacklog() {
  const char* env = std::getenv("ZARIX_DATA_BACKLOG");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long long v = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && v >= 4096 && v <= (64LL << 20)) return static_cast<size_t>(v);
  }
  return 256 * 1024;
}

// How long n0's client may take to end a statement, from the statement's first byte:
// ZARIX_N0_LINE_MS (1..86400000) for tests, else 5 minutes. A client that trickles bytes
// without ending a line gives the interface up then; one that has begun no statement for
// that long (a silent one) gives it up as soon as another client waits. An idle link that
// nobody else asks for (the communication service's) stays.
int CommandLineLimitMs() {
  const char* env = std::getenv("ZARIX_N0_LINE_MS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= 86400000) return static_cast<int>(v);
  }
  return 5 * 60 * 1000;
}

// The record's constants. Other threads read them unguarded (the measurement writes its
// lines through ProtocolWrite while a port command restarts an interface): a value is only
// written when it changes, which it does before the first start alone.
void PrepareRecord(int index) {
  ProtocolRecord& r = protocols[index];
  auto keep = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  keep(r.bind_address, index == 0 ? static_cast<const char*>(command_address) : nullptr);
  keep(r.print_limit, 512);
  keep(r.output_backlog, DataClientBacklog());
  keep(r.line_limit_ms, index == 0 ? CommandLineLimitMs() : 0);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int StartThread(int index) {
  ProtocolRecord* r = &protocols[index];
  PrepareRecord(index);
  if (ProtocolThreadStart(r, ProtocolThread) != 0) return -1;
  const int listening = ProtocolThreadAwaitListen(r, kProtocolListenWaitMs);
  if (listening == 0) {
    // A failed listen is told by the thread; one that never ran is told here.
    const std::string port = std::to_string(r->port);
    ServiceReportEvent4(ServiceEventError, "", 0, MessagePortNotOpened, r->name, port.c_str(),
                        kProtocolThreadDidNotRun, nullptr);
  }
  return listening == 1 ? 0 : -1;
}

}  // namespace

void ProtocolThread(ProtocolRecord* record) {
  if (ProtocolListen(record) < 0) {
    // Said here, with the reason: the failed start alone names neither interface nor port.
    const int error = errno;
    const std::string port = std::to_string(record->port);
    ServiceReportEvent4(ServiceEventError, "", 0, MessagePortNotOpened, record->name, port.c_str(),
                        std::strerror(error), nullptr);
    ProtocolReportListen(record, -1);
    return;
  }
  ProtocolReportListen(record, 1);
  // Lowest priority for this thread (best effort). Not on the simulated clock: there the
  // measurement runs as fast as the processor allows, and a thread at the lowest priority
  // would let whole intervals pass before it serves a client that is already waiting.
  if (zx::ClockModeInUse() != zx::ClockMode::kSimulated)
    zx::process::LowerThisThread();
  const bool interpreter = record == &protocols[0];
  while (!ProtocolStopRequested(record)) {
    const int client = ProtocolAccept(record);
    if (client < 0) {
      if (ProtocolStopRequested(record)) break;
      SleepMs(10);  // e.g. out of descriptors: try again
      continue;
    }
    SleepMs(10);
    const std::string peer = zx::net::PeerText(client);
    if (interpreter) {
      InterpreterLoop();
      if (ProtocolTakeLineTimeout(record)) {
        const std::string ms = std::to_string(record->line_limit_ms);
        ServiceReportEvent4(ServiceEventWarning, "", 0, kCommandClientIdleEvent, record->name, peer.c_str(),
                            ms.c_str(), nullptr);
      }
    } else {
      while (ProtocolGetc(record) >= 0) SleepMs(10);  // output only: input is dropped
    }
    size_t unsent = 0;
    if (ProtocolTakeOutputDrop(record, &unsent)) {
      // Written here, not by the measurement that found the client full: it never waits.
      const std::string bytes = std::to_string(unsent);
      ServiceReportEvent4(ServiceEventWarning, "", 0, kDataClientDroppedEvent, record->name, peer.c_str(),
                          bytes.c_str(), nullptr);
    }
  }
  ProtocolDropClient(record);
}

int ProtocolStartAll() {
  ReadCommandAddress();
  // n0 last: its statements (a port command) may restart the others, which are then all
  // started already, never started by this thread and a statement at once.
  for (int i = kServed - 1; i >= 0; --i) {
    if (protocols[i].name == nullptr) continue;
    if (StartThread(i) != 0) {
      ProtocolStopAll();
      return -1;
    }
  }
  return 0;
}

void ProtocolStopAll() {
  for (int i = 0; i < kServed; ++i) ProtocolThreadStop(&protocols[i]);
}

void ProtocolStop(int index) {
  if (index < 0 || index >= kServed) return;
  ProtocolThreadStop(&protocols[index]);
}

int ProtocolRestart(int index, uint16_t port) {
  if (index < 0 || index >= kServed || protocols[index].name == nullptr) return -1;
  ProtocolRecord* r = &protocols[index];
  PrepareRecord(index);
  const uint16_t old_port = r->port;
  const bool serving = ProtocolThreadAlive(r);

  // Bind the new port first, so a port that cannot be had leaves the interface as it is.
  int fd = -1;
  if (!serving || port != old_port) {
    fd = zx::net::Listen(r->bind_address, port, 5);
    if (fd < 0) {
      if (serving)
        LogMessage(2, "%s: port %u cannot be opened, %s stays on port %u", r->name,
                   static_cast<unsigned>(port), r->name, static_cast<unsigned>(old_port));
      else
        LogMessage(2, "%s: port %u cannot be opened", r->name, static_cast<unsigned>(port));
      return -1;
    }
  }

  // Asked on the interface's own session (its thread cannot wait for itself): the thread
  // moves to the new socket and the session ends.
  if (serving && ProtocolIsServingThread(r)) {
    if (fd >= 0) ProtocolMoveListen(r, fd, port);
    return 0;
  }

  ProtocolStop(index);
  r->port = port;
  if (fd >= 0) ProtocolSetPreparedListen(r, fd);
  if (StartThread(index) == 0) return 0;
  // Same port and it could not be had again: go back to the old port.
  ProtocolThreadStop(r);
  r->port = old_port;
  if (StartThread(index) == 0)
    LogMessage(2, "%s: port %u cannot be opened, %s stays on port %u", r->name,
               static_cast<unsigned>(port), r->name, static_cast<unsigned>(old_port));
  return -1;
}
