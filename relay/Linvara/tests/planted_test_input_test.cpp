// A host's test-input request reads a file in a folder others may write to: a FIFO or a
// folder planted under its name answers the request at once as not done, and the session
// goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "relay/Linvara/tests/unit_fixture.h"

namespace planted_test_input_test {

namespace {

namespace fs = std::filesystem;
using linvara_unit::LinvaraUnit;

class PlantedTestInput : public LinvaraUnit {
 protected:
  // The request on a thread of its own: one held by the FIFO is released (a writer opens and
  // closes it) so that the test can end, and fails the test.
  PipeRecord AskWithin(uint8_t session, const fs::path& planted) {
    std::future<PipeRecord> done =
        std::async(std::launch::async, [session] { return Ask(AddrKomm, CmdTestInput, session); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the request waits on the FIFO at " << planted;
      const int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    return done.get();
  }
};

TEST_F(PlantedTestInput, AnythingButARegularFileIsAnsweredAtOnceAsNotDone) {
  const uint8_t session = Login("PC1\\anna");
  const fs::path folder = fs::path(root_) / "drive_c" / "temp";
  fs::create_directories(folder);
  const fs::path file = folder / "fakeinfo.txt";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(AskWithin(session, file).status, StatusMore);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(AskWithin(session, file).status, StatusMore);
  // The session still answers.
  EXPECT_EQ(Poll(session).status, StatusEmpty);
}

}  // namespace

}  // namespace planted_test_input_test
