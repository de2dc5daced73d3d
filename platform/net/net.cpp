/*
 * Thin wrappers over POSIX IPv4 TCP sockets. Listen and Connect build a sockaddr_in through
 * ParseAddress and create a close-on-exec stream socket. Accept, Send, Recv and PollReadable retry
 * calls interrupted by EINTR, so callers see only real results or errors, and SendAll repeats Send
 * until every byte is out. A failure returns -1 with errno kept from the call that failed, even
 * when a close ran after it.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zx::net {

namespace {

// A null or empty address means INADDR_ANY; any other text must be a dotted-quad IPv4 address, and
// whatever inet_pton rejects returns false.
bool ParseAddress(const char* address, in_addr& out) {
  if (address == nullptr || address[0] == '\0') {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, address, &out) == 1;
}

}  // namespace

int Listen(const char* address, uint16_t port, int backlog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseAddress(address, sa.sin_addr)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, so the error from setsockopt, bind or listen is saved and
    // restored for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

std::string PeerText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // ECONNABORTED means a client went away before it was accepted, so the loop accepts again
    // instead of failing.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -1;
  }
}

int Connect(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseAddress(address, sa.sin_addr)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

ssize_t Send(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = Send(fd, p + done, size - done);
    // A send of zero bytes also counts as failure, so the loop cannot spin without progress; the
    // bytes already sent are not reported.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

ssize_t Recv(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int SetNoDelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int PollReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // With a single fd, any positive poll result means it is readable, has an error or was hung
    // up.
    return r > 0 ? 1 : 0;
  }
}

void ShutdownBoth(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zx::net
