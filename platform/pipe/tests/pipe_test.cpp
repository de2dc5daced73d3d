// Named pipes as SEQPACKET sockets under a fresh state root: names, one server per name,
// message boundaries, oversize messages, the busy state and waking a blocked accept.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/pipe/pipe.h"

namespace pipe_test {

namespace {

// Each test gets a new directory under /tmp as the state root through the environment variable set
// below. The SocketPath test shows that root becoming the base of every socket path, and TearDown
// removes the whole tree with its sockets and lock files.
class PipeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZARIX_ROOT", root.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string root;
};

TEST_F(PipeRoot, SocketPathOfNames) {
  struct Case {
    const char* name;
    const char* expect;  // below the root, "" = refused
  } cases[] = {
      {R"(\\.\pipe\DATA_TO_KOMM)", "run/pipe/DATA_TO_KOMM"},
      {R"(\\.\PIPE\x)", "run/pipe/x"},
      {"//./pipe/KOMM_TO_DATA", "run/pipe/KOMM_TO_DATA"},
      {R"(\\host\pipe\x)", ""},
      {R"(\\.\pipe\)", ""},
      {R"(\\.\pipe\..)", ""},
      {R"(\\.\pipe\a\b)", ""},
      {R"(\\.\pipe\a/b)", ""},
      {R"(\\.\pip\abc)", ""},
      {"KOMM_TO_DATA", ""},
  };
  // An expected "" marks a refused name. Anything else is joined to the test root, e.g.
  // "run/pipe/x" gives <root>/run/pipe/x.
  for (const Case& c : cases) {
    std::filesystem::path p = zx::pipe::SocketPath(c.name);
    if (*c.expect == '\0') {
      EXPECT_TRUE(p.empty()) << c.name;
    } else {
      EXPECT_EQ(p, std::filesystem::path(root) / c.expect) << c.name;
    }
  }
  EXPECT_TRUE(zx::pipe::SocketPath(nullptr).empty());
}

TEST_F(PipeRoot, OneServerPerNameAndModes) {
  const char* name = R"(\\.\pipe\ONE)";
  zx::pipe::Listener a, b;
  ASSERT_EQ(zx::pipe::Create(name, a), 0);
  // b fails because a still holds the lock file, not because the socket file exists;
  // StaleSocketIsReplaced shows an existing file alone does not block Create.
  EXPECT_EQ(zx::pipe::Create(name, b), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  struct stat st{};
  ASSERT_EQ(stat((root + "/run/pipe").c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((root + "/run/pipe/ONE").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  zx::pipe::Remove(a, name);
  // Remove has to unlink the socket file, and the next Create shows the lock was released as well.
  EXPECT_NE(access((root + "/run/pipe/ONE").c_str(), F_OK), 0);
  ASSERT_EQ(zx::pipe::Create(name, b), 0) << "the name is free again";
  zx::pipe::Remove(b, name);
}

TEST_F(PipeRoot, MissingServerAtOnce) {
  zx::pipe::ConnectError err;
  EXPECT_EQ(zx::pipe::Connect(R"(\\.\pipe\NOBODY)", err), -1);
  EXPECT_EQ(err, zx::pipe::ConnectError::Missing);
  EXPECT_EQ(zx::pipe::Connect(R"(\\other\pipe\NOBODY)", err), -1);
  EXPECT_EQ(err, zx::pipe::ConnectError::Missing);
}

TEST_F(PipeRoot, MessagesKeepBoundariesAndOversizeIsRefused) {
  const char* name = R"(\\.\pipe\MSG)";
  zx::pipe::Listener l;
  ASSERT_EQ(zx::pipe::Create(name, l), 0);
  zx::pipe::ConnectError err;
  int c = zx::pipe::Connect(name, err);
  ASSERT_GE(c, 0);
  // Connect succeeded before any Accept because the backlog holds the waiting client.
  int s = zx::pipe::Accept(l.fd, -1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(zx::pipe::Send(c, "abc", 3), 3);
  EXPECT_EQ(zx::pipe::Send(c, "de", 2), 2);
  // Three messages are queued before any read, and each Receive returns exactly one of them.
  EXPECT_EQ(zx::pipe::Send(c, std::string(200, 'x').data(), 200), 200);
  char buf[160];
  EXPECT_EQ(zx::pipe::Receive(s, buf, sizeof buf, 5000), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(zx::pipe::Receive(s, buf, sizeof buf, 5000), 2);
  // The 200-byte message does not fit the 160-byte buffer. It is consumed anyway, so the next call
  // finds nothing and times out.
  EXPECT_EQ(zx::pipe::Receive(s, buf, sizeof buf, 5000), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(zx::pipe::Receive(s, buf, sizeof buf, 50), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  zx::pipe::Close(c);
  // Once the client has closed, recvmsg returns 0.
  EXPECT_EQ(zx::pipe::Receive(s, buf, sizeof buf, 5000), 0) << "peer closed";
  zx::pipe::Close(s);
  zx::pipe::Remove(l, name);
}

TEST_F(PipeRoot, OneWaitingClientThenBusy) {
  const char* name = R"(\\.\pipe\BUSY)";
  zx::pipe::Listener l;
  ASSERT_EQ(zx::pipe::Create(name, l), 0);
  zx::pipe::ConnectError err;
  int first = zx::pipe::Connect(name, err);
  ASSERT_GE(first, 0);
  // With backlog 0 one unaccepted client fills the queue. The second non-blocking Connect gets
  // EAGAIN, which is reported as Busy.
  int second = zx::pipe::Connect(name, err);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(err, zx::pipe::ConnectError::Busy);
  int s = zx::pipe::Accept(l.fd, -1);
  ASSERT_GE(s, 0);
  // Accepting the first client empties the queue, so a new client can wait again.
  second = zx::pipe::Connect(name, err);
  EXPECT_GE(second, 0) << "the waiting place is free again";
  zx::pipe::Close(second);
  zx::pipe::Close(first);
  zx::pipe::Close(s);
  zx::pipe::Remove(l, name);
}

TEST_F(PipeRoot, WakeEndsAcceptAndReceive) {
  const char* name = R"(\\.\pipe\WAKE)";
  zx::pipe::Listener l;
  ASSERT_EQ(zx::pipe::Create(name, l), 0);
  int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  int result = 0, error = 0;
  // errno is per thread, so it is read inside the thread right after Accept returns.
  std::thread t([&] {
    result = zx::pipe::Accept(l.fd, wake);
    error = errno;
  });
  uint64_t one = 1;
  // Writing 8 bytes to the eventfd makes it readable, which ends the blocked Accept with
  // ECANCELED.
  ASSERT_EQ(write(wake, &one, sizeof one), 8);
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECANCELED);
  char buf[8];
  zx::pipe::ConnectError err;
  int c = zx::pipe::Connect(name, err);
  ASSERT_GE(c, 0);
  // Nothing read the eventfd, so it is still readable and Receive with no time limit returns
  // ECANCELED at once.
  EXPECT_EQ(zx::pipe::Receive(c, buf, sizeof buf, -1, wake), -1);
  EXPECT_EQ(errno, ECANCELED);
  zx::pipe::Close(c);
  close(wake);
  zx::pipe::Remove(l, name);
}

TEST_F(PipeRoot, StaleSocketIsReplaced) {
  const char* name = R"(\\.\pipe\STALE)";
  zx::pipe::Listener l;
  ASSERT_EQ(zx::pipe::Create(name, l), 0);
  // A server that died leaves its socket file but no lock.
  close(l.fd);
  close(l.lock_fd);
  ASSERT_EQ(access((root + "/run/pipe/STALE").c_str(), F_OK), 0);
  zx::pipe::ConnectError err;
  // Nobody listens on the leftover file, so connect gets ECONNREFUSED, which is reported as
  // Missing.
  EXPECT_EQ(zx::pipe::Connect(name, err), -1);
  EXPECT_EQ(err, zx::pipe::ConnectError::Missing);
  zx::pipe::Listener again;
  // With the lock free, Create unlinks the old file and binds afresh.
  ASSERT_EQ(zx::pipe::Create(name, again), 0);
  int c = zx::pipe::Connect(name, err);
  EXPECT_GE(c, 0);
  zx::pipe::Close(c);
  zx::pipe::Remove(again, name);
}

}  // namespace

}  // namespace pipe_test
