#include "platform/clock/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zx {
namespace {

int64_t RealSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t RealWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shared by every thread that reads or sleeps on the clock; guarded by mu.
struct ClockState {
  std::mutex mu;
  std::condition_variable cv;
  bool configured = false;
  ClockMode mode = ClockMode::kReal;
  double speed = 1.0;
  int64_t start_wall = 0;      // simulated wall time at the anchor
  int64_t anchor_steady = 0;   // real steady time of the anchor (speed > 0)
  int64_t virtual_elapsed = 0; // simulated ms since the anchor (speed 0)
  std::multiset<int64_t> deadlines;  // wake-up times (elapsed ms) of sleepers at speed 0
  int participants = 0;
};

ClockState& State() {
  static ClockState s;
  return s;
}

bool EnvSet(const char* name, const char* value = nullptr) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  return value == nullptr || std::string(v) == value;
}

void ConfigureLocked(ClockState& s, ClockMode mode, double speed, int64_t start_wall_ms) {
  s.mode = mode;
  s.speed = mode == ClockMode::kReal ? 1.0 : (speed < 0 ? 1.0 : speed);
  s.start_wall = start_wall_ms >= 0 ? start_wall_ms : RealWallMs();
  s.anchor_steady = RealSteadyMs();
  s.virtual_elapsed = 0;
  s.configured = true;
}

void EnsureConfiguredLocked(ClockState& s) {
  if (s.configured) return;
  bool sim = EnvSet("ZARIX_SOUND", "sim") || EnvSet("ZARIX_LABJACK", "sim") ||
             EnvSet("ZARIX_SIM_SPEED");
  double speed = 1.0;
  if (const char* v = std::getenv("ZARIX_SIM_SPEED"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && d >= 0) speed = d;
  }
  int64_t start = -1;
  if (const char* v = std::getenv("ZARIX_SIM_START"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long long secs = std::strtoll(v, &end, 10);
    if (end != v && secs >= 0) start = static_cast<int64_t>(secs) * 1000;
  }
  ConfigureLocked(s, sim ? ClockMode::kSimulated : ClockMode::kReal, speed, start);
}

// Simulated milliseconds since the anchor.
int64_t ElapsedLocked(const ClockState& s) {
  if (s.speed == 0) return s.virtual_elapsed;
  return static_cast<int64_t>(static_cast<double>(RealSteadyMs() - s.anchor_steady) * s.speed);
}

}  // namespace

ClockMode ClockModeInUse() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  return s.mode;
}

double ClockSpeed() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  return s.speed;
}

int64_t ClockNowMs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  if (s.mode == ClockMode::kReal) return RealSteadyMs();
  return ElapsedLocked(s);
}

int64_t ClockWallMs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  if (s.mode == ClockMode::kReal) return RealWallMs();
  return s.start_wall + ElapsedLocked(s);
}

std::time_t ClockTime() { return static_cast<std::time_t>(ClockWallMs() / 1000); }

void ClockSleepMs(int64_t ms) {
  if (ms <= 0) return;
  ClockState& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  if (s.mode == ClockMode::kReal || s.speed != 0) {
    double real_ms = s.mode == ClockMode::kReal ? static_cast<double>(ms)
                                                : static_cast<double>(ms) / s.speed;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(real_ms * 1000.0)));
    return;
  }
  // Speed 0: wait until simulated time reaches the deadline. Time moves on to the earliest
  // deadline once every participant sleeps and no woken sleeper is still on its way out.
  int64_t deadline = s.virtual_elapsed + ms;
  auto it = s.deadlines.insert(deadline);
  while (s.virtual_elapsed < deadline) {
    int needed = s.participants > 0 ? s.participants : 1;
    bool none_due = *s.deadlines.begin() > s.virtual_elapsed;
    if (none_due && static_cast<int>(s.deadlines.size()) >= needed) {
      s.virtual_elapsed = *s.deadlines.begin();
      s.cv.notify_all();
      continue;
    }
    // A participant that is busy computing will come back; wake now and then to re-check.
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  s.deadlines.erase(it);
  s.cv.notify_all();
}

ClockParticipant::ClockParticipant() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  ++s.participants;
}

ClockParticipant::~ClockParticipant() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  --s.participants;
  s.cv.notify_all();
}

void ClockConfigure(ClockMode mode, double speed, int64_t start_wall_ms) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  ConfigureLocked(s, mode, speed, start_wall_ms);
}

}  // namespace zx
