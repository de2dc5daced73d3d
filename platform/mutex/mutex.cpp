/*
 * Implements the owned recursive mutex with one internal std::mutex guarding an owner thread id
 * and a depth count, plus a condition variable on which Wait blocks until the depth falls to zero.
 * When Release by the owner brings the depth to zero, it clears the owner and wakes one waiter.
 */
#include "platform/mutex/mutex.h"

namespace zx {

int OwnedMutex::Wait() {
  std::unique_lock<std::mutex> guard(lock_);
  const auto self = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return 0;
  }
  // The predicate is checked again after every wake, so a spurious wake-up, or a TryWait that took
  // the mutex first, sends the waiter back to waiting.
  freed_.wait(guard, [this] { return depth_ == 0; });
  owner_ = self;
  depth_ = 1;
  return 0;
}

bool OwnedMutex::TryWait() {
  std::lock_guard<std::mutex> guard(lock_);
  const auto self = std::this_thread::get_id();
  if (depth_ == 0) {
    owner_ = self;
    depth_ = 1;
    return true;
  }
  if (owner_ == self) {
    ++depth_;
    return true;
  }
  return false;
}

bool OwnedMutex::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  if (--depth_ == 0) {
    owner_ = std::thread::id{};
    freed_.notify_one();
  }
  return true;
}

bool OwnedMutex::OwnedByCaller() const {
  std::lock_guard<std::mutex> guard(lock_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

unsigned OwnedMutex::Depth() const {
  std::lock_guard<std::mutex> guard(lock_);
  return depth_;
}

}  // namespace zx
