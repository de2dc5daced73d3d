/*
 * Maps local pipe names such as \\.\pipe\NAME onto Unix-domain SOCK_SEQPACKET sockets in run/pipe
 * under the state root, and provides server and client calls over them. A server calls Create,
 * which takes an exclusive non-blocking flock on a lock file beside the socket before it replaces
 * any old socket file. The server then loops on Accept, and Remove undoes Create. A client calls
 * Connect, and both sides then exchange whole messages with Send and Receive. Accept and Receive
 * both wait through WaitReadable, so a second descriptor can cut a wait short.
 */
#include "platform/pipe/pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/root/root.h"

namespace zx::pipe {

namespace {

// Both '\\' and '/' count as separators, so either spelling of a pipe name is accepted.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Fills a sockaddr_un with the path; false (ENAMETOOLONG) when it does not fit.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un& sa) {
  std::string s = path.string();
  // sun_path also needs room for the terminating NUL, hence >=: Linux's 108-byte field takes at
  // most 107 characters.
  if (s.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Zeroing first leaves no stray bytes after the path, and copying size()+1 bytes brings the NUL
  // along.
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits for fd to be readable or wake_fd to be readable: 1 fd, 0 time-out, -2 woken, -1 error.
int WaitReadable(int fd, int wake_fd, int timeout_ms) {
  // The wake slot is always filled in, but an n of 1 keeps poll from looking at it when wake_fd is
  // -1.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(p, n, timeout_ms);
    // An interrupted poll starts again with the same timeout_ms.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // The wake descriptor wins when both are ready, so a wake with data pending still reports -2.
    // Any revents on it counts, not only POLLIN.
    if (n == 2 && p[1].revents != 0) return -2;
    return 1;
  }
}

// Reads the connecting process's credentials from the socket. A failing getsockopt refuses the
// peer, and otherwise uid 0, this process's effective uid or its effective gid is accepted.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == ::getegid();
}

}  // namespace

std::filesystem::path SocketPath(const char* pipe_name) {
  if (pipe_name == nullptr) return {};
  std::string s = pipe_name;
  // \\.\pipe\NAME
  if (s.size() < 10 || !IsSeparator(s[0]) || !IsSeparator(s[1]) || s[2] != '.' || !IsSeparator(s[3]))
    return {};
  // Index 8 must be a separator, so NAME starts at index 9. The minimum length of 10 guarantees at
  // least one character there, e.g. \\.\pipe\x gives NAME "x".
  if (strncasecmp(s.c_str() + 4, "pipe", 4) != 0 || !IsSeparator(s[8])) return {};
  std::string name = s.substr(9);
  if (name.empty() || name == "." || name == "..") return {};
  // Separators are refused, so NAME is always a single entry directly in run/pipe.
  for (char c : name) {
    if (IsSeparator(c) || c == '\0') return {};
  }
  return zx::StateRoot() / "run" / "pipe" / name;
}

// out is reset first, so every failure leaves both descriptors at -1 and Remove on it does
// nothing.
int Create(const char* pipe_name, Listener& out) {
  out = Listener{};
  std::filesystem::path path = SocketPath(pipe_name);
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un sa;
  if (!MakeAddress(path, sa)) return -1;
  std::filesystem::path folder = path.parent_path();
  zx::MakeFolders(folder);
  ::chmod(folder.c_str(), 0750);

  // The lock is taken on a regular file only, opened without waiting.
  std::string lock_path = (folder / ("." + path.filename().string() + ".lock")).string();
  // O_NOFOLLOW refuses a symbolic link at the lock name, and O_NONBLOCK keeps open from hanging on
  // a FIFO. The fstat below then rejects anything that is not a regular file, with ENXIO.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_fd < 0) return -1;
  struct stat lock_st {};
  if (::fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    ::close(lock_fd);
    errno = ENXIO;
    return -1;
  }
  // LOCK_NB makes a second server fail at once with EADDRINUSE. The lock lasts while lock_fd is
  // open, so it also ends when the holding process dies.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    errno = EADDRINUSE;
    return -1;
  }
  ::unlink(path.c_str());  // a stale socket of a server that is gone
  // The socket path is unlinked only after the lock is won, so a live server's socket is never
  // removed here. bind needs the path free.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Any failing step undoes everything: the socket is closed, the path unlinked and the lock
  // released. The first errno is restored because close and unlink may change it. Backlog 0 leaves
  // room for one unaccepted client.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 0) != 0) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::close(lock_fd);
    errno = saved;
    return -1;
  }
  out.fd = fd;
  out.lock_fd = lock_fd;
  return 0;
}

