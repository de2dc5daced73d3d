// The real Faultra program with a recorder standing in for the send client: what it hands
// on, what it prints and its exit code. Time is the simulated clock's fixed start.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/buildinfo/buildinfo.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace program_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(ZARIX_BIN_DIR) + "/Faultra";
constexpr char kStart[] = "1704890096";  // 2024-01-10 12:34:56 UTC
constexpr char kVandorKey[] = "SYSTEM\\CurrentControlSet\\Services\\Vandor";

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class FaultraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "Faultra is not built";
    char tmpl[] = "/tmp/faultra_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    client_ = Recorder(root_ + "/bin/Pelbrix");
  }

  void TearDown() override {
    zx::registry::CloseStore();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // A recorder that writes its arguments, one a line, to <path>.args and ends with the code
  // in <path>.exit (0 without it).
  static std::string Recorder(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\nout='" << path << ".args'\n: > \"$out.tmp\"\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\nmv \"$out.tmp\" \"$out\"\n"
        << "code=0\n[ -f '" << path << ".exit' ] && code=$(cat '" << path << ".exit')\nexit $code\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::string Slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> Sent() const {
    std::ifstream in(client_ + ".args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool SentAnything() const { return fs::exists(client_ + ".args"); }

  // Runs Faultra with args on the fresh root and waits (at most 60 s) for its end.
  Outcome Run(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"ZARIX_ROOT=" + root_, "ZARIX_SIM_SPEED=0", std::string("ZARIX_SIM_START=") + kStart,
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> argv = {"Faultra"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_file = root_ + "/stdout", err_file = root_ + "/stderr";
    test_support::ChildProcess faultra;
    test_support::ChildProcess::Streams streams;
    streams.stdout_path = out_file;
    streams.stderr_path = err_file;
    Outcome o;
    EXPECT_TRUE(faultra.Start(kProgram, argv, env, streams));
    o.exit_code = faultra.Wait(60s);
    o.out = Slurp(out_file);
    o.err = Slurp(err_file);
    return o;
  }

  std::string root_;
  std::string client_;
};

TEST_F(FaultraProgram, LinesHandedToTheSendClient) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "/m=WRN 240110123456 00000000 One or some of the SODAR beam direction error codes is/are suspect !"},
      {{"/w=0x6000271D"}, "/m=WRN 240110123456 6000271D SODAR changed state to service mode !"},
      {{"/e=0x00032710"},
       "/m=ERR 240110123456 00032710 A1: A2: Bad signal to noise ratio. > Please check SODAR -antenna and electronic !"},
      {{"/e=10000"},
       "/m=ERR 240110123456 00002710 Bad signal to noise ratio. > Please check SODAR -antenna and electronic !"},
      {{"/e=0x00002718"}, "/m=ERR 240110123456 00002718 An unknown error code (0x2718/10008) has been detected !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(client_ + ".args");
    std::vector<std::string> args = c.args;
    args.push_back("/s=" + client_);
    const Outcome o = Run(args);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Sent(), (std::vector<std::string>{c.message, "/r=Vandor"}));
  }
}

TEST_F(FaultraProgram, KeyNamePassedOn) {
  EXPECT_EQ(Run({"/s=" + client_, "/r=Quilvex", "/w=0x6000271E"}).exit_code, 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"/m=WRN 240110123456 6000271E SODAR changed state back to normal mode !",
                                              "/r=Quilvex"}));
}

TEST_F(FaultraProgram, NothingSentForAnErrorWithoutCode) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/e=0x0"}, std::vector<std::string>{"/e=0x2711", "notanumber"}}) {
    std::vector<std::string> a = args;
    a.push_back("/s=" + client_);
    const Outcome o = Run(a);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_FALSE(SentAnything());
  }
}

TEST_F(FaultraProgram, UsageAndSyntaxErrors) {
  const std::string usage =
      "\nFaultra:  Send SODAR error messages to FTP-Server !\n\nSyntax:  'Faultra [opt] \n\n"
      "                opt: control options for 'Faultra'\n\n"
      "                     /?           : Show usage of 'Faultra' (this view).\n"
      "                     /q           : Print no header line\n"
      "                     /v           : Show version of 'Faultra'.\n\n\n";
  for (const char* bad : {"/x=1", "/k"}) {
    SCOPED_TRACE(bad);
    const Outcome o = Run({"/s=" + client_, bad});
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.err, "<Faultra>Syntax error !!!\n\n");
    EXPECT_NE(o.exit_code, 0);
    EXPECT_FALSE(SentAnything());
  }
  // A word with two dashes is no code and no option of this tool: refused as in every program.
  const Outcome dashes = Run({"/s=" + client_, "--bogus"});
  EXPECT_EQ(dashes.exit_code, 2);
  EXPECT_EQ(dashes.err.rfind("Faultra: unknown argument '--bogus'\nusage: Faultra ", 0), 0u) << dashes.err;
  EXPECT_FALSE(SentAnything());
  const Outcome help = Run({"/s=" + client_, "/?", "/w=1"});
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_FALSE(SentAnything());
}

TEST_F(FaultraProgram, VersionLineThenOn) {
  const Outcome o = Run({"/qv", "/s=" + client_, "/w=0x6000271D"});
  // The build's one version and the day of its sources, as every program gives it.
  EXPECT_EQ(o.out, std::string("\n  Faultra  version: ") + zx::BuildVersion() + " from " + zx::BuildDate() + "\n\n");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(SentAnything());
}

TEST_F(FaultraProgram, DefaultSendClientBesideTheServiceImage) {
  // The measuring service installed in root/bin: its send client lies beside it.
  zx::registry::SetStorePath(root_ + "/registry.db");
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kVandorKey), 0);
  ASSERT_EQ(zx::registry::WriteString(zx::registry::Hive::LocalMachine, kVandorKey, "ImagePath", root_ + "/bin/Vandor"),
            0);
  zx::registry::CloseStore();
  EXPECT_EQ(Run({"/w=0x6000271D"}).exit_code, 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"/m=WRN 240110123456 6000271D SODAR changed state to service mode !",
                                              "/r=Vandor"}));
}

// Nothing delivered is no success: a send client that fails, or none at all, makes the run
// fail, said on standard error.
TEST_F(FaultraProgram, AFailedOrMissingSendClientFailsTheRun) {
  {
    std::ofstream(client_ + ".exit") << "1\n";
    const Outcome o = Run({"/s=" + client_, "/e=0xE0002714"});
    EXPECT_NE(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Faultra: the send client '" + client_ + "' failed (1)"), std::string::npos) << o.err;
    EXPECT_TRUE(SentAnything());
  }
  // No ImagePath: the default C:\Zarix\VANDOR\Pelbrix.exe does not exist on this root.
  const Outcome o = Run({"/e=0xE0002714"});
  EXPECT_NE(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("the line was not delivered"), std::string::npos) << o.err;
}

}  // namespace

}  // namespace program_test
