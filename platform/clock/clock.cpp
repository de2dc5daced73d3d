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
  std::multiset<int64_t> deadlines;  // wake-up times (elapsed ms) of all sleepers at speed 0
  int participants = 0;           // threads taking part (counted once per thread)
  int sleeping_participants = 0;  // of those, how many sleep on the clock now
};

// How many ClockParticipants this thread holds; while it is away, the count set aside.
thread_local int t_participating = 0;
thread_local int t_away = 0;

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

// At speed 0, moves time on to the earliest wake-up when every participant sleeps (with no
// participant, when anyone sleeps) and no sleeper that is due is still on its way out.
bool AdvanceIfIdleLocked(ClockState& s) {
  if (s.mode != ClockMode::kSimulated || s.speed != 0 || s.deadlines.empty()) return false;
  const int64_t earliest = *s.deadlines.begin();
  if (earliest <= s.virtual_elapsed) return false;
  if (s.participants > 0 && s.sleeping_participants < s.participants) return false;
  s.virtual_elapsed = earliest;
  s.cv.notify_all();
  return true;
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
  // Speed 0: wait until simulated time reaches the deadline. Only a participant's sleep
  // lets time move on; any sleeper's deadline is a time it may move on to.
  const bool participant = t_participating > 0;
  int64_t deadline = s.virtual_elapsed + ms;
  auto it = s.deadlines.insert(deadline);
  if (participant) ++s.sleeping_participants;
  while (s.virtual_elapsed < deadline) {
    if (AdvanceIfIdleLocked(s)) continue;
    // Every change that could let time move on notifies; the time-out is only a safety net.
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (participant) --s.sleeping_participants;
  s.deadlines.erase(it);
  s.cv.notify_all();
}

ClockParticipant::ClockParticipant() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  EnsureConfiguredLocked(s);
  if (t_away > 0) {
    ++t_away;  // joins when the thread comes back
    return;
  }
  if (t_participating++ == 0) ++s.participants;
}

ClockParticipant::~ClockParticipant() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (t_away > 0) {
    --t_away;
    return;
  }
  if (--t_participating == 0) {
    --s.participants;
    AdvanceIfIdleLocked(s);
    s.cv.notify_all();
  }
}

ClockAway::ClockAway() {
  if (t_participating == 0) return;
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  t_away = t_participating;
  t_participating = 0;
  set_aside_ = true;
  --s.participants;
  AdvanceIfIdleLocked(s);
  s.cv.notify_all();
}

ClockAway::~ClockAway() {
  if (!set_aside_) return;
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  t_participating = t_away;
  t_away = 0;
  ++s.participants;
}

void ClockConfigure(ClockMode mode, double speed, int64_t start_wall_ms) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  ConfigureLocked(s, mode, speed, start_wall_ms);
}

}  // namespace zx