void Remove(Listener& listener, const char* pipe_name) {
  // Only a listener that owns a socket unlinks the path, so Remove after a failed Create never
  // deletes the socket of the server that holds the name.
  if (listener.fd >= 0) {
    std::filesystem::path path = SocketPath(pipe_name);
    if (!path.empty()) ::unlink(path.c_str());
    ::close(listener.fd);
  }
  if (listener.lock_fd >= 0) ::close(listener.lock_fd);  // releases the lock
  listener = Listener{};
}

int Accept(int listen_fd, int wake_fd) {
  for (;;) {
    int w = WaitReadable(listen_fd, wake_fd, -1);
    if (w == -2) {
      errno = ECANCELED;
      return -1;
    }
    if (w < 0) return -1;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR, ECONNABORTED and EAGAIN (the client went away between poll and accept) go back to
      // waiting. Other errors end the call.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return -1;
    }
    // A refused peer's connection is closed and EACCES is returned at once; whether to accept
    // again is the caller's choice.
    if (!PeerAllowed(fd)) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    return fd;
  }
}

int Connect(const char* pipe_name, ConnectError& error) {
  // error starts as Failed, so an early return that sets nothing, such as a path too long for
  // sockaddr_un, reports Failed.
  error = ConnectError::Failed;
  std::filesystem::path path = SocketPath(pipe_name);
  sockaddr_un sa;
  if (path.empty()) {
    error = ConnectError::Missing;
    errno = ENOENT;
    return -1;
  }
  if (!MakeAddress(path, sa)) return -1;
  // SOCK_NONBLOCK makes connect to a full backlog fail at once with EAGAIN instead of waiting for
  // a free place.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int saved = errno;
    ::close(fd);
    if (saved == EAGAIN) {
      error = ConnectError::Busy;
    } else if (saved == ENOENT || saved == ECONNREFUSED || saved == ENOTDIR) {
      error = ConnectError::Missing;
    }
    errno = saved;
    return -1;
  }
  // Once connected, non-blocking mode is switched off, so later sends block normally.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  error = ConnectError::None;
  return fd;
}

ssize_t Send(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns writing to a closed peer into EPIPE instead of SIGPIPE.
    ssize_t r = ::send(fd, data, size, MSG_NOSIGNAL | MSG_EOR);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t Receive(int fd, void* data, size_t size, int timeout_ms, int wake_fd) {
  int w = WaitReadable(fd, wake_fd, timeout_ms);
  if (w == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (w == -2) {
    errno = ECANCELED;
    return -1;
  }
  if (w < 0) return -1;
  for (;;) {
    msghdr msg{};
    iovec iov{data, size};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // poll already reported the socket readable, so MSG_DONTWAIT only keeps recvmsg from blocking
    // if the data is gone again.
    ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    // On SOCK_SEQPACKET a message longer than size is cut and its rest dropped, and MSG_TRUNC
    // reports it. Here that becomes EMSGSIZE, e.g. a 200-byte message into a 160-byte buffer.
    if (r >= 0 && (msg.msg_flags & MSG_TRUNC) != 0) {
      errno = EMSGSIZE;
      return -1;
    }
    return r;
  }
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zx::pipe
