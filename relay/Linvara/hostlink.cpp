// The host link n3: hosts send HostLines (one line per TCP chunk), each acknowledged with
// HostAck and answered with the reply's HostLine. The record's thread serves one host; while
// it does, a few more hosts are served beside it, each on a thread of its own, so a second
// operator learns at once who holds the session (and may ask the holder to stop) instead of
// waiting unanswered behind the first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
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
#include "platform/process/process.h"
#include "relay/Linvara/linvara.h"

namespace {

const ProtocolKind kHostKind = {"stdprtcl", 0};

constexpr uint8_t kHostAck = 0x06;
constexpr size_t kChunk = 2048;

// Hosts served beside the record's own at most; more wait in the listen backlog.
constexpr size_t kMostVisitors = 3;

// The collecting buffer of a request's pieces and the decoded record of one chunk: each
// serving thread has its own (tests calling in use the test thread's).
thread_local int32_t g_pieces = -1;
thread_local int32_t g_record = -1;
// Set when this thread's connection went past what it may gather without the session: the
// connection is given up.
thread_local bool g_give_up = false;
// Why the last listen on n3 failed (errno), for the event that names it; -1 when the thread
// never ran within the start's wait.
std::atomic<int> g_listen_error{0};
// Connections accepted so far: each one's number ties a session to it.
std::atomic<uint64_t> g_connections{0};
// Host requests are dispatched one at a time, whichever thread serves the host: a login is
// checked and granted as one step.
std::mutex g_dispatch_lock;

// A host served beside the record's own: its socket, its thread, and whether it has ended.
// The list belongs to the record's thread (which starts, reaps and at its end joins them);
// `fd` is closed by that thread only after the visitor's thread has been joined.
struct Visitor {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};
std::list<Visitor> g_visitors;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool EnsureBuffers() {
  if (g_pieces < 0 && BufferCreate(&g_pieces) != 0) return false;
  if (g_record < 0 && BufferCreate(&g_record) != 0) return false;
  return true;
}

void DropBuffers() {
  if (g_pieces >= 0) BufferDelete(&g_pieces);
  if (g_record >= 0) BufferDelete(&g_record);
  g_pieces = g_record = -1;
}

// Where a connection's acknowledgements and replies go: the record (its client, with the
// record's output limit), or a visitor's own socket. Neither ever waits for the host.
struct HostOutput {
  ProtocolRecord* record = nullptr;
  int fd = -1;
  bool failed = false;  // a visitor left its replies unread
  size_t unsent = 0;    // what it left unsent then: the socket's queue and the reply cut off

  bool Send(const void* data, size_t size) {
    if (record != nullptr) return ProtocolWrite(record, data, size) >= 0;
    if (failed) return false;
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(size)) {
      failed = true;
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
      unsent = static_cast<size_t>(queued > 0 ? queued : 0) + size - static_cast<size_t>(n > 0 ? n : 0);
    }
    return !failed;
  }
  bool Ack() {
    const uint8_t ack = kHostAck;
    if (record != nullptr) return ProtocolPutc(kHostAck, record) >= 0;
    return Send(&ack, 1);
  }
};

// One record from the client, decoded and answered. False when it is not a record.
bool HandleRecord(HostOutput& out, const char* line, size_t size) {
  PipeRecord decoded;
  if (PipeDecodeLine(line, size, &decoded) != sizeof decoded) return false;
  BufferClear(g_record);
  if (BufferAppend(g_record, &decoded, sizeof decoded) != 0) return false;
  PipeRecord reply;
  HandleHostRecord(g_record, sizeof decoded, &reply);
  BufferClear(g_record);
  char text[kHostLineSize];
  if (PipeEncodeLine(&reply, text, sizeof text) == kHostLineSize) {
    out.Send(text, kHostLineSize);
  }
  return true;
}

// One chunk from the client: control bytes 0x01..0x09 removed, the chunk acknowledged, and
// each record in it decoded and answered. NUL bytes stay: they belong to the line's fixed layout.
// A host that sends its next records before reading the answers has them arrive in one
// chunk, whole lines of kHostLineSize bytes: each is answered (only the first was, and the
// others were lost), and a line cut off at the chunk's end waits in `partial` for its rest. A
// chunk shorter than a line, with nothing waiting, is one record as it stands (a host may
// send a line without its padding). A chunk of control bytes alone (the peer's own HostAck or
// probe) is not acknowledged: two peers that answer each other's acknowledgements would
// otherwise never fall silent.
// True when the chunk held a whole record.
bool HandleChunk(HostOutput& out, std::string& partial, uint8_t* chunk, size_t size) {
  size_t kept = 0;
  for (size_t i = 0; i < size; ++i) {
    if (chunk[i] < 0x01 || chunk[i] > 0x09) chunk[kept++] = chunk[i];
  }
  if (kept == 0) return false;
  out.Ack();
  const char* bytes = reinterpret_cast<const char*>(chunk);
  if (partial.empty() && kept < static_cast<size_t>(kHostLineSize)) return HandleRecord(out, bytes, kept);
  partial.append(bytes, kept);
  const size_t line = static_cast<size_t>(kHostLineSize);
  size_t at = 0;
  bool any = false, all = true;
  for (; partial.size() - at >= line; at += line) {
    if (HandleRecord(out, partial.data() + at, line)) any = true;
    else all = false;
  }
  // After a line that was none the rest is no line's start either: it goes, and the next
  // chunk starts afresh.
  if (all) partial.erase(0, at);
  else partial.clear();
  return any;
}

