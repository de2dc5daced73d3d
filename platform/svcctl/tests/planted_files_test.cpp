// What another local user could plant in the state root holds nothing: a FIFO under the name
// of any file svcctl or a service reads or writes makes the command end at once and say why,
// and a service started through svcctl under a creation mask of 000 makes nothing open to
// others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/svcctl/tests/svcctl_fixture.h"

namespace planted_files_test {

namespace fs = std::filesystem;

namespace {

// A command that waits on a FIFO never ends by itself: a row that takes this long failed.
constexpr int kHangMs = 10000;

class PlantedFiles : public svcctl_fixture::SvcctlRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("zx-svcctl-planted-"));
    setenv("ZARIX_SVCCTL_WAIT_MS", "5000", 1);
  }
  void TearDown() override {
    unsetenv("ZARIX_SVCCTL_WAIT_MS");
    SvcctlRoot::TearDown();
  }
};

struct Row {
  const char* what;
  const char* service;     // installed fresh for the row
  bool running;            // started before the FIFO is planted
  const char* planted;     // under the state root; <S> stands for the service's name
  std::vector<std::string> command;  // <S> likewise
  int exit_code;
  const char* told;        // what svcctl says
};

std::string Named(std::string text, const std::string& service) {
  for (size_t at = text.find("<S>"); at != std::string::npos; at = text.find("<S>")) text.replace(at, 3, service);
  return text;
}

TEST_F(PlantedFiles, AFifoUnderAnyNameEndsTheCommandAndIsTold) {
  const std::vector<Row> rows = {
      {"status file, status", "Probe1", false, "run/<S>.status", {"status", "<S>"}, 1, "is not a regular file"},
      {"status file, stop", "Probe2", false, "run/<S>.status", {"stop", "<S>"}, 1, "is not a regular file"},
      {"pid file, stop", "Probe3", false, "run/<S>.pid", {"stop", "<S>"}, 1, "is not running"},
      {"pid file, status", "Probe4", false, "run/<S>.pid", {"status", "<S>"}, 0, "<S>: STOPPED"},
      {"event log, a start that fails", "FailProbe5", false, "log/events.log", {"start", "<S>"}, 1,
       "<S> stopped during start, exit code 0xE0004E20"},
      {"service output, start", "Probe6", false, "log/<S>.out", {"start", "<S>"}, 1, "is not a regular file"},
      {"store journal, start", "Probe7", false, "registry.db-wal", {"start", "<S>"}, 1, "not a regular file"},
      // The service host writes its files by a rename, over whatever lay under the name.
      {"pid file, start", "Probe8", false, "run/<S>.pid", {"start", "<S>"}, 0, "<S>: RUNNING"},
      {"status file of a running service, stop", "Probe9", true, "run/<S>.status", {"stop", "<S>"}, 0,
       "<S>: STOPPED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string service = row.service;
    std::string out;
    ASSERT_EQ(Run({"install", service, svcctl_fixture::kProbe}, out), 0) << out;
    if (row.running) {
      ASSERT_EQ(Run({"start", service}, out), 0) << out;
    }
    const fs::path planted = root_ / Named(row.planted, service);
    fs::create_directories(planted.parent_path());
    fs::remove(planted);
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0) << planted;
    std::vector<std::string> command;
    for (const std::string& word : row.command) command.push_back(Named(word, service));
    const int code = Run(command, out, kHangMs);
    fs::remove(planted);
    if (code == -1) {
      ADD_FAILURE() << "svcctl did not end: it waits on the FIFO at " << planted;
      continue;
    }
    EXPECT_EQ(code, row.exit_code) << out;
    EXPECT_NE(out.find(Named(row.told, service)), std::string::npos) << out;
    if (Run({"status", service}, out) == 0 && out.find("RUNNING") != std::string::npos) {
      EXPECT_EQ(Run({"stop", service}, out), 0) << out;
    }
  }
}

// Started through svcctl without the units, under a mask that takes nothing away: what the
// service and svcctl make is still closed to others (folders 0750, files 0640).
TEST_F(PlantedFiles, NothingMadeIsOpenToOthersUnderAMaskOf000) {
  const mode_t before = umask(0);
  std::string out;
  const int installed = Run({"install", "Probe", svcctl_fixture::kProbe}, out);
  const int started = Run({"start", "Probe"}, out);
  umask(before);
  ASSERT_EQ(installed, 0) << out;
  ASSERT_EQ(started, 0) << out;
  int seen = 0;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(lstat(it->path().c_str(), &st), 0);
    if (S_ISSOCK(st.st_mode) || it->path().filename() == "svcctl.txt") continue;  // the test's own capture
    ++seen;
    const mode_t most = S_ISDIR(st.st_mode) ? 0750 : 0640;
    EXPECT_EQ(st.st_mode & 07777 & ~most, 0u) << it->path() << " has mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_GE(seen, 6);  // log/, run/, the store, the event log, the status and pid files
  EXPECT_EQ(Run({"stop", "Probe"}, out), 0) << out;
}

}  // namespace

}  // namespace planted_files_test
