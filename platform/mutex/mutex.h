// A mutex with an owning thread and a recursion count: the owner may take it again, only
// the owner may release it, and a wait has no time-out. Programs that were written against
// such mutexes keep relying on these rules (a release by another thread simply fails).
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zx {

class OwnedMutex {
 public:
  OwnedMutex() = default;
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  // Waits until the calling thread owns the mutex (again, when it already does). Returns 0.
  int Wait();
  // Takes the mutex only when it is free or already owned by the caller.
  bool TryWait();
  // Releases one level of ownership; false (nothing changes) when the caller is not the owner.
  bool Release();
  // True when the calling thread owns the mutex.
  bool OwnedByCaller() const;
  // Recursion depth of the current owner (0 = free).
  unsigned Depth() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::thread::id owner_{};
  unsigned depth_ = 0;
};

}  // namespace zx
