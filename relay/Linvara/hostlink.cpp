// The host link n3: one host at a time sends HostLines (one line per TCP chunk), each
// acknowledged with HostAck and answered with the reply's HostLine.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <cstring>
#include <thread>

#include "Source/BUFFER.h"
#include "Source/COM.h"
#include "Source/COMMON.h"
#include "Source/SERVICE.h"
#include "platform/net/net.h"
#include "relay/Linvara/linvara.h"

namespace {

const ProtocolKind kHostKind = {"stdprtcl", 0};

constexpr uint8_t kHostAck = 0x06;
constexpr size_t kChunk = 2048;
constexpr int kListenWaitMs = 5000;

// The collecting buffer of a request's pieces and the decoded record of one chunk: used by
// the host link thread alone (and by tests while no thread runs).
int32_t g_pieces = -1;
int32_t g_record = -1;
// Why the last listen on n3 failed (errno), for the event that names it.
std::atomic<int> g_listen_error{0};
// Connections accepted so far: each one's number ties a session to it.
uint64_t g_connections = 0;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "address:port" of the host on fd, for the event that drops it.
std::string PeerText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool EnsureBuffers() {
  if (g_pieces < 0 && BufferCreate(&g_pieces) != 0) return false;
  if (g_record < 0 && BufferCreate(&g_record) != 0) return false;
  return true;
}

// One chunk from the client: control bytes 0x01..0x09 removed, acknowledged, decoded and
// answered. NUL bytes stay: they belong to the line's fixed layout. A chunk of control bytes
// alone (the peer's own HostAck or probe) is not acknowledged: two peers that answer each
// other's acknowledgements would otherwise never fall silent.
// True when the chunk held a whole record.
bool HandleChunk(ProtocolRecord* record, uint8_t* chunk, size_t size) {
  size_t kept = 0;
  for (size_t i = 0; i < size; ++i) {
    if (chunk[i] < 0x01 || chunk[i] > 0x09) chunk[kept++] = chunk[i];
  }
  if (kept == 0) return false;
  ProtocolPutc(kHostAck, record);
  PipeRecord decoded;
  if (PipeDecodeLine(reinterpret_cast<const char*>(chunk), kept, &decoded) != sizeof decoded) return false;
  BufferClear(g_record);
  if (BufferAppend(g_record, &decoded, sizeof decoded) != 0) return false;
  PipeRecord reply;
  HandleHostRecord(g_record, sizeof decoded, &reply);
  BufferClear(g_record);
  char line[kHostLineSize];
  if (PipeEncodeLine(&reply, line, sizeof line) == kHostLineSize) {
    ProtocolWrite(record, line, kHostLineSize);
  }
  return true;
}

bool Listen(ProtocolRecord* record) {
  errno = 0;
  if (ProtocolListen(record) >= 0) return true;
  g_listen_error = errno;
  return false;
}

void HostLinkThread(ProtocolRecord* record) {
  if (!Listen(record) || !EnsureBuffers()) {
    ProtocolReportListen(record, -1);
    return;
  }
  ProtocolReportListen(record, 1);
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);  // best effort
  while (!ProtocolStopRequested(record)) {
    if (g_relisten.exchange(false)) {
      char text[kLinkAddressSize] = "";
      const uint16_t port = static_cast<uint16_t>(ReadProtocolPort(text, 3));
      // On the same port the socket stays, so hosts already waiting are not cut off.
      if (port != record->port || port == 0) {
        ProtocolClose(record);
        record->port = port;
        if (!Listen(record)) {
          // Hosts can no longer reach the service: say so where an operator looks, and stop
          // with that cause rather than run on as if all were well.
          HostLinkReportListenFailure();
          ServiceExitCode = MessagePortNotOpened;
          ServiceStopEvent.Set();
          return;
        }
      }
    }
    const int fd = ProtocolAccept(record);
    if (fd < 0) {
      if (ProtocolStopRequested(record)) break;
      SleepMs(10);
      continue;
    }
    SleepMs(10);
    zx::net::SetNoDelay(fd);
    const std::string peer = PeerText(fd);
    HostLinkResetPieces();
    // One connection at a time: its records alone may use the session it logs in.
    const uint64_t connection = ++g_connections;
    HostSessionSetConnection(connection);
    // A client that sends no whole record within the idle limit (silent, or trickling bytes)
    // is dropped, so it cannot hold n3; the receive wakes at least every 5 s to check.
    const auto limit = std::chrono::seconds(g_settings.host_idle_limit.load());
    const auto wake = std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(5000));
    timeval tv{static_cast<time_t>(wake.count() / 1000), static_cast<suseconds_t>(wake.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto last_record = std::chrono::steady_clock::now();
    uint8_t chunk[kChunk];
    for (;;) {
      // Only this thread closes the client socket (or the stopper after joining it).
      const ssize_t n = zx::net::Recv(fd, chunk, sizeof chunk);
      if (n > 0 && HandleChunk(record, chunk, static_cast<size_t>(n))) {
        last_record = std::chrono::steady_clock::now();
      }
      if (n <= 0 && ProtocolStopRequested(record)) break;
      if (std::chrono::steady_clock::now() - last_record >= limit) break;
      if (n > 0) continue;
      // A closed peer can send nothing more: the client is given up.
      if (n != 0 && ProtocolPutc(kHostAck, record) >= 0) continue;
      break;
    }
    HostSessionSetConnection(0);
    HostConnectionClosed(connection);
    size_t unsent = 0;
    if (ProtocolTakeOutputDrop(record, &unsent)) {
      LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostDropped,
                   {record->name, peer, std::to_string(unsent)});
    }
  }
  ProtocolDropClient(record);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
ProtocolRecord g_host_protocols[2] = {{"n3", &kHostKind}, {}};
#pragma GCC diagnostic pop

void HostLinkReportListenFailure() {
  const ProtocolRecord& record = g_host_protocols[0];
  const int error = g_listen_error.load();
  LinvaraEvent(ServiceEventError, kCategoryService, MessagePortNotOpened,
               {"n3", std::to_string(record.port), error != 0 ? std::strerror(error) : "listen failed"});
}

void HostLinkResetPieces() {
  if (g_pieces >= 0) BufferClear(g_pieces);
}

void HandleHostRecord(int32_t buffer_id, uint32_t length, PipeRecord* reply) {
  PipeRecord request;
  PipeClearRecord(reply);
  if (length != sizeof request || BufferLength(buffer_id) < sizeof request || !EnsureBuffers()) return;
  std::memcpy(&request, BufferData(buffer_id), sizeof request);
  request.text[kPipeTextSize - 1] = '\0';
  // A host speaks for itself only: whatever sender it names, its records are host records,
  // so every one of them passes the session check.
  request.sender = AddrHost;
  BufferAppend(g_pieces, request.text, static_cast<uint32_t>(std::strlen(request.text)));
  if (request.status == StatusMore) {
    std::memset(reply->text, 0, sizeof reply->text);
    std::strcpy(reply->text, kPipeWaitForMore);
    reply->receiver = request.sender;
    reply->sender = request.receiver;
    reply->type = 0;
    reply->status = StatusMore;
    return;
  }
  static const char kNul = '\0';
  BufferAppend(g_pieces, &kNul, 1);
  DispatchRequest(BufferText(g_pieces), BufferLength(g_pieces), &request, reply);
  BufferClear(g_pieces);
}

int ProtocolStartAll() {
  ProtocolRecord* record = &g_host_protocols[0];
  char text[kLinkAddressSize] = "";
  record->port = static_cast<uint16_t>(ReadProtocolPort(text, 3));
  record->bind_address = nullptr;  // all addresses: hosts log in
  // Replies never wait for a host: one that leaves this much unread is dropped, so a host
  // that sends and never reads cannot hold n3.
  record->output_backlog = g_settings.host_backlog.load();
  if (ProtocolThreadStart(record, HostLinkThread) != 0 ||
      !ProtocolThreadWaitListening(record, kListenWaitMs)) {
    ProtocolStopAll();
    return -1;
  }
  return 0;
}

void ProtocolStopAll() {
  ProtocolThreadStop(&g_host_protocols[0]);
  if (g_pieces >= 0) BufferDelete(&g_pieces);
  if (g_record >= 0) BufferDelete(&g_record);
  g_pieces = g_record = -1;
}
