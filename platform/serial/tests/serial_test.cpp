// Serial ports over pseudo-terminals mapped in as dev/COM<n> under a fresh state root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/serial/serial.h"

namespace serial_test {

namespace {

// Fixture that gives each test a fresh temporary state root in ZARIX_ROOT and a pseudo-terminal
// whose slave is linked in as dev/COM7 under that root, so COM7 names a real terminal the test can
// drive from the master side.
class SerialRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serialXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt must both succeed before the slave that ptsname names can be opened
    // through the link.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_symlink(ptsname(master), root + "/dev/COM7");
  }
  void TearDown() override {
    close(master);
    std::filesystem::remove_all(root);
  }
  std::string root;
  int master = -1;
};

// A name is matched without regard to case, and a linked name resolves under the root. Other COM
// numbers map to /dev/ttyS(n-1), so COM12 gives ttyS11. A suffix, a leading zero, 0, 256, path
// parts, other prefixes and the empty name all give an empty path.
TEST_F(SerialRoot, DevicePathOfNames) {
  struct Case {
    const char* name;
    std::string expect;
  } cases[] = {
      {"COM7", root + "/dev/COM7"}, {"com7", root + "/dev/COM7"}, {"COM1", "/dev/ttyS0"},
      {"COM12", "/dev/ttyS11"},     {"COM3:9600", ""},            {"COM", ""},
      {"COM07", ""},                {"COM256", ""},               {"COM0", ""},
      {"../COM1", ""},              {"ttyS0", ""},                {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zx::serial::DevicePath(c.name).string(), c.expect) << c.name;
  EXPECT_TRUE(zx::serial::DevicePath(nullptr).empty());
}

TEST_F(SerialRoot, OpenConfigureAndExchange) {
  int fd = zx::serial::Open("COM7");
  ASSERT_GE(fd, 0);
  // The first fd is still open, so the second Open fails with EBUSY; errno is checked at once,
  // before later calls can change it.
  EXPECT_EQ(zx::serial::Open("COM7"), -1) << "exclusive";
  EXPECT_EQ(errno, EBUSY);
  zx::serial::Settings s;
  s.baud = 19200;
  // After Configure the terminal is expected to be 8 data bits, no parity, one stop bit, no
  // hardware flow control, XON/XOFF both ways and non-canonical.
  ASSERT_EQ(zx::serial::Configure(fd, s), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_iflag & IXON, 0u);
  EXPECT_NE(t.c_iflag & IXOFF, 0u);
  EXPECT_EQ(t.c_lflag & ICANON, 0u);
  // 12345 is not a rate Configure takes, so it returns -1.
  s.baud = 12345;
  EXPECT_EQ(zx::serial::Configure(fd, s), -1);
  EXPECT_EQ(zx::serial::SetModemLines(fd, true, true), 0) << "a pseudo-terminal has no modem lines";
  EXPECT_EQ(zx::serial::Purge(fd), 0);

  // With no data waiting and a timeout of 0, WaitInput returns 0 at once; -1 as the wake fd means
  // none.
  EXPECT_EQ(zx::serial::WaitInput(fd, -1, 0), 0);
  // CR, LF and NUL are in the bytes so the later comparison shows raw mode leaves them as sent.
  ASSERT_EQ(write(master, "AB\r\n\x00Z", 6), 6);
  ASSERT_EQ(zx::serial::WaitInput(fd, -1, 10000), 1);
  // WaitInput returns as soon as any byte is ready, so the test polls up to 100 times 10 ms for
  // all six.
  for (int i = 0; i < 100 && zx::serial::Available(fd) < 6; ++i) usleep(10000);
  EXPECT_EQ(zx::serial::Available(fd), 6);
  char buf[16];
  EXPECT_EQ(zx::serial::Read(fd, buf, 4), 4);
  // Asking for more than is waiting returns only the 2 bytes left.
  EXPECT_EQ(zx::serial::Read(fd, buf + 4, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 6), std::string("AB\r\n\0Z", 6)) << "raw: nothing translated";
  EXPECT_EQ(zx::serial::Read(fd, buf, sizeof buf), 0) << "nothing waits";

  ASSERT_EQ(zx::serial::Write(fd, "out\n", 4, 1000), 4);
  std::string got;
  for (int i = 0; i < 100 && got.size() < 4; ++i) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else usleep(10000);
  }
  EXPECT_EQ(got, "out\n");
  zx::serial::Close(fd);
  // Opening again succeeds once Close has released the exclusive hold.
  int again = zx::serial::Open("COM7");
  EXPECT_GE(again, 0) << "free after close";
  zx::serial::Close(again);
}

TEST_F(SerialRoot, MissingPortAndWake) {
  // The "COMn:rate" form is rejected with EINVAL rather than looked up as a port.
  EXPECT_EQ(zx::serial::Open("COM3:9600"), -1);
  EXPECT_EQ(errno, EINVAL);
  int fd = zx::serial::Open("COM7");
  ASSERT_GE(fd, 0);
  // The eventfd starts with a count of 1, so it is already readable and WaitInput returns -2 for
  // the wake instead of waiting forever.
  int wake = eventfd(1, EFD_CLOEXEC);
  EXPECT_EQ(zx::serial::WaitInput(fd, wake, -1), -2);
  close(wake);
  zx::serial::Close(fd);
}

}  // namespace

}  // namespace serial_test
