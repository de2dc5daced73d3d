// The scheduler in the real measuring service on the instrument simulator, with a short
// averaging time and the simulated clock running as fast as it can: schedule mode switches
// to the default set at the next interval and then leaves it alone, does nothing in service
// mode, and turns itself off when a rule's set has gone. Intervals are counted by the
// averaged data blocks selected for n0; switches are read back from the event log and the
// store.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace scheduler_program_test {

namespace {

namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

const std::string kPrompt = "\r\nKVT.3100 > ";
const std::string kDeactivate =
    "Changes to the time-controlled default and exception rules are only possible when the scheduler is "
    "deactivated.";

using test_support::CountOf;

class SchedulerProgram : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-sched-program-", kSlot0Key));
    // Three-second intervals.
    ASSERT_NO_FATAL_FAILURE(StoreUnalignedIntervals(kSlot0Key, 3));
    ASSERT_NO_FATAL_FAILURE(SpawnFast());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ASSERT_TRUE(Wait([](const std::string& n0, const std::string&) { return n0.find("> ") != std::string::npos; }));
    // Averaged heights on n0 in every set saved from here: one data block per interval.
    Accepted("height");
  }

  // Vandor on the simulator at full speed, starting on Wednesday 2024-01-10 12:00 UTC.
  void SpawnFast() { Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=1704888000"}); }

  std::string Events() const { return vandor_fixture::ReadFile(root_ + "/log/events.log"); }

  // Collects n0's output into n0_ until `done` (n0 output so far, event log) holds or 120 s
  // pass; false on time-out.
  bool Wait(const std::function<bool(const std::string&, const std::string&)>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      if (done(n0_, Events())) return true;
      if (zx::net::PollReadable(client_, 100) != 1) continue;
      ssize_t r = zx::net::Recv(client_, buf, sizeof buf);
      if (r <= 0) return false;
      n0_.append(buf, static_cast<size_t>(r));
    }
    return done(n0_, Events());
  }

  // Types a statement and waits for its reply up to the next prompt; returns the reply
  // (data lines that arrived meanwhile included).
  std::string Say(const std::string& statement) {
    n0_.clear();
    const std::string keys = statement + "\n";
    EXPECT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // A data block arriving meanwhile is followed by the prompt and the line typed so far:
    // the reply is complete only at the prompt after the statement's own line end.
    const std::string echo = statement + "\r\n";
    EXPECT_TRUE(Wait([&](const std::string& n0, const std::string&) {
      const size_t at = n0.find(echo);
      return at != std::string::npos && n0.find(kPrompt, at) != std::string::npos;
    })) << statement;
    return n0_;
  }

  void Accepted(const std::string& statement) {
    const std::string reply = Say(statement);
    EXPECT_EQ(reply.find("? "), std::string::npos) << statement << ": " << reply;
  }

  // Waits until `count` more averaged data blocks have arrived on n0.
  bool Intervals(int count) {
    n0_.clear();
    return Wait([&](const std::string& n0, const std::string&) { return CountOf(n0, " AVE") >= count; });
  }

  std::string SlotName(int s) const {
    std::string name;
    reg::ReadString(kHklm, std::string(kServiceKey) + "\\" + std::to_string(s), "", name);
    return name;
  }

  std::string n0_;
};

