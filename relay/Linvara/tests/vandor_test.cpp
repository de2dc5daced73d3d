// The real Linvara with the real Vandor on the instrument simulator: a host logs in on n3,
// sends a command line that reaches Vandor's interpreter through the link and polls the
// listing it answers with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/Linvara/tests/program_fixture.h"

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

}  // namespace
