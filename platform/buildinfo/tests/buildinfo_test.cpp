#include "platform/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}
