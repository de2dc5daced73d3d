// The send client's option parsing, send types and daily message file name.
#include <gtest/gtest.h>

#include <string>

#include "relay/Pelbrix/pelbrix.h"

namespace options_test {

namespace {

// Each case is parsed into fresh options and checked only when it has a check function. A letter
// followed by '=' takes the rest of the argument as its value, so "/qc=x" sets quiet and then the
// command, and "/m=a=b" keeps "a=b". "/f" has no '=' after it, so 'f' is read as a flag and
// refused.
TEST(PelbrixParseOption, FlagsValuesAndErrors) {
  struct Case {
    const char* argument;
    ParseResult result;
    void (*check)(const PelbrixOptions&);
  };
  // "/m=\"open" loses its leading quote even without a closing one.
  const Case cases[] = {
      {"/qv", ParseOk, [](const PelbrixOptions& o) { EXPECT_TRUE(o.quiet && o.version); }},
      {"/f=D:\\ActData\\avg.sdr", ParseOk,
       [](const PelbrixOptions& o) { EXPECT_TRUE(o.has_file); EXPECT_EQ(o.file, "D:\\ActData\\avg.sdr"); }},
      {"/m=\"SOL 210305120000 001f0020\"", ParseOk,
       [](const PelbrixOptions& o) { EXPECT_TRUE(o.has_message); EXPECT_EQ(o.message, "SOL 210305120000 001f0020"); }},
      {"/m=\"open", ParseOk, [](const PelbrixOptions& o) { EXPECT_EQ(o.message, "open"); }},
      {"/m=a=b", ParseOk, [](const PelbrixOptions& o) { EXPECT_EQ(o.message, "a=b"); }},
      {"/c=delTemp", ParseOk, [](const PelbrixOptions& o) { EXPECT_TRUE(o.has_command); EXPECT_EQ(o.command, "delTemp"); }},
      {"/qc=x", ParseOk, [](const PelbrixOptions& o) { EXPECT_TRUE(o.quiet); EXPECT_EQ(o.command, "x"); }},
      {"/t=sdr", ParseOk, [](const PelbrixOptions& o) { EXPECT_EQ(o.type, 1); }},
      {"/o=3", ParseOk, [](const PelbrixOptions& o) { EXPECT_EQ(o.option, 3); }},
      {"/r=Extrova", ParseOk, [](const PelbrixOptions& o) { EXPECT_EQ(o.key, "Extrova"); }},
      {"/", ParseOk, [](const PelbrixOptions& o) { EXPECT_FALSE(o.quiet || o.version || o.has_file); }},
      {"/?", ParseUsage, nullptr},
      {"/q?", ParseUsage, nullptr},
      {"/x", ParseSyntaxError, nullptr},
      {"/qx", ParseSyntaxError, nullptr},
      {"/x=1", ParseSyntaxError, nullptr},
      {"/q=1", ParseSyntaxError, nullptr},
      {"/f", ParseSyntaxError, nullptr},     // a value letter without its value
      {"/Q", ParseSyntaxError, nullptr},
      {"/r=..\\Linvara", ParseSyntaxError, nullptr},  // a service name only
      {"/r=", ParseSyntaxError, nullptr},
  };
  // A new PelbrixOptions for every case keeps one case's fields from passing into the next, and
  // the streamed argument names the case that failed.
  for (const Case& c : cases) {
    PelbrixOptions options;
    EXPECT_EQ(ParseOptionInto(c.argument, &options), c.result) << c.argument;
    if (c.check != nullptr) c.check(options);
  }
}

// OptionValue cuts a value at kPelbrixValueMax, so 2000 'x' keep 1023 and the parse still
// succeeds.
TEST(PelbrixParseOption, ValuesAreLimitedTo1023Characters) {
  PelbrixOptions options;
  const std::string long_message = "/m=" + std::string(2000, 'x');
  EXPECT_EQ(ParseOptionInto(long_message.c_str(), &options), ParseOk);
  EXPECT_EQ(options.message, std::string(1023, 'x'));
}

TEST(PelbrixSendType, TagsCompareTheirFirstThreeCharactersUpperCased) {
  struct Case {
    const char* tag;
    int32_t type;
    const char* prefix;
  };
  // Only the first three characters count, so "gzvx" is type 4. "SD" hits its NUL before the third
  // character and gets -1. Types 5 to 9 have no prefix.
  const Case cases[] = {
      {"SDR", 1, "SDR "}, {"kwb", 2, "KWB "}, {"Djx", 3, "DJX "}, {"gzvx", 4, "GZV "}, {"msg", 5, ""},
      {"LOG", 6, ""},     {"err", 7, ""},     {"WRN", 8, ""},     {"sol", 9, ""},     {"SD", -1, ""},
      {"", -1, ""},       {"xyz", -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendTypeFromTag(c.tag), c.type) << c.tag;
    EXPECT_STREQ(SendTypePrefix(SendTypeFromTag(c.tag)), c.prefix) << c.tag;
  }
  // SendTypeCommand is 10, outside 1..4, so it has no prefix either.
  EXPECT_STREQ(SendTypePrefix(SendTypeCommand), "");
}

TEST(PelbrixDailyFile, MonthFolderAndDayOfTheUtcDate) {
  // 2021-03-05 23:30 UTC, whatever the local zone.
  const time_t when = 1614987000;
  // gmtime_r gives tm_year 121 and tm_mon 2, which become the folder "202103". Month 3 and day 5
  // become "messages_0305".
  EXPECT_EQ(DailyMessageFile("D:\\Data", ".txt", when), "D:\\Data\\202103\\messages_0305.txt");
}

}  // namespace

}  // namespace options_test
