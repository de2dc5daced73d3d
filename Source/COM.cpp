#include "Source/COM.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Source/BUFFER.h"
#include "Source/COMMON.h"
#include "Source/HOOKS.h"
#include "Source/REGISTRY.h"
#include "Source/UTILITY.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"


namespace {

// LinkState. The socket value changes only under g_socket_lock (reader thread, LinkClose);
// LinkWrite sends under it. The port fd is fixed from LinkOpen to LinkClose. The rest
// belongs to the thread that opens and closes the link, except the flags noted.
std::mutex g_socket_lock;
int g_socket = -1;
int g_port = -1;  // serial port fd
sockaddr_in g_server{};
std::thread g_reader;
volatile uint32_t g_ready = 0;  // set by the reader thread when it runs
int32_t g_buffer = -1;
bool g_init = false;
int g_wake = -1;                    // eventfd: wakes the reader for stop and suspend
std::atomic<bool> g_stop{false};    // the reader is to end
std::mutex g_suspend_lock;          // guards g_suspended
std::condition_variable g_resumed;
bool g_suspended = false;
std::atomic<bool> g_data_reader{false};  // the data repeater's form of the TCP reader
std::atomic<bool> g_link_up{false};      // see LinkIsUp
std::atomic<bool> g_link_was_up{false};  // see LinkWasUp

constexpr int kOpenWaitMs = 1000;
std::atomic<int> g_start_wait_ms{1000};          // see LinkSetTimes
std::atomic<int> g_silence_ms{kLinkSilenceMs};
constexpr int kSerialWriteTimeoutMs = 5000;  // the port's write time-out
// Pause before a new connection attempt: the first, and the most it grows to while
// connections keep failing (a peer that accepts and closes at once, one that refuses).
constexpr int kReconnectFirstMs = 100;
constexpr int kReconnectMaxMs = 5000;

const char* const kModule = "COM";

void Event(uint16_t type, MessageCode code, const char* text) {
  ServiceReportEvent(type, kModule, 0, code, text);
}

void Signal() {
  uint64_t one = 1;
  if (g_wake >= 0) (void)!::write(g_wake, &one, sizeof one);
}

void Drain() {
  uint64_t v;
  if (g_wake >= 0) (void)!::read(g_wake, &v, sizeof v);
}

// Sleeps ms unless the reader is to end; false when it is.
bool Nap(int ms) {
  pollfd p{g_wake, POLLIN, 0};
  ::poll(&p, 1, ms);
  return !g_stop;
}

// Holds the reader while the link is suspended; false when it is to end.
bool PassSuspend() {
  std::unique_lock<std::mutex> hold(g_suspend_lock);
  g_resumed.wait(hold, [] { return !g_suspended || g_stop; });
  if (!g_stop) Drain();
  return !g_stop;
}

void SetSocket(int fd) {
  std::lock_guard<std::mutex> hold(g_socket_lock);
  if (g_socket >= 0 && g_socket != fd) zx::net::Close(g_socket);
  g_socket = fd;
}

int NewSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounds a send to a peer that stops reading, as the blocking hook would.
  const int silence = g_silence_ms;
  timeval tv{silence / 1000, static_cast<suseconds_t>(silence % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Connects fd within the silence limit unless stopped; true when connected.
bool Connect(int fd, const sockaddr_in& server) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {g_wake, POLLIN, 0}};
    if (::poll(p, 2, g_silence_ms) > 0 && (p[0].revents & POLLOUT) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return ok;
}

bool SendAck(int fd) { return zx::net::Send(fd, &LinkAck, 1) == 1; }

void LinkTcpReader(std::string address) {
  char text[kLinkAddressSize];
  std::snprintf(text, sizeof text, "%s", address.c_str());
  // The program's key, for the "Port" value written below.
  std::string base_key;
  if (const char* key = RegistryGetBaseKey()) base_key = key;
  if (!base_key.empty()) RegistrySetThreadBaseKey(base_key.c_str());
  sockaddr_in server = g_server;
  __atomic_store_n(&g_ready, 1u, __ATOMIC_RELEASE);
  if (!Nap(g_start_wait_ms)) return;
  // A stretch of failures begins when a connection is lost: it is told once then, and once
  // more when a connection works again (it brings data, or it answers a probe after
  // silence); the connections in between, however short, are not told, and the pause
  // between attempts grows meanwhile. So a peer that accepts and closes at once costs two
  // events, not two per attempt.
  bool lost = false;
  bool stretch = false;
  bool port_stored = false;
  int pause_ms = kReconnectFirstMs;
  auto works = [&] {
    if (!stretch) return;
    stretch = false;
    pause_ms = kReconnectFirstMs;
    g_link_up = true;
    g_link_was_up = true;
    Event(ServiceEventInformation, MessageLinkConnected, text);
  };
  for (;;) {
    // Connect loop.
    int fd;
    {
      std::lock_guard<std::mutex> hold(g_socket_lock);
      fd = g_socket;
    }
    while (fd < 0 || !Connect(fd, server)) {
      SetSocket(-1);
      if (!PassSuspend()) return;
      if (lost) {
        if (!stretch) Event(ServiceEventWarning, MessageLinkLost, text);
        stretch = true;
        lost = false;
      }
      if (!Nap(pause_ms)) return;
      if (stretch) pause_ms = pause_ms >= kReconnectMaxMs / 2 ? kReconnectMaxMs : pause_ms * 2;
      fd = NewSocket();
      SetSocket(fd);
      if (fd < 0) {
        ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
        continue;
      }
      if (std::strncmp(text, "127.0.0.1:", 10) == 0 && service_hooks.readProtocolPort != nullptr) {
        const std::string before = text;
        int port = service_hooks.readProtocolPort(text, -1);
        if (!base_key.empty()) RegistrySetThreadBaseKey(base_key.c_str());
        std::snprintf(text, sizeof text, "127.0.0.1:%d", port);
        // Stored when it changed: a store write for every attempt would wear the disk.
        if (!port_stored || before != text) {
          RegistryWriteString("Port", text, REGISTRY_SZ);
          port_stored = true;
        }
        server.sin_port = htons(static_cast<uint16_t>(port));
      }
    }
    lost = false;
    if (!stretch) {
      g_link_up = true;
      g_link_was_up = true;
      Event(ServiceEventInformation, MessageLinkConnected, text);
    }
    zx::net::SetNoDelay(fd);

    // Receive loop.
    for (;;) {
      if (!PassSuspend()) return;
      pollfd p[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
      int r = ::poll(p, 2, g_silence_ms);
      if (g_stop) return;
      if (r > 0 && p[0].revents == 0) continue;  // woken for a suspension
      ssize_t n = -1;
      unsigned char chunk[kLinkChunk];
      if (r > 0) n = zx::net::Recv(fd, chunk, sizeof chunk);
      if (n > 0) {
        works();
        const bool data_reader = g_data_reader.load();
        if (!data_reader) SendAck(fd);
        if (data_reader && n >= 2 && chunk[n - 2] == '\r' && chunk[n - 1] == '\0') chunk[n - 1] = '\n';
        uint32_t kept = 0;
        for (ssize_t i = 0; i < n; ++i) {
          if (chunk[i] >= 0x0A) chunk[kept++] = chunk[i];
        }
        if (kept > 0) {
          BufferAppend(g_buffer, chunk, kept);
          if (service_hooks.processReceived != nullptr) service_hooks.processReceived(g_buffer);
        }
        if (data_reader) SendAck(fd);
        continue;
      }
      // Silence (or a failed receive): a probe tells whether the peer is still there. A
      // closed peer can send nothing more: that connection is over.
      if (n != 0 && SendAck(fd)) {
        works();
        continue;
      }
      lost = true;
      g_link_up = false;
      break;
    }
    SetSocket(-1);
  }
}

void LinkSerialReader(std::string port_text) {
  zx::serial::Purge(g_port);
  __atomic_store_n(&g_ready, 1u, __ATOMIC_RELEASE);
  if (!Nap(g_start_wait_ms)) return;
  g_link_up = true;
  g_link_was_up = true;
  Event(ServiceEventInformation, MessageLinkSerialOpen, port_text.c_str());
  for (;;) {
    if (!PassSuspend()) return;
    int w = zx::serial::WaitInput(g_port, g_wake, -1);
    if (g_stop) return;
    if (w == 1) {
      unsigned char chunk[kLinkChunk];
      bool any = false;
      for (uint32_t n; (n = LinkReadSerial(chunk, sizeof chunk)) > 0;) {
        BufferAppend(g_buffer, chunk, n);
        any = true;
      }
      if (any && service_hooks.processReceived != nullptr) service_hooks.processReceived(g_buffer);
    }
    if (w == -2) continue;  // woken for a suspension
    if (!Nap(100)) return;
  }
}

}  // namespace

bool LinkTcpAddress(const char* text, uint32_t* ip, uint16_t* port) {
  if (text == nullptr) return false;
  char copy[kLinkAddressMax + 1];
  std::snprintf(copy, sizeof copy, "%s", text);
  char* colon = std::strchr(copy, ':');
  const char* port_text = "";
  if (colon != nullptr) {
    *colon = '\0';
    port_text = colon + 1;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, copy, &a) != 1) return false;
  uint32_t value = 23;
  if (*port_text != '\0') {
    size_t n = std::strlen(port_text);
    if (n > 5 || std::strspn(port_text, "0123456789") != n) return false;
    value = static_cast<uint32_t>(std::atoi(port_text));
    if (value > 0xFFFF) return false;
  }
  if (ip != nullptr) *ip = ntohl(a.s_addr);
  if (port != nullptr) *port = static_cast<uint16_t>(value);
  return true;
}

int LinkInit(void) {
  if (g_init) return 0;
  if (BufferInit() != 0 || BufferCreate(&g_buffer) != 0) {
    ReportError(__FILE__, __LINE__, MessageBufferNotCreated);
    return 1;
  }
  g_init = true;
  return 0;
}

void LinkExit(void) {
  LinkClose();
  g_init = false;
  if (g_buffer >= 0) {
    BufferClear(g_buffer);
    if (BufferDelete(&g_buffer) != 0) ReportError(__FILE__, __LINE__, MessageBufferNotReleased);
    g_buffer = -1;
  }
}

int LinkOpen(const char* address, uint32_t baud) {
  if (address == nullptr) return 1;
  LinkClose();  // one link per process
  char text[kLinkAddressMax + 1];
  std::snprintf(text, sizeof text, "%s", address);
  g_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
    return 1;
  }
  g_stop = false;
  {
    std::lock_guard<std::mutex> hold(g_suspend_lock);
    g_suspended = false;
  }
  __atomic_store_n(&g_ready, 0u, __ATOMIC_RELEASE);

