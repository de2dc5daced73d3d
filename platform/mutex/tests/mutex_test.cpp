// The owned mutex: recursion, release only by the owner, waiting without time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mutex/mutex.h"
#include "tests/support/test_support.h"

namespace mutex_test {

namespace {

// Two Waits by one thread give depth 2, and another thread's TryWait then fails. The first Release
// leaves the caller still the owner, so only the second Release frees the mutex.
TEST(OwnedMutex, RecursionNeedsAsManyReleases) {
  zx::OwnedMutex m;
  EXPECT_EQ(m.Wait(), 0);
  EXPECT_EQ(m.Wait(), 0);
  EXPECT_EQ(m.Depth(), 2u);
  std::atomic<bool> other_took{false};
  std::thread t([&] { other_took = m.TryWait(); });
  t.join();
  EXPECT_FALSE(other_took);
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.OwnedByCaller());
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.OwnedByCaller());
  EXPECT_FALSE(m.Release()) << "a free mutex cannot be released";
}

TEST(OwnedMutex, ReleaseByOtherThreadFails) {
  zx::OwnedMutex m;
  m.Wait();
  std::atomic<int> released{-1};
  // A Release from a thread that is not the owner returns false and leaves the depth at 1.
  std::thread t([&] { released = m.Release() ? 1 : 0; });
  t.join();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(m.Depth(), 1u);
  m.Release();
}

TEST(OwnedMutex, WaiterGetsItAfterRelease) {
  zx::OwnedMutex m;
  m.Wait();
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = test_support::ThisThreadId();
    m.Wait();
    got = true;
    m.Release();
  });
  // This waits until the helper thread is seen blocked inside Wait, so the Release below is the
  // one that has to wake it.
  EXPECT_TRUE(test_support::WaitUntil([&] { return tid.load() > 0 && test_support::ThreadBlocked(tid.load()); },
                                      std::chrono::seconds(10))) << "the waiter never waited";
  EXPECT_FALSE(got);
  m.Release();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(m.Depth(), 0u);
}

}  // namespace

}  // namespace mutex_test
