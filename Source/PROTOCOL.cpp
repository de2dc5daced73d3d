#include "Source/PROTOCOL.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/net/net.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool NameIsInterface(const char* name) {
  return name != nullptr && name[0] == 'n' && std::isdigit(static_cast<unsigned char>(name[1])) &&
         name[2] == '\0';
}

// Takes the client socket for one send/recv; -1 when there is none.
int EnterClient(ProtocolRecord* r) {
  std::lock_guard<std::mutex> g(r->in.lock);
  if (r->client_socket < 0) return -1;
  ++r->in.client_users;
  return r->client_socket;
}

void LeaveClient(ProtocolRecord* r) {
  std::lock_guard<std::mutex> g(r->in.lock);
  --r->in.client_users;
  r->in.idle.notify_all();
}

void CloseListen(ProtocolRecord* r) {
  int fd;
  {
    std::unique_lock<std::mutex> g(r->in.lock);
    fd = r->listen_socket;
    r->listen_socket = -1;
    zx::net::ShutdownBoth(fd);
    r->in.idle.wait(g, [r] { return r->in.listen_users == 0; });
  }
  zx::net::Close(fd);
}

// Waits for the client's next byte under the line limit: true when one can be read (or the
// socket has ended, which the read then tells), false when the limit ends the session. An
// idle client (no statement begun) past the limit keeps the interface until another client
// waits on the listening socket.
bool WaitUnderLineLimit(ProtocolRecord* r, int fd) {
  for (;;) {
    const int64_t left = r->in.line_deadline_ms - NowMs();
    if (r->in.statement_begun || left > 0) {
      if (left <= 0) return false;
      const int ready = zx::net::PollReadable(fd, static_cast<int>(left > 1000 ? 1000 : left));
      if (ready != 0) return true;
      continue;
    }
    int lfd;
    {
      std::lock_guard<std::mutex> g(r->in.lock);
      lfd = r->listen_socket;
      if (lfd < 0 || r->in.stop) return true;  // nobody can be waiting; the read tells the rest
      ++r->in.listen_users;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {lfd, POLLIN, 0}};
    const int ready = ::poll(p, 2, 1000);
    {
      std::lock_guard<std::mutex> g(r->in.lock);
      --r->in.listen_users;
      r->in.idle.notify_all();
    }
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    if (p[0].revents != 0) return true;
    // The listening socket stirs: a client waits (or the interface is being stopped).
    if (p[1].revents != 0) return false;
  }
}

}  // namespace

void ProtocolSetPreparedListen(ProtocolRecord* record, int listen_fd) {
  std::lock_guard<std::mutex> g(record->in.lock);
  zx::net::Close(record->in.prepared_listen);
  record->in.prepared_listen = listen_fd;
}

void ProtocolMoveListen(ProtocolRecord* record, int listen_fd, uint16_t port) {
  CloseListen(record);
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    record->listen_socket = listen_fd;
    record->port = port;
    // The session ends: its next read fails once the statement is done.
    zx::net::ShutdownBoth(record->client_socket);
  }
}

int ProtocolListen(ProtocolRecord* record) {
  int prepared;
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    prepared = record->in.prepared_listen;
    record->in.prepared_listen = -1;
  }
  if (!NameIsInterface(record->name)) {
    zx::net::Close(prepared);
    return -1;
  }
  ProtocolDropClient(record);
  CloseListen(record);
  int fd = prepared >= 0 ? prepared : zx::net::Listen(record->bind_address, record->port, 5);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(record->in.lock);
  record->listen_socket = fd;
  record->in.has_mutex = true;
  return fd;
}

int ProtocolAccept(ProtocolRecord* record) {
  record->pushback_count = 0;
  ProtocolDropClient(record);
  // The previous session may have ended while holding the mutex.
  while (record->mutex.OwnedByCaller()) record->mutex.Release();
  int lfd;
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    lfd = record->listen_socket;
    if (lfd < 0 || record->in.stop) return -1;
    ++record->in.listen_users;
  }
  int fd = zx::net::Accept(lfd);
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    --record->in.listen_users;
    record->in.idle.notify_all();
  }
  if (fd < 0) return -1;
  // The client joins between two writes under the mutex: a block being written goes on to
  // the client that had it, so a new client never starts with the tail of a block whose
  // header it never saw (a repeater would file those lines under the wrong block).
  const bool joined_between_blocks = ProtocolLock(record) == 0;
  struct Unlock {
    ProtocolRecord* record;
    bool locked;
    ~Unlock() {
      if (locked) ProtocolUnlock(record);
    }
  } unlock{record, joined_between_blocks};
  std::lock_guard<std::mutex> g(record->in.lock);
  if (record->in.stop || record->listen_socket < 0) {
    zx::net::Close(fd);
    return -1;
  }
  if (record->output_backlog > 0) {
    // The kernel's buffer is the backlog: what the client does not take stays there, so the
    // memory a silent client holds is bounded.
    int bytes = record->output_backlog > (64u << 20) ? (64 << 20) : static_cast<int>(record->output_backlog);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  record->in.output_dropped = false;
  record->in.dropped_unsent = 0;
  record->in.line_timed_out = false;
  record->in.statement_begun = false;
  record->in.line_deadline_ms = NowMs() + record->line_limit_ms;
  record->client_socket = fd;
  return fd;
}

