// The data repeater's store against a plain append loop of the same bytes: lines per second
// of HandleLine (archive and current-block file, as the second instance stores them, so no
// pipe requests take part) and of one write() per line to a file kept open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "relay/Quilvex/quilvex.h"

namespace {

const char kHeader[] = "SDR 210305120000 UTC AVE  1800 MIN    40 MAX   500 NOI     0 STP    20";
const char kLine[] = "  40   1.23   4.56   7.89  12.3  45.6  78.9   0.12   0.34   0.56  99  99  99";

time_t FixedNow() { return 1614945600; }  // 2021-03-05 12:00:00 UTC

std::string MakeRoot() {
  char tmpl[] = "/tmp/bench_quilvex_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  setenv("ZARIX_ROOT", tmpl, 1);
  unsetenv("ZarixRoot");
  return tmpl;
}

void BM_QuilvexStore(benchmark::State& state) {
  const std::string root = MakeRoot();
  std::snprintf(g_data.averaged_path, sizeof g_data.averaged_path, "%s", "C:\\ZARIX\\Daten");
  std::snprintf(g_data.instantaneous_path, sizeof g_data.instantaneous_path, "%s", "C:\\ZARIX\\Rohdaten");
  std::snprintf(g_data.averaged_file, sizeof g_data.averaged_file, "%s", "C:\\ZARIX\\AktDaten\\Daten%s");
  std::snprintf(g_data.instantaneous_file, sizeof g_data.instantaneous_file, "%s",
                "C:\\ZARIX\\AktDaten\\Rohdaten%s");
  g_data.second_instance = 1;
  DataStoreReset();
  DataSetClock(FixedNow);
  char header[sizeof kHeader];
  std::memcpy(header, kHeader, sizeof kHeader);
  HandleLine(header);
  char line[sizeof kLine];
  for (auto _ : state) {
    std::memcpy(line, kLine, sizeof kLine);
    HandleLine(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kLine + 1));
  DataStoreClose();
  DataSetClock(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_QuilvexStore);

// The yardstick: the same line with CR LF, one write() each, to a file kept open.
void BM_PlainAppend(benchmark::State& state) {
  const std::string root = MakeRoot();
  const std::string text = std::string(kLine) + "\r\n";
  const int fd = ::open((root + "/plain.SDR").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  ::close(fd);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PlainAppend);

}  // namespace

BENCHMARK_MAIN();
