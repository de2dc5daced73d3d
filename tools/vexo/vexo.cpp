// vexo: the product of two values plus a third, smoothed exponentially over successive
// calls. One state serves every caller and every index of the process; nothing resets it.
#include "tools/vexo/vexo.h"

#include <atomic>
#include <cstdint>

namespace {

constexpr float kNoValueYet = 9999.0f;

// Shared by all callers without a lock, as callers expect; relaxed atomic loads and stores
// keep that behaviour (a concurrent update may be lost) without a data race.
std::atomic<float> state{kNoValueYet};

}  // namespace

extern "C" __attribute__((visibility("default"))) float vexo(const float* values1, const float* values2,
                                                             const float* values3, int32_t index) {
  float x = values1[index] * values2[index] + values3[index];
  const float previous = state.load(std::memory_order_relaxed);
  if (previous != kNoValueYet) x = previous * 0.98f + x * 0.02f;
  state.store(x, std::memory_order_relaxed);
  return x;
}