void ProtocolDropClient(ProtocolRecord* record) {
  int fd;
  {
    std::unique_lock<std::mutex> g(record->in.lock);
    fd = record->client_socket;
    record->client_socket = -1;
    if (fd < 0) return;
    zx::net::ShutdownBoth(fd);
    record->in.idle.wait(g, [record] { return record->in.client_users == 0; });
  }
  zx::net::Close(fd);
}

void ProtocolClose(ProtocolRecord* record) {
  CloseListen(record);
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    record->in.has_mutex = false;
  }
  ProtocolDropClient(record);
}

int ProtocolGetc(ProtocolRecord* record) {
  if (record->pushback_count > 0) return record->pushback[--record->pushback_count];
  int fd = EnterClient(record);
  if (fd < 0) return -1;
  const int limit = record->line_limit_ms;
  if (limit > 0 && !WaitUnderLineLimit(record, fd)) {
    std::lock_guard<std::mutex> g(record->in.lock);
    record->in.line_timed_out = true;
    --record->in.client_users;
    record->in.idle.notify_all();
    return -1;
  }
  unsigned char c = 0;
  ssize_t n = zx::net::Recv(fd, &c, 1);
  LeaveClient(record);
  if (n == 1 && limit > 0) {
    // The statement's time runs from its first byte to its line end; a peer's keep-alive
    // NUL or an empty line begins none.
    if (c == '\n') {
      record->in.statement_begun = false;
      record->in.line_deadline_ms = NowMs() + limit;
    } else if (c != '\0' && c != '\r' && !record->in.statement_begun) {
      record->in.statement_begun = true;
      record->in.line_deadline_ms = NowMs() + limit;
    }
  }
  return n == 1 ? c : -1;
}

bool ProtocolTakeLineTimeout(ProtocolRecord* record) {
  std::lock_guard<std::mutex> g(record->in.lock);
  bool was = record->in.line_timed_out;
  record->in.line_timed_out = false;
  return was;
}

int ProtocolUngetc(int c, ProtocolRecord* record) {
  if (record->pushback_count >= kProtocolPushBackSize - 1) return -1;
  record->pushback[record->pushback_count++] = static_cast<unsigned char>(c);
  return c;
}

char* ProtocolReadLine(char* buffer, size_t size, ProtocolRecord* record) {
  if (size == 0) return nullptr;
  size_t n = 0;
  while (n + 1 < size) {
    int c = ProtocolGetc(record);
    if (c < 0 || c == '\n' || c == '\0') break;
    if (c == '\r') continue;
    buffer[n++] = static_cast<char>(c);
  }
  // size 1 still reads one character before returning the empty text.
  if (size == 1) (void)ProtocolGetc(record);
  buffer[n] = '\0';
  return buffer;
}

int ProtocolWrite(ProtocolRecord* record, const void* data, size_t size) {
  int fd = EnterClient(record);
  if (fd < 0) return -1;
  ssize_t n;
  if (record->output_backlog == 0) {
    n = zx::net::Send(fd, data, size);
  } else {
    // Never wait for a client: the writer may be the measurement itself.
    do {
      n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    bool full = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n >= 0 && static_cast<size_t>(n) < size);
    if (full) {
      int unsent = 0;
      if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
      std::lock_guard<std::mutex> g(record->in.lock);
      if (record->client_socket == fd && !record->in.output_dropped) {
        record->in.output_dropped = true;
        record->in.dropped_unsent = static_cast<size_t>(unsent > 0 ? unsent : 0) + size - (n > 0 ? n : 0);
        zx::net::ShutdownBoth(fd);  // its serving thread sees the end and takes the next client
      }
      n = -1;
    }
  }
  LeaveClient(record);
  return static_cast<int>(n);
}

