// What the svcctl tests share: a fresh state root with its store, svcctl run as a program
// with its output captured, and nothing left running or on disk afterwards.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/test_paths.h"

namespace svcctl_fixture {

// The minimal service the tests install.
inline const std::string kProbe = test_paths::TestsDir() + "/svcctl_probe";

class SvcctlRoot : public ::testing::Test {
 protected:
  // A fresh root named after prefix ("/tmp/<prefix>XXXXXX"), the store in it.
  void MakeRoot(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    zx::registry::SetStorePath(root_ / "registry.db");
  }

  void TearDown() override {
    zx::registry::CloseStore();
    std::error_code ec;
    // A service a failed test left running is ended by the pid its host wrote.
    if (std::filesystem::is_directory(root_ / "run", ec)) {
      for (const auto& e : std::filesystem::directory_iterator(root_ / "run", ec)) {
        if (e.path().extension() != ".pid") continue;
        long pid = 0;
        std::ifstream(e.path()) >> pid;
        if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    unsetenv("ZARIX_ROOT");
  }

  // Runs svcctl; its exit code, and what it printed (both streams) in out. -1 when it did
  // not end within limit_ms (it is then killed).
  int Run(const std::vector<std::string>& args, std::string& out, int limit_ms = 60000) {
    std::vector<std::string> argv = {std::string(ZARIX_BIN_DIR) + "/svcctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::path capture = root_ / "svcctl.txt";
    std::filesystem::remove(capture);
    zx::process::SpawnOptions opt;
    opt.output_path = capture.string();
    int code = -1;
    pid_t pid = 0;
    if (zx::process::Spawn(argv, opt, pid) != 0) return -1;
    if (zx::process::Wait(pid, limit_ms, code) != 0) {
      kill(pid, SIGKILL);
      zx::process::Wait(pid, -1, code);
      return -1;
    }
    std::ifstream in(capture);
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return code;
  }

  std::filesystem::path root_;
};

}  // namespace svcctl_fixture