  uint32_t ip = 0;
  uint16_t port = 0;
  bool tcp = LinkTcpAddress(text, &ip, &port);
  if (tcp) {
    int fd = NewSocket();
    if (fd < 0) {
      ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
      LinkClose();
      return 1;
    }
    SetSocket(fd);
    g_server = sockaddr_in{};
    g_server.sin_family = AF_INET;
    g_server.sin_addr.s_addr = htonl(ip);
    g_server.sin_port = htons(port);
  } else {
    g_port = zx::serial::Open(text);
    if (g_port < 0) {
      ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
      LinkClose();
      return 1;
    }
    zx::serial::Settings settings;
    settings.baud = baud;
    if (zx::serial::Configure(g_port, settings) != 0) {
      ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));
      LinkClose();
      return 1;
    }
  }
  try {
    g_reader = tcp ? std::thread(LinkTcpReader, std::string(text))
                   : std::thread(LinkSerialReader, std::string(text));
  } catch (const std::system_error& e) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(e.code().value()));
    LinkClose();
    return 1;
  }
  UtilWaitFlag(&g_ready, kOpenWaitMs);
  if (!tcp && zx::serial::SetModemLines(g_port, true, true) != 0) {
    ReportError(__FILE__, __LINE__, static_cast<uint32_t>(errno));  // not fatal
  }
  return 0;
}