bool ProtocolTakeOutputDrop(ProtocolRecord* record, size_t* unsent) {
  std::lock_guard<std::mutex> g(record->in.lock);
  if (!record->in.output_dropped) return false;
  record->in.output_dropped = false;
  if (unsent != nullptr) *unsent = record->in.dropped_unsent;
  return true;
}

int ProtocolPrintf(ProtocolRecord* record, const char* format, ...) {
  char text[513];
  va_list ap;
  va_start(ap, format);
  int len = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (len < 0) return -1;
  int limit = record->print_limit;
  if (limit < 0) limit = 0;
  if (limit > 512) limit = 512;
  if (len > limit) len = limit;
  return ProtocolWrite(record, text, static_cast<size_t>(len));
}

int ProtocolPutc(int c, ProtocolRecord* record) {
  unsigned char b = static_cast<unsigned char>(c);
  return ProtocolWrite(record, &b, 1) == 1 ? b : -1;
}

int ProtocolLock(ProtocolRecord* record) {
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    if (!record->in.has_mutex) return -1;
  }
  return record->mutex.Wait();
}

int ProtocolUnlock(ProtocolRecord* record) {
  bool has;
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    has = record->in.has_mutex;
  }
  // A lock taken before the record was closed is still given back.
  bool released = record->mutex.Release();
  return has ? (released ? 1 : 0) : 0;
}

int ProtocolThreadStart(ProtocolRecord* record, ProtocolThreadBody body) {
  ProtocolThreadStop(record);
  record->in.stop = false;
  record->in.listen_state = 0;
  record->in.alive = true;
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    record->in.launched = false;
  }
  try {
    std::thread thread([record, body] {
      {
        // Begins once the starter has stored the thread, so that what the body reads of the
        // record (and of `thread`) was written before.
        std::unique_lock<std::mutex> g(record->in.lock);
        record->in.listened.wait(g, [record] { return record->in.launched; });
        record->in.serving_id = std::this_thread::get_id();
      }
      body(record);
      std::lock_guard<std::mutex> g(record->in.lock);
      record->in.alive = false;
      record->in.serving_id = std::thread::id();
      record->in.listened.notify_all();
    });
    record->in.thread = std::move(thread);
  } catch (const std::system_error&) {
    record->in.alive = false;
    return -1;
  }
  std::lock_guard<std::mutex> g(record->in.lock);
  record->in.launched = true;
  record->in.listened.notify_all();
  return 0;
}

void ProtocolReportListen(ProtocolRecord* record, int state) {
  std::lock_guard<std::mutex> g(record->in.lock);
  record->in.listen_state = state;
  record->in.listened.notify_all();
}

int ProtocolThreadAwaitListen(ProtocolRecord* record, int timeout_ms) {
  std::unique_lock<std::mutex> g(record->in.lock);
  record->in.listened.wait_for(g, std::chrono::milliseconds(timeout_ms), [record] {
    return record->in.listen_state != 0 || !record->in.alive;
  });
  if (record->in.listen_state == 1 && record->in.alive) return 1;
  return record->in.listen_state != 0 || !record->in.alive ? -1 : 0;
}

bool ProtocolThreadWaitListening(ProtocolRecord* record, int timeout_ms) {
  return ProtocolThreadAwaitListen(record, timeout_ms) == 1;
}

void ProtocolThreadStop(ProtocolRecord* record) {
  {
    std::lock_guard<std::mutex> g(record->in.lock);
    record->in.stop = true;
    zx::net::ShutdownBoth(record->listen_socket);
    zx::net::ShutdownBoth(record->client_socket);
  }
  if (record->in.thread.joinable()) {
    if (ProtocolIsServingThread(record)) {
      record->in.thread.detach();  // a thread stopping itself ends on its own
    } else {
      record->in.thread.join();
    }
  }
  record->in.alive = false;
  ProtocolClose(record);
}

ProtocolRecord::~ProtocolRecord() {
  ProtocolThreadStop(this);
  zx::net::Close(in.prepared_listen);
}

bool ProtocolThreadAlive(const ProtocolRecord* record) { return record->in.alive; }

bool ProtocolStopRequested(const ProtocolRecord* record) { return record->in.stop; }

bool ProtocolIsServingThread(ProtocolRecord* record) {
  std::lock_guard<std::mutex> g(record->in.lock);
  return record->in.serving_id != std::thread::id() && record->in.serving_id == std::this_thread::get_id();
}