TEST_F(SchedulerProgram, DefaultSetIsActivatedAtTheNextIntervalAndKept) {
  Accepted("save N");  // the first start is in service mode
  Accepted("save M");
  Accepted("defparam = N");
  Accepted("recall M");  // measuring, service mode off
  ASSERT_TRUE(Intervals(1)) << "no interval measured";
  EXPECT_EQ(SlotName(0), "M");
  EXPECT_EQ(CountOf(Events(), "\"0x600023A4\""), 0);

  Accepted("schedulemode");
  ASSERT_TRUE(Wait([](const std::string&, const std::string& events) {
    return events.find("\"0x60002399\"") != std::string::npos;
  })) << Events();
  const std::string events = Events();
  EXPECT_NE(events.find("\"0x600023A0\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x600023A4\",\"strings\":[\"1\",\"N\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002399\",\"strings\":[\"M\",\"N\",\"1\""), std::string::npos) << events;
  EXPECT_EQ(SlotName(0), "N");

  // While N stays in force the later intervals switch nothing.
  ASSERT_TRUE(Intervals(4));
  EXPECT_EQ(CountOf(Events(), "\"0x600023A4\""), 1) << Events();
  EXPECT_EQ(CountOf(Events(), "\"0x60002399\""), 1) << Events();
  EXPECT_EQ(SlotName(0), "N");

  // The default set cannot change while the scheduler runs.
  Accepted("service");
  const std::string reply = Say("defparam = M");
  EXPECT_NE(reply.find("? " + kDeactivate + "\r\n"), std::string::npos) << reply;
  std::string name;
  reg::ReadString(kHklm, std::string(kServiceKey) + "\\Scheduler", "DefaultParamName", name);
  EXPECT_EQ(name, "N");
}

TEST_F(SchedulerProgram, ServiceModeTickDoesNothing) {
  Accepted("save N");
  Accepted("save M");
  Accepted("defparam = N");
  Accepted("recall M");
  Accepted("service");  // measuring goes on in service mode
  Accepted("schedulemode");
  ASSERT_TRUE(Intervals(3)) << "no interval measured";
  EXPECT_EQ(SlotName(0), "M");
  const std::string events = Events();
  EXPECT_EQ(CountOf(events, "\"0x600023A4\""), 0) << events;
  EXPECT_EQ(CountOf(events, "\"0x60002399\""), 0) << events;
  EXPECT_EQ(CountOf(events, "\"0xE000239B\""), 0) << "not even a refused switch: " << events;
}

TEST_F(SchedulerProgram, RuleWhoseSetWasDeletedSwitchesScheduleModeOff) {
  Accepted("save N");
  Accepted("save M");
  Accepted("save X");
  Accepted("defparam = N");
  Accepted("create \"r;M;;mo;06:00;60\"");
  Accepted("delete M");
  Accepted("recall X");
  Accepted("schedulemode");
  ASSERT_TRUE(Wait([](const std::string&, const std::string& events) {
    return events.find("\"0xE000239F\"") != std::string::npos;
  })) << Events();
  EXPECT_NE(Events().find("\"0xE000239F\",\"strings\":[\"r\",\"M\",\"2\""), std::string::npos) << Events();
  // Off: the default set is not activated in the intervals that follow.
  ASSERT_TRUE(Intervals(3));
  const std::string events = Events();
  EXPECT_EQ(CountOf(events, "\"0x600023A0\""), 0) << events;
  EXPECT_EQ(CountOf(events, "\"0x600023A4\""), 0) << events;
  EXPECT_EQ(SlotName(0), "X");
  // Off everywhere: the event says so after the error, the store holds mode 0, the listings
  // show normal mode and the rules may be changed again.
  const size_t error_at = events.find("\"0xE000239F\"");
  EXPECT_NE(events.find("\"0x600023A6\"", error_at), std::string::npos) << events;
  uint32_t mode = 99;
  reg::ReadDword(kHklm, std::string(kServiceKey) + "\\Scheduler", "SchedulingMode", mode);
  EXPECT_EQ(mode, 0u);
  const std::string status = Say("status");
  EXPECT_EQ(status.find("schedule mode"), std::string::npos) << status;
  const std::string exceptions = Say("exceptions");
  EXPECT_NE(exceptions.find("- normalmode - default parameter set: N"), std::string::npos) << exceptions;
  Accepted("erase r");
  EXPECT_EQ(Say("exceptions").find("[  0]:r"), std::string::npos) << "the rule is gone";
}

}  // namespace

}  // namespace scheduler_program_test
