/*
 * Checks the build's version strings against what the header promises and the date against the
 * tools' form. The test build supplies the expected project version as ZARIX_TEST_PROJECT_VERSION.
 */
#include "platform/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace buildinfo_test {

// The header's version field holds 16 characters and is one word.
TEST(BuildInfo, VersionIsTheProjectsAndTheCheckoutsAndFitsTheHeader) {
  const std::string full = zx::BuildVersion();
  const std::string project = zx::BuildProjectVersion();
  const std::string commit = zx::BuildCommit();
  EXPECT_EQ(project, ZARIX_TEST_PROJECT_VERSION);
  EXPECT_FALSE(project.empty());
  EXPECT_EQ(full.rfind(project, 0), 0u);
  EXPECT_LE(full.size(), 16u);
  EXPECT_EQ(full.find(' '), std::string::npos);
  if (commit.empty()) {
    EXPECT_EQ(full, project);
  } else {
    EXPECT_EQ(full, project + "-g" + commit);
    // The commit, when present, may hold only lowercase hex digits.
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The day the console tools print beside the version: "dd.mm.'yy".
TEST(BuildInfo, DateIsADayInTheToolsForm) {
  const std::string date = zx::BuildDate();
  ASSERT_EQ(date.size(), 9u) << date;
  EXPECT_EQ(date[2], '.');
  EXPECT_EQ(date[5], '.');
  EXPECT_EQ(date[6], '\'');
  // Only day and month are range-checked, each on its own; the year's two digits are not parsed.
  const int day = std::stoi(date.substr(0, 2)), month = std::stoi(date.substr(3, 2));
  EXPECT_TRUE(day >= 1 && day <= 31) << date;
  EXPECT_TRUE(month >= 1 && month <= 12) << date;
}

}  // namespace buildinfo_test
