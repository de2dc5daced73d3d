// The real Vandor killed (SIGKILL) while it saves parameter sets: the store opens, each set
// is the old one or the new one, never half, no nameless slot is left behind for `catalog`,
// and the service starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace save_kill_program_test {

namespace {

namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;
const std::string kPrompt = "> ";

std::string SlotKeyOf(int s) { return std::string(kServiceKey) + "\\" + std::to_string(s); }

class SaveKill : public vandor_fixture::SpawnedVandor {
 protected:
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ReadN0Until(kPrompt);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void KillNow() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    zx::net::Close(client_);
    client_ = -1;
  }
  // Values of a slot; -1 when it does not exist.
  long Count(int s) {
    std::vector<std::pair<std::string, reg::Value>> values;
    if (reg::EnumValues(kHklm, SlotKeyOf(s), values) != reg::kOk) return -1;
    return static_cast<long>(values.size());
  }
  std::string SlotName(int s) {
    std::string name;
    if (reg::ReadString(kHklm, SlotKeyOf(s), "", name) != reg::kOk) return "";
    return name;
  }
  double MinHeight(int s) {
    reg::Value v;
    double x = -1;
    if (reg::QueryValue(kHklm, SlotKeyOf(s), "min_height", v) == reg::kOk && v.data.size() == 8)
      std::memcpy(&x, v.data.data(), 8);
    return x;
  }
};

TEST_F(SaveKill, KilledDuringSaveLeavesOldOrNewSetAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-savekill-", kServiceKey));
  ASSERT_NO_FATAL_FAILURE(Start());
  Type("min=40\nsave Alpha\n");
  ReadN0([](const std::string& got) { return got.find("save Alpha") != std::string::npos &&
                                             vandor_fixture::EndsWith(got, kPrompt); });
  // The reference: a whole set as a finished save leaves it.
  int alpha = 0;
  for (int s = 1; s < 255 && alpha == 0; ++s)
    if (SlotName(s) == "Alpha") alpha = s;
  ASSERT_GT(alpha, 0);
  const long whole = Count(alpha);
  ASSERT_GT(whole, 100);
  ASSERT_EQ(MinHeight(alpha), 40);

  std::mt19937 random(12345);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const double next = 42 + 2 * round;
    // Two saves over the old set and a fresh one, cut short at a different moment each round.
    Type("min=" + std::to_string(static_cast<int>(next)) + "\nsave Alpha\nsave Beta" + std::to_string(round) +
         "\nsave Alpha\n");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    KillNow();

    reg::CloseStore();
    for (int s = 1; s < 255; ++s) {
      const long n = Count(s);
      if (n < 0) continue;
      // Every slot there is named and whole (a fresh save also adds its start time).
      EXPECT_NE(SlotName(s), "") << "nameless slot " << s << " with " << n << " values";
      EXPECT_GE(n, whole) << "slot " << s << " (" << SlotName(s) << ") is partial";
    }
    const double h = MinHeight(alpha);
    EXPECT_TRUE(h >= 40 && h <= next) << h;  // one of the sets saved so far, never a mixture
    ASSERT_NO_FATAL_FAILURE(Start());        // the service starts on what was left
  }
}

}  // namespace

}  // namespace save_kill_program_test