// The receive timeout of a host's socket: the idle limit, woken at least every 5 s to check it.
std::chrono::milliseconds IdleWake(std::chrono::seconds limit) {
  return std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(5000));
}

void SetReceiveTimeout(int fd, std::chrono::milliseconds wake) {
  timeval tv{static_cast<time_t>(wake.count() / 1000), static_cast<suseconds_t>(wake.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One host's receive loop after each receive (n bytes in chunk, 0 when the host has gone,
// below 0 when nothing came within the wake time): the chunk is handled, and the host is
// given up when it has gone, left its replies unread, sent no whole record within the idle
// limit, or the record is stopped. A quiet host is probed with an acknowledgement.
struct HostReceiver {
  ProtocolRecord* record;
  HostOutput& out;
  std::chrono::seconds limit;
  std::chrono::steady_clock::time_point last_record = std::chrono::steady_clock::now();
  std::string partial = {};  // the start of a line whose rest has not come yet

  bool GoesOn(ssize_t n, uint8_t* chunk) {
    if (n > 0 && HandleChunk(out, partial, chunk, static_cast<size_t>(n))) last_record = std::chrono::steady_clock::now();
    if (g_give_up || out.failed || (n <= 0 && ProtocolStopRequested(record))) return false;
    if (std::chrono::steady_clock::now() - last_record >= limit) return false;
    if (n > 0) return true;
    // A closed peer can send nothing more: the host is given up.
    return n != 0 && out.Ack();
  }
};

// Serves a host beside the record's own until it leaves, idles past the limit, leaves its
// replies unread or the record is stopped (its socket is shut down then).
void ServeVisitor(ProtocolRecord* record, Visitor* visitor, uint64_t connection) {
  const int fd = visitor->fd;
  const std::string peer = zx::net::PeerText(fd);
  HostSessionSetConnection(connection);
  HostSessionSetPeer(peer);
  bool dropped = false;
  size_t unsent = 0;
  if (EnsureBuffers()) {
    HostLinkResetPieces();
    const auto limit = std::chrono::seconds(g_settings.host_idle_limit.load());
    SetReceiveTimeout(fd, IdleWake(limit));
    const int backlog = static_cast<int>(std::min<uint32_t>(g_settings.host_backlog.load(), 1u << 24));
    if (backlog > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &backlog, sizeof backlog);
    HostOutput out;
    out.fd = fd;
    HostReceiver receiver{record, out, limit};
    uint8_t chunk[kChunk];
    while (receiver.GoesOn(zx::net::Recv(fd, chunk, sizeof chunk), chunk)) {
    }
    dropped = out.failed;
    unsent = out.unsent;
  }
  HostSessionSetConnection(0);
  HostConnectionClosed(connection);
  // Told as the record's own host is: the operator learns which host was cut off and why.
  if (dropped) {
    LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostDropped, {record->name, peer, std::to_string(unsent)});
  }
  DropBuffers();
  visitor->done = true;
}

// Joins the visitors that have ended (all of them, after shutting their sockets, when
// `all`). Only the record's thread calls this.
void ReapVisitors(bool all) {
  for (auto it = g_visitors.begin(); it != g_visitors.end();) {
    if (all && !it->done) ::shutdown(it->fd, SHUT_RDWR);
    if (all || it->done) {
      if (it->thread.joinable()) it->thread.join();
      zx::net::Close(it->fd);
      it = g_visitors.erase(it);
    } else {
      ++it;
    }
  }
}

// A host waiting on the listening socket while the record's own is served: accepted and
// served beside it. Only the record's thread accepts.
void AcceptVisitor(ProtocolRecord* record) {
  // The host may have given up between the poll and here: the accept must not wait for the next.
  const int listen_fd = record->listen_socket;
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  ::fcntl(listen_fd, F_SETFL, flags);
  if (fd < 0) return;
  zx::net::SetNoDelay(fd);
  Visitor& v = g_visitors.emplace_back();
  v.fd = fd;
  try {
    v.thread = std::thread(ServeVisitor, record, &v, ++g_connections);
  } catch (const std::system_error&) {
    v.done = true;  // reaped (and closed) at once
  }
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
    DropBuffers();  // the one EnsureBuffers may have made before the other failed
    return;
  }
  ProtocolReportListen(record, 1);
  zx::process::LowerThisThread();  // best effort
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
          break;  // through the same clean-up as any other end (this thread's buffers)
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
    const std::string peer = zx::net::PeerText(fd);
    HostLinkResetPieces();
    // Its records alone may use the session it logs in.
    const uint64_t connection = ++g_connections;
    HostSessionSetConnection(connection);
    HostSessionSetPeer(peer);
    // A client that sends no whole record within the idle limit (silent, or trickling bytes)
    // is dropped, so it cannot hold n3; the wait wakes at least every 5 s to check.
    const auto limit = std::chrono::seconds(g_settings.host_idle_limit.load());
    const auto wake = IdleWake(limit);
    SetReceiveTimeout(fd, wake);
    HostOutput out;
    out.record = record;
    HostReceiver receiver{record, out, limit};
    uint8_t chunk[kChunk];
    for (;;) {
      ReapVisitors(false);
      // Hosts arriving meanwhile are served beside this one, up to a few at a time.
      pollfd fds[2] = {{fd, POLLIN, 0}, {record->listen_socket, POLLIN, 0}};
      const nfds_t watched = g_visitors.size() < kMostVisitors && record->listen_socket >= 0 ? 2 : 1;
      const int ready = ::poll(fds, watched, static_cast<int>(wake.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (watched == 2 && (fds[1].revents & POLLIN) != 0 && !ProtocolStopRequested(record)) {
        AcceptVisitor(record);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      // Only this thread closes the client socket (or the stopper after joining it).
      ssize_t n = -1;  // nothing within the wake time: as a receive that timed out
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        n = zx::net::Recv(fd, chunk, sizeof chunk);
      }
      if (!receiver.GoesOn(n, chunk)) break;
    }
    HostSessionSetConnection(0);
    HostConnectionClosed(connection);
    size_t unsent = 0;
    if (ProtocolTakeOutputDrop(record, &unsent)) {
      LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostDropped,
                   {record->name, peer, std::to_string(unsent)});
    }
  }
  ReapVisitors(true);
  ProtocolDropClient(record);
  DropBuffers();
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
               {"n3", std::to_string(record.port),
                error < 0    ? kProtocolThreadDidNotRun
                : error != 0 ? std::strerror(error)
                             : "listen failed"});
}

