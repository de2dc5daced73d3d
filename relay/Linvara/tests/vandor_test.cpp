// The real Linvara with the real Vandor on the instrument simulator: a host logs in on n3,
// sends a command line that reaches Vandor's interpreter through the link and polls the
// listing it answers with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "relay/Linvara/tests/program_fixture.h"

namespace vandor_test {

namespace {

using namespace linvara_program;

class LinvaraWithVandor : public ProgramTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBin + "/Vandor")) GTEST_SKIP() << "Vandor is not built";
    ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
    // Its Parameters key exists already (the fixture made it): installing names the binary.
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Vandor",
                               "ImagePath", kBin + "/Vandor", reg::kRegSz),
              reg::kOk);
    ports_ = FreePorts(7);
    for (int n = 0; n < 7; ++n) ASSERT_NO_FATAL_FAILURE(WritePort(n, ports_[n]));
    ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, kLinvaraParameters, "Port", "127.0.0.1:", reg::kRegSz),
              reg::kOk);
  }

  std::vector<uint16_t> ports_;
};

TEST_F(LinvaraWithVandor, AHostCommandReachesVandorAndTheListingComesBack) {
  ASSERT_EQ(Start("Vandor"), 0);
  ASSERT_EQ(Start("Linvara"), 0);
  // The link is up once Linvara reports the connection.
  ASSERT_TRUE(WaitFor([&] { return Events().find("\"0x20004E30\"") != std::string::npos; }, 30)) << Events();

  HostClient host;
  ASSERT_TRUE(host.Connect(ports_[3]));
  PipeRecord reply = host.Ask(AddrKomm, CmdLogin, 0, ".\\operator");
  ASSERT_EQ(reply.status, StatusOk) << reply.text;
  const uint8_t session = reply.session;

  reply = host.Ask(AddrDevice, CmdLine, session, "ports\n\n");
  EXPECT_EQ(reply.status, StatusWritten);
  std::vector<PipeRecord> records;
  const std::string got = host.PollUntil(
      session, [](const std::string& all) { return all.find("n3      none") != std::string::npos; }, &records, 60);
  EXPECT_NE(got.find("port status"), std::string::npos) << got;
  EXPECT_NE(got.find("n3      none"), std::string::npos) << got;
  for (const PipeRecord& r : records) {
    EXPECT_EQ(r.receiver, AddrHost);
    EXPECT_TRUE(r.sender == AddrDevice || r.sender == AddrError) << r.sender;
  }

  EXPECT_EQ(host.Ask(AddrKomm, CmdLogout, session, "").status, StatusOk);
  ASSERT_EQ(Svcctl({"stop", "Linvara"}), 0);
  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
}

// The link is an idle n0 client: it begins no statement (its keep-alive NULs and the
// acknowledgements of Vandor's lines are none), so the statement limit never ends it. Over
// 15 simulated minutes, with a limit of 0.3 s, no event of a dropped or lost link, and a
// host command at the end reaches Vandor at once.
TEST_F(LinvaraWithVandor, AnIdleLinkIsKeptAcrossTheStatementLimit) {
  setenv("ZARIX_SIM_SPEED", "300", 1);
  setenv("ZARIX_N0_LINE_MS", "300", 1);
  ASSERT_EQ(Start("Vandor"), 0);
  ASSERT_EQ(Start("Linvara"), 0);
  ASSERT_TRUE(WaitFor([&] { return Events().find("\"0x20004E30\"") != std::string::npos; }, 30)) << Events();
  // 15 simulated minutes at 300 times real speed, and 20 times the statement limit.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(CountEvents("0xA0002723"), 0) << Events();  // n0: statement limit
  EXPECT_EQ(CountEvents("0xA0004E2F"), 0) << Events();  // link lost
  EXPECT_EQ(CountEvents("0x20004E30"), 1) << Events();  // connected once

  HostClient host;
  ASSERT_TRUE(host.Connect(ports_[3]));
  PipeRecord reply = host.Ask(AddrKomm, CmdLogin, 0, ".\\operator");
  ASSERT_EQ(reply.status, StatusOk) << reply.text;
  EXPECT_STREQ(host.Ask(AddrKomm, CmdStatus, reply.session, "").text, "1normal operation");
  reply = host.Ask(AddrDevice, CmdLine, reply.session, "ports\n\n");
  EXPECT_EQ(reply.status, StatusWritten);
  const std::string got = host.PollUntil(
      reply.session, [](const std::string& all) { return all.find("n3      none") != std::string::npos; }, nullptr, 30);
  EXPECT_NE(got.find("n3      none"), std::string::npos) << got;
  unsetenv("ZARIX_SIM_SPEED");
  unsetenv("ZARIX_N0_LINE_MS");
}

TEST_F(LinvaraWithVandor, ClockDifferencesNeitherStallTheRepeaterNorReachTheHostAsErrors) {
  // The simulated clock runs far ahead of the PC's: every block's header differs from it, so
  // the data repeater reports a clock difference with every block, with the default delay.
  if (!std::filesystem::exists(kBin + "/Quilvex")) GTEST_SKIP() << "Quilvex is not built";
  setenv("ZARIX_SIM_SPEED", "0", 1);
  const std::string slot0 = std::string(kVandorParameters) + "\\0";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, slot0), reg::kOk);
  const uint32_t ave = 30, n1 = 2;
  const uint8_t sync = 0;
  ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "ave_time", reg::kRegBinary, &ave, 4), reg::kOk);
  ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "sync", reg::kRegBinary, &sync, 1), reg::kOk);
  ASSERT_EQ(reg::SetValue(reg::Hive::LocalMachine, slot0, "oflags.height", reg::kRegBinary, &n1, 4), reg::kOk);
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kVandorParameters, "UseNewEvaluation", 0), reg::kOk);
  ASSERT_EQ(Svcctl({"install", "Quilvex", kBin + "/Quilvex"}), 0);
  ASSERT_EQ(reg::WriteString(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters",
                             "Port", "127.0.0.1:", reg::kRegSz),
            reg::kOk);
  ASSERT_EQ(Start("Vandor"), 0);
  ASSERT_EQ(Start("Linvara"), 0);
  HostClient host;
  ASSERT_TRUE(host.Connect(ports_[3]));
  const uint8_t session = host.Ask(AddrKomm, CmdLogin, 0, ".\\operator").session;
  ASSERT_NE(session, 0);
  ASSERT_EQ(Start("Quilvex"), 0);

  // New blocks keep being announced, each notice by itself, and no syntax error comes back.
  std::vector<PipeRecord> records;
  int notices = 0;
  const std::string all = host.PollUntil(session, [&](const std::string&) {
    notices = 0;
    for (const PipeRecord& r : records) notices += r.type == CmdNewData ? 1 : 0;
    return notices >= 4;
  }, &records, 120);
  EXPECT_GE(notices, 4) << all << Events();
  EXPECT_EQ(all.find("syntax"), std::string::npos) << all;
  for (const PipeRecord& r : records) {
    if (r.type != CmdNewData) continue;
    EXPECT_TRUE(r.text[0] == 'G' || r.text[0] == 'R') << r.text;
    EXPECT_EQ(std::string(r.text).find_first_of("GR", 1), std::string::npos) << r.text;  // one notice
  }
  EXPECT_EQ(CountEvents("0x2000238F"), 0);  // the measuring service's clock is this computer's
  unsetenv("ZARIX_SIM_SPEED");
}

}  // namespace

}  // namespace vandor_test
