// A stored parameter set is erased only by `delete` and replaced only by a save of its own
// name. The real measuring service on the instrument simulator is taken along every other
// road that touches the slots - saves of other names into the slots around it, recalls and
// resets with it as parent, the scheduler switching to a rule's set and to it as the default
// set, rules erased, made again and renamed, another set deleted and its slot saved into
// again, a restart, a second service on the same state root, a start refused by a locked
// store - and after each step slot 1 must still hold the set as it was saved, value for
// value (only the volumes and ranges the measurement adjusts may return to it, as a parent).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace stored_set_kept_program_test {

namespace {

namespace reg = zx::registry;
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

const std::string kPrompt = "\r\nKVT.3100 > ";

using test_support::CountOf;
using test_support::kBin;

std::string SlotKey(int s) { return std::string(kServiceKey) + "\\" + std::to_string(s); }

// Every value of a slot: name -> (type, bytes).
using Values = std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>>;

class StoredSetKept : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-set-kept-", kSlot0Key));
    // Three-second intervals.
    ASSERT_NO_FATAL_FAILURE(StoreUnalignedIntervals(kSlot0Key, 3));
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // The service on the simulator, its clock twenty times as fast, from Wednesday 2024-01-10
  // 12:00 UTC, with a client on n0 whose output a thread of its own collects (the data
  // blocks would otherwise fill the line while the test looks at the store).
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Spawn(Environment()));
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    reading_ = true;
    reader_ = std::thread([this] {
      char buf[4096];
      while (reading_) {
        if (zx::net::PollReadable(client_, 50) != 1) continue;
        ssize_t r = zx::net::Recv(client_, buf, sizeof buf);
        if (r <= 0) break;
        std::lock_guard<std::mutex> hold(n0_lock_);
        n0_.append(buf, static_cast<size_t>(r));
      }
    });
    ASSERT_TRUE(Wait([](const std::string& n0, const std::string&) { return n0.find("> ") != std::string::npos; }));
  }

  std::vector<std::string> Environment() const { return {"ZARIX_SIM_SPEED=20", "ZARIX_SIM_START=1704888000"}; }

  // Ends the service (as TearDown would) and the client.
  void Stop() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (client_ >= 0) zx::net::Close(client_);
    client_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      test_support::AwaitExit(pid_, std::chrono::seconds(30));
    }
    pid_ = -1;
  }

  void TearDown() override {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    SpawnedVandor::TearDown();
  }

  std::string Events() const { return vandor_fixture::ReadFile(root_ + "/log/events.log"); }

  // Waits until `done` (n0's output since the last statement, event log) holds or 120 s
  // pass; false on time-out.
  bool Wait(const std::function<bool(const std::string&, const std::string&)>& done) {
    return test_support::WaitUntil(
        [&] {
          std::string n0;
          {
            std::lock_guard<std::mutex> hold(n0_lock_);
            n0 = n0_;
          }
          return done(n0, Events());
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
  }

  // Types a statement and returns its own reply: what came between its echo and the next
  // prompt, without the data blocks that arrived meanwhile.
  std::string Say(const std::string& statement) {
    {
      std::lock_guard<std::mutex> hold(n0_lock_);
      n0_.clear();
    }
    const std::string keys = statement + "\n";
    EXPECT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    const std::string echo = statement + "\r\n";
    std::string reply;
    EXPECT_TRUE(Wait([&](const std::string& n0, const std::string&) {
      const size_t at = n0.find(echo);
      if (at == std::string::npos) return false;
      const size_t end = n0.find(kPrompt, at + echo.size());
      if (end == std::string::npos) return false;
      reply = n0.substr(at + echo.size(), end - at - echo.size());
      return true;
    })) << statement;
    // A data block is a line of its own that begins with the label.
    std::string own;
    for (size_t at = 0; at < reply.size();) {
      size_t eol = reply.find("\r\n", at);
      if (eol == std::string::npos) eol = reply.size();
      const std::string line = reply.substr(at, eol - at);
      if (line.find(" AVE ") == std::string::npos && line.rfind("H ", 0) != 0) own += line + "\n";
      at = eol + 2;
    }
    return own;
  }

  void Accepted(const std::string& statement) {
    const std::string reply = Say(statement);
    if (reply.find("? ") == std::string::npos) return;
    ADD_FAILURE() << statement << ": " << reply;
    Say("\x15");  // ^U: the refused text is not left for the next statement
  }

  // Waits until the event log holds `count` set switches by the scheduler that activated `name`.
  bool Activations(const std::string& name, int count) {
    const std::string entry = "\"0x60002399\",\"strings\":[";
    return Wait([&](const std::string&, const std::string& events) {
      int found = 0;
      for (size_t at = events.find(entry); at != std::string::npos; at = events.find(entry, at + 1)) {
        // strings: the old name, the new name, the slot
        const size_t second = events.find("\",\"", at + entry.size());
        if (second != std::string::npos && events.compare(second + 3, name.size() + 1, name + "\"") == 0) ++found;
      }
      return found >= count;
    });
  }

  std::string SlotName(int s) const {
    std::string name;
    reg::ReadString(kHklm, SlotKey(s), "", name);
    return name;
  }

  static Values Read(int s) {
    Values out;
    std::vector<std::pair<std::string, reg::Value>> values;
    if (reg::EnumValues(kHklm, SlotKey(s), values) != reg::kOk) return out;
    for (auto& [name, value] : values) out[name] = {value.type, value.data};
    return out;
  }

  // Slot 1 as `saved`, value for value; the automatic volumes and ranges may have come back
  // from the measurement (the set was a parent).
  void ExpectSlot1AsSaved(const Values& saved, const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(reg::KeyExists(kHklm, SlotKey(1)), reg::kOk) << "slot 1 is gone";
    const Values now = Read(1);
    std::set<std::string> adjusted;
    for (int n = 0; n < 6; ++n) {
      auto on = [&](const std::string& flag) {
        auto it = saved.find("mng_flags[" + std::to_string(n) + "]." + flag);
        return it != saved.end() && it->second.second == std::vector<uint8_t>{1};
      };
      if (on("autovol")) adjusted.insert("sdr_prmtr[" + std::to_string(n) + "].vol");
      if (on("autorange")) adjusted.insert("sdr_prmtr[" + std::to_string(n) + "].range");
    }
    EXPECT_EQ(now.size(), saved.size());
    for (const auto& [name, value] : saved) {
      auto it = now.find(name);
      if (it == now.end()) {
        ADD_FAILURE() << name << " is gone from slot 1";
        continue;
      }
      if (adjusted.count(name)) {
        EXPECT_EQ(it->second.first, value.first) << name;
        EXPECT_EQ(it->second.second.size(), value.second.size()) << name;
      } else {
        EXPECT_EQ(it->second, value) << name;
      }
    }
    EXPECT_EQ(SlotName(1), "A");
  }

  std::mutex n0_lock_;
  std::string n0_;
  std::atomic<bool> reading_{false};
  std::thread reader_;
};

TEST_F(StoredSetKept, EveryRoadButItsOwnDeleteOrSaveLeavesASetAsSaved) {
  // The first start is in service mode. A is saved with values of its own.
  Accepted("height");
  Accepted("min = 40");
  Accepted("step = 20");
  Accepted("label = AAA");
  Accepted("save 'A'");
  ASSERT_EQ(SlotName(1), "A");
  const Values saved = Read(1);
  ASSERT_GT(saved.size(), 100u);

  // Saves of other names fill the slots around it, also over each other.
  Accepted("min = 60");
  Accepted("save 'B'");
  Accepted("save 'C'");
  Accepted("step = 30");
  Accepted("save 'B'");
  Accepted("save2 'C'");
  EXPECT_EQ(SlotName(2), "B");
  EXPECT_EQ(SlotName(3), "C");
  ExpectSlot1AsSaved(saved, "saves of other names");

  // With A as the parent of the set in force: a set derived from it, reset, service mode.
  Accepted("recall 'A'");
  Accepted("service");
  Accepted("min = 80");
  Accepted("save 'D'");
  Accepted("reset");  // the set in force came from A: recalls A
  Accepted("service");
  Accepted("recall 'B'");
  Accepted("service");
  ExpectSlot1AsSaved(saved, "recall, save, reset with A as parent");

  // The scheduler: A as the default set, a rule for B; the operator program's edit of a
  // rule is an erase and a create; a rename.
  Accepted("defparam = 'A'");
  Accepted("create \"r1;C;;mo;06:00;60\"");
  Accepted("erase r1");
  Accepted("create \"r1;B;2024-01-10;;00:00;864000\"");
  Accepted("create \"r2;C;2025-01-10;;00:00;60\"");
  Accepted("rename \"r2;r3\"");
  Accepted("recall 'D'");  // saved by save: measuring, and the scheduler switches from here
  Accepted("schedulemode");
  ASSERT_TRUE(Activations("B", 1)) << Events();
  ExpectSlot1AsSaved(saved, "the scheduler activates a rule's set");
  Accepted("normalmode");
  Accepted("erase r1");
  Accepted("schedulemode");
  ASSERT_TRUE(Activations("A", 1)) << Events();  // no rule active: the default set
  EXPECT_EQ(SlotName(0), "A");
  {
    std::lock_guard<std::mutex> hold(n0_lock_);
    n0_.clear();
  }
  ASSERT_TRUE(Wait([](const std::string& n0, const std::string&) { return CountOf(n0, " AVE ") >= 3; }));
  ExpectSlot1AsSaved(saved, "the scheduler activates the default set and keeps it");
  Accepted("normalmode");
  Accepted("service");

  // Another set deleted (its rule goes with it at the next rebuild) and its slot saved into.
  Accepted("erase r3");
  Accepted("delete 'C'");
  EXPECT_NE(reg::KeyExists(kHklm, SlotKey(3)), reg::kOk);
  Accepted("save 'E'");
  EXPECT_EQ(SlotName(3), "E");
  ExpectSlot1AsSaved(saved, "another set deleted and its slot saved into");

  // A second service on the same state root starts, cleans the store up, finds n0 taken
  // and ends.
  {
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SOUND=sim", "ZARIX_LABJACK=sim", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    for (const std::string& e : Environment()) env.push_back(e);
    const pid_t second = test_support::SpawnWithEnv(kBin + "/Vandor", {"Vandor"}, env);
    ASSERT_GT(second, 0);
    EXPECT_NE(test_support::AwaitExit(second, std::chrono::seconds(60)), 0) << "two services on one root";
  }
  ExpectSlot1AsSaved(saved, "a second service on the same state root");

  // A restart, then a start while another process holds the store locked: refused, and
  // the store as it was.
  Stop();
  ExpectSlot1AsSaved(saved, "stopped");
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSlot1AsSaved(saved, "restarted");
  Stop();
  reg::CloseStore();
  {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open((root_ + "/registry.db").c_str(), &raw);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> env = Environment();
    env.push_back("ZARIX_STORE_BUSY_MS=200");
    ASSERT_NO_FATAL_FAILURE(Spawn(env));
    EXPECT_NE(test_support::AwaitExit(pid_, std::chrono::seconds(60)), 0) << "started on a locked store";
    pid_ = -1;
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ExpectSlot1AsSaved(saved, "a start refused by a locked store");
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectSlot1AsSaved(saved, "started again");

  // The catalog lists it.
  const std::string catalog = Say("catalog");
  const size_t row = catalog.find("\n     1       0  ");
  ASSERT_NE(row, std::string::npos) << catalog;
  EXPECT_EQ(catalog.compare(row + 1 + 30, 2, "A "), 0) << catalog;
}

}  // namespace

}  // namespace stored_set_kept_program_test
