// Start-up of the measuring service to a listening n0, and the store reads behind it.
//
// BM_StoreReads: the same dword reads from one key, each its own transaction ("each") and
// all inside one ReadTransaction ("batched"), in one run.
// BM_VandorToListeningN0: Vandor spawned on a fresh state root (simulated devices) until a
// client connects to n0; "fresh" starts on an empty store (every default is written),
// "again" on the store a first start left. Skipped when Vandor is not built.
// ZARIX_BENCH_VANDOR names another Vandor to measure (an older build, for comparison).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace {

namespace reg = zx::registry;
namespace fs = std::filesystem;

constexpr const char* kVandorKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
constexpr const char* kSlot0Key = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters\\0";

fs::path TempRoot(const char* tag) {
  std::string tmpl = std::string("/tmp/zx-bench-") + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void BM_StoreReads(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  const int count = int(state.range(1));
  const fs::path root = TempRoot("store");
  reg::SetStorePath(root / "registry.db");
  reg::CreateKey(reg::Hive::LocalMachine, "Bench");
  for (int i = 0; i < count; ++i)
    reg::WriteDword(reg::Hive::LocalMachine, "Bench", "v" + std::to_string(i), uint32_t(i));
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("v" + std::to_string(i));
  for (auto _ : state) {
    uint64_t sum = 0;
    auto readAll = [&] {
      for (const std::string& n : names) {
        uint32_t v = 0;
        reg::ReadDword(reg::Hive::LocalMachine, "Bench", n, v);
        sum += v;
      }
    };
    if (batched) {
      reg::ReadTransaction batch;
      readAll();
    } else {
      readAll();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel(batched ? "batched" : "each");
  reg::CloseStore();
  reg::SetStorePath({});
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A state root whose store names free ports for n0..n6 (as an installed station's does).
bool PrepareRoot(const fs::path& root, uint16_t& n0) {
  reg::SetStorePath(root / "registry.db");
  if (reg::CreateKey(reg::Hive::LocalMachine, kSlot0Key) != reg::kOk) return false;
  std::vector<int> held;
  for (int n = 0; n < 7; ++n) {
    int fd = zx::net::Listen("127.0.0.1", 0);
    if (fd < 0) return false;
    held.push_back(fd);
    const uint16_t port = uint16_t(zx::net::LocalPort(fd));
    if (n == 0) n0 = port;
    reg::WriteDword(reg::Hive::LocalMachine, kVandorKey, "protocols[" + std::to_string(n) + "].port",
                    port);
  }
  for (int fd : held) zx::net::Close(fd);
  reg::CloseStore();
  reg::SetStorePath({});
  return true;
}

std::string VandorProgram() {
  const char* other = std::getenv("ZARIX_BENCH_VANDOR");
  if (other != nullptr && *other != '\0') return other;
  // The bench sits in <build>/bench, the programs in <build>/bin: found from where this
  // program is, so its object holds no path of one checkout and the compiler cache serves it
  // to every clone.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "Vandor").string();
}

pid_t SpawnVandor(const fs::path& root) {
  const std::string program = VandorProgram();
  std::vector<std::string> env = {"ZARIX_ROOT=" + root.string(), "ZARIX_SOUND=sim",
                                  "ZARIX_LABJACK=sim", "TZ=UTC", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "Vandor";
  char* argv[] = {arg0, nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

void StopVandor(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// CPU seconds (user and system) a process has used so far; < 0 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Seconds from the spawn until n0 takes a connection (< 0 when it never did), and the
// service's CPU seconds until then (a busy machine stretches the first, hardly the second).
double StartToN0(const fs::path& root, uint16_t n0, double* cpu = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = SpawnVandor(root);
  if (pid < 0) return -1;
  double took = -1;
  for (int i = 0; i < 30000; ++i) {
    const int fd = zx::net::Connect("127.0.0.1", n0);
    if (fd >= 0) {
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (cpu != nullptr) *cpu = CpuSeconds(pid);
      zx::net::Close(fd);
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  StopVandor(pid);
  return took;
}

void BM_VandorToListeningN0(benchmark::State& state) {
  if (!fs::exists(VandorProgram())) {
    state.SkipWithError("Vandor is not built");
    return;
  }
  const bool again = state.range(0) != 0;
  double cpuTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = TempRoot("vandor");
    uint16_t n0 = 0;
    if (!PrepareRoot(root, n0)) {
      state.SkipWithError("cannot prepare the state root");
      break;
    }
    if (again && StartToN0(root, n0) < 0) {
      state.SkipWithError("Vandor did not listen on n0");
      break;
    }
    double cpu = 0;
    const double took = StartToN0(root, n0, &cpu);
    cpuTotal += cpu;
    if (took < 0) {
      state.SkipWithError("Vandor did not listen on n0");
      break;
    }
    state.SetIterationTime(took);
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["service_cpu_ms"] =
      benchmark::Counter(1000.0 * cpuTotal, benchmark::Counter::kAvgIterations);
  state.SetLabel(again ? "again" : "fresh");
}

}  // namespace

BENCHMARK(BM_StoreReads)->ArgsProduct({{0, 1}, {2000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VandorToListeningN0)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
