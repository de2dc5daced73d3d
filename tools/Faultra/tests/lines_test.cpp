// Faultra's arguments, texts and lines as plain function calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tools/Faultra/faultra.h"

namespace lines_test {

namespace {

using faultra::ParseResult;

// Pairs the parse result with the settings it left, so one call checks both.
struct Parsed {
  ParseResult result;
  faultra::Settings settings;
};

// Takes the list by value and puts the program name in front, since ParseArguments skips argv[0];
// version lines from /v go to /dev/null.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "Faultra");
  Parsed p{ParseResult::kRun, {}};
  std::FILE* sink = std::fopen("/dev/null", "w");
  p.result = faultra::ParseArguments(static_cast<int>(args.size()), args.data(), p.settings, sink);
  std::fclose(sink);
  return p;
}

// Order matters: the first non-zero code of /e= or /w= stays, but any /e= makes the line an error,
// so "/w=0x2712 /e=0x2711" keeps 0x2712 as an error. "/e=10000" is decimal, 0x2710.
TEST(FaultraArguments, CodesAndFlags) {
  struct Case {
    std::vector<const char*> args;
    uint32_t code;
    bool error;
  } cases[] = {
      {{}, 0, false},
      {{"/e=0x0"}, 0, true},
      {{"/w=0x6000271D"}, 0x6000271D, false},
      {{"/e=0x00032710"}, 0x32710, true},
      {{"/e=10000"}, 0x2710, true},
      {{"/e=0x2711", "/w=0x2712"}, 0x2711, true},
      {{"/w=0x2712", "/e=0x2711"}, 0x2712, true},
      {{"/e=0", "/w=0x2712"}, 0x2712, true},   // a zero code is no code
      {{"/e=0x2711", "word"}, 0, true},        // a bare argument replaces the code
      {{"/e=0x2711", "12"}, 12, true},
      {{"4660"}, 4660, false},
      {{"/e=0xZZ"}, 0, true},
      {{"/e=0X10"}, 0, true},                  // only "0x" leads a hexadecimal value
      {{"/qv", "/w=7"}, 7, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    // Names a failing case by its joined arguments.
    SCOPED_TRACE(trace);
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.result, ParseResult::kRun);
    EXPECT_EQ(p.settings.code, c.code);
    EXPECT_EQ(p.settings.error, c.error);
  }
}

TEST(FaultraArguments, KeyPathAndFlagLetters) {
  Parsed p = Parse({"/r=Quilvex", "/s=/opt/x/Pelbrix", "/qv"});
  EXPECT_EQ(p.result, ParseResult::kRun);
  EXPECT_EQ(p.settings.key, "Quilvex");
  EXPECT_EQ(p.settings.send_client, "/opt/x/Pelbrix");
  EXPECT_TRUE(p.settings.quiet);
  EXPECT_TRUE(p.settings.version);
  // An option with '=' takes the rest of its argument.
  p = Parse({"/qr=a=b"});
  EXPECT_EQ(p.result, ParseResult::kRun);
  EXPECT_EQ(p.settings.key, "a=b");
  EXPECT_EQ(Parse({}).settings.key, "Vandor");
}

// A leading '?' gives usage even inside a group; unknown letters, e without '=', q with a value,
// and keys or client paths holding blanks or quotes are syntax errors.
TEST(FaultraArguments, UsageAndSyntaxErrors) {
  struct Case {
    std::vector<const char*> args;
    ParseResult result;
  } cases[] = {
      {{"/?"}, ParseResult::kUsage},
      {{"?"}, ParseResult::kUsage},
      {{"?anything"}, ParseResult::kUsage},
      {{"/q?"}, ParseResult::kUsage},
      {{"/x=1"}, ParseResult::kSyntaxError},
      {{"/k"}, ParseResult::kSyntaxError},
      {{"/qk"}, ParseResult::kSyntaxError},
      {{"/e"}, ParseResult::kSyntaxError},
      {{"/q=1"}, ParseResult::kSyntaxError},
      // Values that would break the send client's command line.
      {{"/r=Vandor /c=delTemp"}, ParseResult::kSyntaxError},
      {{"/r=a\"b"}, ParseResult::kSyntaxError},
      {{"/s=C:\\x\" /c=delTemp \"y"}, ParseResult::kSyntaxError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(Parse(c.args).result, c.result);
  }
  // 1024 characters are one past kMaxOptionValue (1023).
  const std::string huge = "/s=" + std::string(1024, 'a');
  EXPECT_EQ(Parse({huge.c_str()}).result, ParseResult::kSyntaxError);
}

// 0xE0FF1234 sets bits 16 to 23, of which 16 to 21 give all six prefixes, and its low half 0x1234
// (4660) is unknown. 0x0000271D as an error still finds 10013 in the table.
TEST(FaultraLines, ErrorLinesAndWarnings) {
  const int64_t t = 1704890096;  // 2024-01-10 12:34:56 UTC
  struct Case {
    uint32_t code;
    bool error;
    const char* line;
  } cases[] = {
      {0, false, "WRN 240110123456 00000000 One or some of the SODAR beam direction error codes is/are suspect !"},
      {0x6000271D, false, "WRN 240110123456 6000271D SODAR changed state to service mode !"},
      {0x6000271E, false, "WRN 240110123456 6000271E SODAR changed state back to normal mode !"},
      {0x00032710, true,
       "ERR 240110123456 00032710 A1: A2: Bad signal to noise ratio. > Please check SODAR -antenna and electronic !"},
      {0x00002718, true, "ERR 240110123456 00002718 An unknown error code (0x2718/10008) has been detected !"},
      {0xE0FF1234, true, "ERR 240110123456 E0FF1234 A1: A2: A3: A4: A5: AR: An unknown error code (0x1234/4660) has "
                         "been detected !"},
      {0x00202712, false,
       "WRN 240110123456 00202712 AR: One or some of the SODAR beam direction error codes is/are suspect !"},
      {0x00052711, false,
       "WRN 240110123456 00052711 A1: A3: One or some of the SODAR beam direction error codes is/are suspect !"},
      {0xE0002721, true,
       "ERR 240110123456 E0002721 The spectra values are too low !  >  Please check your SODAR system !"},
      {0x0000271D, true, "ERR 240110123456 0000271D SODAR changed state to service mode !"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faultra::ErrorLine(c.code, c.error, t), c.line);
  }
}

TEST(FaultraLines, SendCommandAndItsRoom) {
  EXPECT_EQ(faultra::SendCommand("C:\\Zarix\\VANDOR\\Pelbrix.exe", "WRN x", "Vandor"),
            "\"C:\\Zarix\\VANDOR\\Pelbrix.exe\" /m=\"WRN x\" /r=Vandor");
  const std::string overhead = "\"\" /m=\"WRN x\" /r=Vandor";
  // Quotes, blanks, /m="WRN x" and /r=Vandor take 23 characters, so 477 p's reach exactly 500 and
  // pass, while 478 reach 501 and give the empty string.
  EXPECT_EQ(faultra::SendCommand(std::string(500 - overhead.size(), 'p'), "WRN x", "Vandor").size(), 500u);
  EXPECT_EQ(faultra::SendCommand(std::string(501 - overhead.size(), 'p'), "WRN x", "Vandor"), "");
}

TEST(FaultraLines, SendClientBesideTheImage) {
  struct Case {
    const char* image;
    const char* client;
  } cases[] = {
      {"C:\\Zarix\\VANDOR\\Vandor.exe", "C:\\Zarix\\VANDOR\\Pelbrix.exe"},
      {"D:\\Prog\\vandor.EXE", "D:\\Prog\\Pelbrix.exe"},
      {"/opt/zarix/bin/Vandor", "/opt/zarix/bin/Pelbrix.exe"},
      {"Vandor.exe", "Pelbrix.exe"},
      {"C:\\Zarix\\VANDOR\\Other.exe", "C:\\Zarix\\VANDOR\\Pelbrix.exe"},
      {"C:\\Vandor.exe\\x.exe", "C:\\Zarix\\VANDOR\\Pelbrix.exe"},
      {"", "C:\\Zarix\\VANDOR\\Pelbrix.exe"},
  };
  // The image name may differ in case or lack .exe; any other name, a folder called Vandor.exe or
  // an empty path gives the default, and the client is always Pelbrix.exe.
  for (const Case& c : cases) EXPECT_EQ(faultra::SendClientBeside(c.image), c.client) << c.image;
}

TEST(FaultraLines, CommandArgvDropsQuotesAndExe) {
  // Quotes are removed from the values, and blanks inside a quoted value stay within one argument.
  const std::vector<std::string> argv = zx::process::WindowsCommandArgv("\"/no/such/Pelbrix.exe\" /m=\"WRN a b\" /r=Vandor");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[1], "/m=WRN a b");
  EXPECT_EQ(argv[2], "/r=Vandor");
  // The program name loses its ".exe".
  EXPECT_EQ(zx::process::WindowsCommandArgv("Pelbrix.exe /x")[0], "Pelbrix");
  // An empty line yields no arguments at all.
  EXPECT_TRUE(zx::process::WindowsCommandArgv("").empty());
}

}  // namespace

}  // namespace lines_test
