/*
 * Runs StandardArguments over a table of argument lists and argument kinds, capturing standard
 * output and error. It then checks that --version and --help answer with exit code 0 for every
 * kind, even after an argument that would be refused.
 */
#include "platform/buildinfo/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/buildinfo/buildinfo.h"

namespace arguments_test {

namespace {

struct Outcome {
  int result;
  std::string out, err;
};

// Builds argv the way main receives it: the program name first, then the arguments, then a null
// entry that argc does not count. The pointers point into name and args, which live until this
// function returns.
Outcome Check(std::vector<std::string> args, zx::OtherArguments others) {
  static const zx::ProgramUsage usage{"Probe", "[PORT] | --help | --version", "A program for this test."};
  std::vector<char*> argv;
  std::string name = "Probe";
  argv.push_back(name.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.result = zx::StandardArguments(static_cast<int>(argv.size() - 1), argv.data(), usage, others);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace

// --help and --version answer in every kind of program; what else a program takes depends
// on it: nothing, a service's start parameters (words, no options), or options of its own.
TEST(StandardArguments, HelpVersionAndRefusals) {
  using zx::OtherArguments;
  const std::string usage_line = "usage: Probe [PORT] | --help | --version\n";
  struct Case {
    std::vector<std::string> args;
    OtherArguments others;
    int result;
    bool usage_on_stderr;
  } cases[] = {
      {{}, OtherArguments::kNone, -1, false},
      {{"x"}, OtherArguments::kNone, 2, true},
      {{"-h"}, OtherArguments::kNone, 2, true},
      {{"COM1:9600"}, OtherArguments::kStartParameters, -1, false},
      {{"127.0.0.1:", "more"}, OtherArguments::kStartParameters, -1, false},
      {{"--port=1"}, OtherArguments::kStartParameters, 2, true},
      {{""}, OtherArguments::kStartParameters, 2, true},
      {{"/x", "--whatever"}, OtherArguments::kOwn, -1, false},
  };
  for (const auto& c : cases) {
    Outcome o = Check(c.args, c.others);
    EXPECT_EQ(o.result, c.result) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    if (c.usage_on_stderr) {
      // rfind at position 0 checks that standard error begins with the refusal line; the usage
      // line may follow anywhere after it.
      EXPECT_EQ(o.err.rfind("Probe: unknown argument '", 0), 0u) << o.err;
      EXPECT_NE(o.err.find(usage_line), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
  for (OtherArguments others : {OtherArguments::kNone, OtherArguments::kStartParameters, OtherArguments::kOwn}) {
    Outcome version = Check({"--version"}, others);
    EXPECT_EQ(version.result, 0);
    EXPECT_EQ(version.out, std::string("Probe ") + zx::BuildVersion() + "\n");
    // Putting "x" before "--help" shows that the first pass answers --help before the refusal pass
    // sees "x", even under kNone.
    Outcome help = Check({"x", "--help"}, others);
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.out.rfind(usage_line + "A program for this test.\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace arguments_test