void LinkClose(void) {
  g_stop = true;
  {
    std::lock_guard<std::mutex> hold(g_suspend_lock);
    g_suspended = false;
  }
  g_resumed.notify_all();
  Signal();
  if (g_reader.joinable()) {
    if (g_reader.get_id() == std::this_thread::get_id()) {
      g_reader.detach();  // closed from the receive hook: the reader ends on its own
    } else {
      g_reader.join();
    }
  }
  SetSocket(-1);
  g_link_up = false;
  if (g_port >= 0) {
    zx::serial::Close(g_port);
    g_port = -1;
  }
  if (g_wake >= 0) {
    ::close(g_wake);
    g_wake = -1;
  }
  __atomic_store_n(&g_ready, 0u, __ATOMIC_RELEASE);
}

int LinkWrite(const void* data, uint32_t length) {
  if (data == nullptr && length > 0) return 1;
  {
    std::lock_guard<std::mutex> hold(g_socket_lock);
    if (g_socket >= 0) {
      ssize_t sent = zx::net::Send(g_socket, data, length);
      return sent >= static_cast<ssize_t>(length) ? 0 : 1;
    }
  }
  if (g_port >= 0) {
    return zx::serial::Write(g_port, data, length, kSerialWriteTimeoutMs) ==
                   static_cast<ssize_t>(length)
               ? 0
               : 1;
  }
  return 1;
}

int LinkSend(int socket, const void* data, uint32_t length) {
  if (socket < 0) return 1;
  return zx::net::Send(socket, data, length) == static_cast<ssize_t>(length) ? 0 : 1;
}

uint32_t LinkReadSerial(void* buffer, uint32_t maximum) {
  if (g_port < 0 || buffer == nullptr) return 0;
  int waiting = zx::serial::Available(g_port);
  if (waiting <= 0) return 0;
  uint32_t want = static_cast<uint32_t>(waiting) < maximum ? static_cast<uint32_t>(waiting) : maximum;
  ssize_t n = zx::serial::Read(g_port, buffer, want);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void LinkSetTimes(int start_wait_ms, int silence_ms) {
  if (start_wait_ms > 0) g_start_wait_ms = start_wait_ms;
  if (silence_ms > 0) g_silence_ms = silence_ms;
}

void LinkSuspend(void) {
  {
    std::lock_guard<std::mutex> hold(g_suspend_lock);
    g_suspended = true;
  }
  Signal();
}

void LinkResume(void) {
  {
    std::lock_guard<std::mutex> hold(g_suspend_lock);
    g_suspended = false;
  }
  g_resumed.notify_all();
}

int32_t LinkBufferId(void) { return g_buffer; }

void LinkUseDataReader(bool on) { g_data_reader = on; }

bool LinkIsUp(void) { return g_link_up.load(); }

bool LinkWasUp(void) { return g_link_was_up.load(); }
