/*
 * Maps COM names to devices, opens them non-blocking and exclusive, and sets raw termios, with
 * poll-based waiting and writing on top. A caller gets a descriptor from Open, then Configure and
 * SetModemLines set it up, and WaitInput, Read and Write move the data. Because the descriptor
 * stays non-blocking, Read turns "no data" into 0 and Write waits with poll between partial
 * writes.
 */
#include "platform/serial/serial.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/root/root.h"

namespace zx::serial {

namespace {

// Only the rates listed here map to a speed. Any other rate, such as 14400, gives B0, which
// Configure rejects with EINVAL.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

// Modem-line ioctls fail on pseudo-terminals; that is not an error of the port.
bool Unsupported(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

std::filesystem::path DevicePath(const char* name) {
  if (name == nullptr || strncasecmp(name, "COM", 3) != 0) return {};
  const char* digits = name + 3;
  size_t n = std::strlen(digits);
  // At most three digits and no leading zero are allowed, so "COM007" is refused and "COM256"
  // fails the range check below. For "com12", StateRoot/dev/COM12 is used if it exists, else
  // /dev/ttyS11.
  if (n == 0 || n > 3 || digits[0] == '0') return {};
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return {};
  }
  int number = std::atoi(digits);
  if (number < 1 || number > 255) return {};
  std::filesystem::path mapped = zx::StateRoot() / "dev" / ("COM" + std::to_string(number));
  std::error_code ec;
  if (std::filesystem::exists(mapped, ec)) return mapped;
  return "/dev/ttyS" + std::to_string(number - 1);
}

int Open(const char* name) {
  std::filesystem::path path = DevicePath(name);
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK makes Read and
  // Write return at once instead of blocking.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // A serial port is a device: a FIFO or a file planted under its name is none.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  // The lock is advisory and fails at once rather than waiting, so a second opener sees EBUSY.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  // Exclusive tty mode refuses later opens of the device. Pseudo-terminals that lack it are let
  // through.
  if (::ioctl(fd, TIOCEXCL) != 0 && !Unsupported(errno)) {
    // errno is saved because close could change it before returning.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int Configure(int fd, const Settings& s) {
  speed_t speed = SpeedOf(s.baud);
  if (speed == B0) {
    errno = EINVAL;
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return -1;
  ::cfmakeraw(&t);
  // Clearing size, parity, stop-bit and hardware-flow bits and then setting CS8 gives 8N1.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (s.xon_xoff) t.c_iflag |= IXON | IXOFF;
  t.c_cc[VSTART] = s.xon;
  t.c_cc[VSTOP] = s.xoff;
  // VMIN 0 and VTIME 0 make a read return at once with whatever is queued.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return -1;
  return ::tcsetattr(fd, TCSANOW, &t);
}

int SetModemLines(int fd, bool dtr, bool rts) {
  int lines = 0;
  // The current lines are read first so that only the DTR and RTS bits change.
  if (::ioctl(fd, TIOCMGET, &lines) != 0) return Unsupported(errno) ? 0 : -1;
  lines = dtr ? lines | TIOCM_DTR : lines & ~TIOCM_DTR;
  lines = rts ? lines | TIOCM_RTS : lines & ~TIOCM_RTS;
  if (::ioctl(fd, TIOCMSET, &lines) != 0) return Unsupported(errno) ? 0 : -1;
  return 0;
}

int Available(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int Purge(int fd) { return ::tcflush(fd, TCIOFLUSH); }

int WaitInput(int fd, int wake_fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(p, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // The wake descriptor is checked before input, so a wake wins when both are ready.
    if (n == 2 && p[1].revents != 0) return -2;
    if ((p[0].revents & POLLIN) != 0) return 1;
    errno = EIO;  // hang-up or error without input
    return -1;
  }
}

ssize_t Read(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t r = ::read(fd, data, size);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    // On this non-blocking descriptor, EAGAIN means nothing is queued and is reported like an
    // empty read.
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

ssize_t Write(int fd, const void* data, size_t size, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::write(fd, p + done, size - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return -1;
    // The deadline is fixed once, so every poll waits only for the time left. A timeout_ms of 0
    // fails on the first full queue.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd pf{fd, POLLOUT, 0};
    // A poll that times out or is interrupted goes back to write, and the deadline check then
    // decides.
    if (::poll(&pf, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
  }
  return static_cast<ssize_t>(size);
}

// A negative descriptor, such as a failed Open result, is ignored.
void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zx::serial
