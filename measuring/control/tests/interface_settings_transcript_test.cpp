// Interface settings typed on n0 of the real measuring service, the store read back and,
// where a setting must last, the service started again on the same store: what the service
// takes survives the restart, what it cannot keep it refuses with a message, and every
// refusal is reported once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "measuring/control/tests/vandor_fixture.h"
#include "measuring/station/settings.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "tests/support/text_patterns.h"

namespace interface_settings_transcript_test {

namespace {

namespace reg = zx::registry;
using test_support::CountOf;
using vandor_fixture::Raw;
using vandor_fixture::ServiceDword;
using vandor_fixture::SlotInt;

const std::string kPrompt = "\r\nKVT.3100 > ";

std::string Normalise(const std::string& s) {
  return test_patterns::ReplaceAll(s, "SDR [0-9]{12} [A-Z0-9+-]+ ", "<msg> ");
}

class InterfaceSettings : public vandor_fixture::SpawnedVandor {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareStore("zarix-ifset-", kServiceKey)); }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(ConnectN0()) << "n0 does not answer";
    ReadUntil(kPrompt);
  }

  // Stops the service as the service host does and starts it again on the same store.
  void Restart() {
    zx::net::Close(client_);
    client_ = -1;
    kill(pid_, SIGTERM);
    test_support::AwaitExit(pid_, std::chrono::seconds(30));
    pid_ = -1;
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  std::string ReadUntil(const std::string& tail) {
    return Normalise(ReadN0([&](const std::string& got) { return vandor_fixture::EndsWith(Normalise(got), tail); }));
  }

  // Types a statement; its reply up to the next prompt (with what a refusal leaves pending).
  std::string Say(const std::string& statement, const std::string& pending = "") {
    const std::string keys = statement + "\n";
    EXPECT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    return ReadUntil(kPrompt + pending);
  }
};

TEST_F(InterfaceSettings, ZoneOfN3IsRefusedAndTheZoneOfN1OutlivesARestart) {
  Start();  // the first start is in service mode
  EXPECT_EQ(Say("n3: timezone = MESZ", "n3: timezone = MESZ"),
            "n3: timezone = MESZ\r\n<msg> ? timezone: only n0, n1 and n2 have a time zone\r\n" + kPrompt +
                "n3: timezone = MESZ");
  Say("\x15");  // ^U: the refused statement is dropped
  EXPECT_EQ(SlotInt("protocols[3].tz"), -12345) << "nothing stored for n3";
  EXPECT_EQ(Say("n1: timezone = MESZ"), "n1: timezone = MESZ\r\n" + kPrompt);
  EXPECT_EQ(SlotInt("protocols[1].tz"), 3);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(SlotInt("protocols[1].tz"), 3);
  EXPECT_EQ(SlotInt("protocols[3].tz"), -12345);
}

TEST_F(InterfaceSettings, SendInterfacesSwitchedOffStayOffAfterARestart) {
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "SupportMessaging", 1), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "Send2Host", 1), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kServiceKey, "Support2Hosts", 1), reg::kOk);
  Start();
  EXPECT_EQ(Say("n6: end"), "n6: end\r\n" + kPrompt) << "n6 is served before";
  EXPECT_EQ(Say("send2Host = 0"), "send2Host = 0\r\n" + kPrompt);
  // One report of the inactive interface, not one from the name and one from the refusal.
  std::string reply = Say("n6: end", "n6: end");
  EXPECT_EQ(CountOf(reply, "no protocol active on n6"), 1) << reply;
  EXPECT_EQ(ServiceDword("Send2Host"), 0u);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Say("service"), "service\r\n" + kPrompt);
  reply = Say("n6: end", "n6: end");
  EXPECT_EQ(reply, "n6: end\r\n<msg> ? no protocol active on n6\r\n" + kPrompt + "n6: end");
  Say("\x15");
  reply = Say("n5: timezone = MEZ", "n5: timezone = MEZ");
  EXPECT_EQ(CountOf(reply, "no protocol active on n5"), 1) << reply;
  EXPECT_EQ(ServiceDword("Send2Host"), 0u);
}

TEST_F(InterfaceSettings, OnePortForTwoInterfacesIsRefusedWithItsReason) {
  Start();
  const uint16_t unused = vandor_fixture::FreePort();
  const std::string statement = "n1 n2: portnr = " + std::to_string(unused);
  EXPECT_EQ(Say(statement, statement),
            statement + "\r\n<msg> ? " + std::to_string(unused) +
                ": illegal port number. One port number for one interface only, not n1 and n2 !!!\r\n" + kPrompt +
                statement);
  EXPECT_EQ(ServiceDword("protocols[1].port"), ports_[1]);
  EXPECT_EQ(ServiceDword("protocols[2].port"), ports_[2]);
}

// A backslash takes the special meaning from the next character: a ';' inside the set's name
// does not end the statement.
TEST_F(InterfaceSettings, EscapedSemicolonStaysInTheText) {
  Start();
  EXPECT_EQ(Say("save 'x\\;y'"), "save 'x\\\b;y'\r\n" + kPrompt);
  std::string name;
  reg::ReadString(reg::Hive::LocalMachine, std::string(kServiceKey) + "\\1", "", name);
  EXPECT_EQ(name, "x;y");
  // Outside quotes the escaped character is no separator either: the statement is refused
  // there and cut back, and the line end then runs what remains.
  const std::string keys = "min=30\\;\n";
  ASSERT_EQ(zx::net::SendAll(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  EXPECT_EQ(ReadUntil("min=30\r\n" + kPrompt),
            "min=30\\\b;\r\r\n<msg> ? syntax error\r\n" + kPrompt + "min=30\r\n" + kPrompt);
}

}  // namespace

}  // namespace interface_settings_transcript_test
