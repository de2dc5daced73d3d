// Time for everything the measurement sleeps on or stamps: the real clock, or a simulated
// clock that runs N times faster than real time (N = 0: as fast as computation allows).
#pragma once
#include <cstdint>
#include <ctime>

namespace zx {

enum class ClockMode { kReal, kSimulated };

// The process-wide clock is chosen at first use: simulated when ZARIX_SOUND=sim,
// ZARIX_LABJACK=sim or ZARIX_SIM_SPEED is set; ZARIX_SIM_SPEED=N (default 1) sets the pace;
// ZARIX_SIM_START=<seconds since 1970> sets where simulated time begins (default: now).
ClockMode ClockModeInUse();
// Speed factor of the simulated clock (1 for the real clock, 0 = as fast as possible).
double ClockSpeed();

// Monotonic milliseconds (arbitrary origin).
int64_t ClockNowMs();
// UTC milliseconds since 1970.
int64_t ClockWallMs();
// UTC seconds since 1970, as time() would give.
std::time_t ClockTime();
// Sleeps ms milliseconds of clock time (0 or less returns at once).
void ClockSleepMs(int64_t ms);

// At speed 0, simulated time advances to the earliest wake-up only when every participant
// sleeps on the clock: a thread that computes what must be done before time moves on holds a
// ClockParticipant (on its own stack: participation belongs to the thread that made it)
// for as long as it takes part. Other sleepers wait until time reaches their wake-up (which
// time may jump to) and never move it themselves. With no participant at all, any sleeper
// moves time on by itself.
class ClockParticipant {
 public:
  ClockParticipant();
  ~ClockParticipant();
  ClockParticipant(const ClockParticipant&) = delete;
  ClockParticipant& operator=(const ClockParticipant&) = delete;
};

// Sets this thread's participation aside while it lives: for a participant's wait on
// something other than the clock that may need time to move on (or may last indefinitely),
// which would otherwise freeze the clock. No effect on a thread that does not take part.
class ClockAway {
 public:
  ClockAway();
  ~ClockAway();
  ClockAway(const ClockAway&) = delete;
  ClockAway& operator=(const ClockAway&) = delete;

 private:
  bool set_aside_ = false;  // this guard took the thread out (not an outer one)
};

// Replaces the process-wide clock (tests and tools); no thread may sleep on it meanwhile.
// start_wall_ms < 0 starts simulated time at the real time.
void ClockConfigure(ClockMode mode, double speed, int64_t start_wall_ms = -1);

}  // namespace zx