void HostLinkResetPieces() {
  if (g_pieces >= 0) BufferClear(g_pieces);
  g_give_up = false;
}

namespace {

// Requests past their limit: counted, told at most once a minute with the count.
std::mutex g_too_long_lock;
uint64_t g_too_long = 0;
std::chrono::steady_clock::time_point g_too_long_told{};

void TellTooLong(bool dropped) {
  uint64_t count;
  {
    std::lock_guard<std::mutex> hold(g_too_long_lock);
    count = ++g_too_long;
    const auto now = std::chrono::steady_clock::now();
    if (g_too_long_told != std::chrono::steady_clock::time_point{} && now - g_too_long_told < std::chrono::minutes(1)) {
      return;
    }
    g_too_long_told = now;
  }
  LinvaraEvent(ServiceEventWarning, kCategoryService, EventHostRequestTooLong,
               {"n3", std::to_string(dropped ? kHostRequestMaxUnknown : kHostRequestMax) + " bytes",
                dropped ? "connection without session dropped" : "request refused",
                std::to_string(count) + " so far"});
}

}  // namespace

void HandleHostRecord(int32_t buffer_id, uint32_t length, PipeRecord* reply) {
  PipeRecord request;
  PipeClearRecord(reply);
  if (length != sizeof request || BufferLength(buffer_id) < sizeof request || !EnsureBuffers()) return;
  std::memcpy(&request, BufferData(buffer_id), sizeof request);
  request.text[kPipeTextSize - 1] = '\0';
  // A host speaks for itself only: whatever sender it names, its records are host records,
  // so every one of them passes the session check.
  request.sender = AddrHost;
  // What a request gathers is bounded before anything else looks at it: a connection that
  // never logged in gets little, and nothing of it reaches the buffer's overflow (with its
  // dump file and error event).
  const uint32_t piece = static_cast<uint32_t>(std::strlen(request.text));
  const bool holds = HostConnectionHoldsSession();
  const uint32_t most = holds ? kHostRequestMax : kHostRequestMaxUnknown;
  if (BufferLength(g_pieces) + piece > most) {
    BufferClear(g_pieces);
    if (!holds) g_give_up = true;
    TellTooLong(!holds);
    reply->receiver = request.sender;
    reply->sender = request.receiver;
    reply->type = request.type;
    reply->session = request.session;
    reply->status = StatusRefused;
    std::snprintf(reply->text, sizeof reply->text, "%s", "Anfrage zu lang: verworfen.");
    return;
  }
  BufferAppend(g_pieces, request.text, piece);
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
  std::lock_guard<std::mutex> one_at_a_time(g_dispatch_lock);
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
  if (ProtocolThreadStart(record, HostLinkThread) != 0) {
    ProtocolStopAll();
    return -1;
  }
  const int listening = ProtocolThreadAwaitListen(record, kProtocolListenWaitMs);
  if (listening != 1) {
    if (listening == 0) g_listen_error = -1;
    ProtocolStopAll();
    return -1;
  }
  return 0;
}

void ProtocolStopAll() {
  ProtocolThreadStop(&g_host_protocols[0]);
  DropBuffers();
}
