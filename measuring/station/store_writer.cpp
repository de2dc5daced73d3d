/*
 * Queues settings-store writes and jobs from any thread and carries them out on one background
 * thread, so callers never wait on a store another process may hold. Callers fill g_writer under
 * its mutex and wake the thread. Run takes the whole queue at once, writes each value through
 * WriteOneBy with one deadline per round and then runs the jobs. Note turns each outcome into
 * counts and at most one event per run of refusals. StoreWriterStop drains what was queued before
 * it and joins the thread.
 */
#include "measuring/station/store_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/SERVICE.h"
#include "measuring/station/messages.h"
#include "measuring/station/slots.h"
#include "platform/registry/registry.h"

namespace {

// Longer values are counted as dropped when queued, so no queued value exceeds 512 bytes.
constexpr size_t kValueMax = 512;  // bytes of one queued value

struct Pending {
  std::string key;
  std::string name;
  StoredType type = StoredType::kBinary;
  std::vector<uint8_t> data;
  bool (*stillWanted)(uint64_t) = nullptr;  // asked just before the write, when set
  uint64_t token = 0;
};

struct Writer {
  std::mutex lock;
  std::condition_variable wake;  // work queued, or stop asked
  std::condition_variable idle;  // the queue ran empty
  std::vector<Pending> values;   // in the order first queued
  std::vector<void (*)()> jobs;
  bool stop = false;
  bool busy = false;  // the thread works on what it took out of the queue
  std::thread thread;
  StoreWriterCounts counts;
  bool failing = false;        // the last write was refused (told once)
  uint64_t refusedSince = 0;   // refused in this stretch
};
// The one writer state that every function here shares; its fields are read and changed only while
// lock is held.
Writer g_writer;

// One value into the store; the store's error, 0 when it took it.
int WriteOne(const Pending& p) {
  StoreWriteFailureReset();
  int ok = 0;
  switch (p.type) {
    case StoredType::kDword: {
      uint32_t v = 0;
      // Copies at most four bytes; a shorter or empty value leaves the rest of v zero.
      std::memcpy(&v, p.data.data(), std::min<size_t>(4, p.data.size()));
      ok = KeyWriteDword(p.key.c_str(), p.name.c_str(), v);
      break;
    }
    case StoredType::kString: {
      const std::string text(p.data.begin(), p.data.end());
      ok = KeyWriteString(p.key.c_str(), p.name.c_str(), text.c_str(), 1);
      break;
    }
    case StoredType::kBinary:
      ok = KeyWriteBinary(p.key.c_str(), p.name.c_str(), p.data.data(), p.data.size());
      break;
  }
  const int error = StoreWriteFailureGet().error;
  StoreWriteFailureReset();
  // The KeyWrite calls report success as nonzero. A failure with no recorded error becomes
  // kFileNotFound, so a refusal never reads as 0.
  if (ok != 0) return 0;
  return error != 0 ? error : zx::registry::kFileNotFound;
}

// One value, waiting for a store another process holds until `deadline`, in short tries: a
// call that waits holds the process's store, and a statement's write would wait behind this
// thread's whole busy time before its own.
int WriteOneBy(const Pending& p, std::chrono::steady_clock::time_point deadline) {
  constexpr auto kRetry = std::chrono::milliseconds(20);
  zx::registry::BusyLimit short_tries(0);
  for (;;) {
    const int error = WriteOne(p);
    // Only a locked store is retried, every 20 ms, and only while the next try would start before
    // the deadline. With the deadline 50 ms away, tries run at 0, 20 and 40 ms, and the last
    // returns kStoreLocked. Success or any other error returns at once.
    if (error != zx::registry::kStoreLocked || std::chrono::steady_clock::now() + kRetry > deadline) return error;
    std::this_thread::sleep_for(kRetry);
  }
}

// Counts the outcome; the first refusal of a stretch goes to the event log.
void Note(const Pending& p, int error) {
  bool tell = false;
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> hold(g_writer.lock);
    if (error == 0) {
      ++g_writer.counts.written;
      g_writer.failing = false;
      g_writer.refusedSince = 0;
      return;
    }
    ++g_writer.counts.refused;
    ++g_writer.refusedSince;
    tell = !g_writer.failing;
    before = g_writer.counts.refused - 1;
    g_writer.failing = true;
  }
  if (!tell) return;
  char text[400];
  std::snprintf(text, sizeof text,
                "a value the measurement determined was not stored (%s): %s; later ones are tried as they come "
                "(%llu refused before)",
                p.name.c_str(), zx::registry::ErrorText(error).c_str(), static_cast<unsigned long long>(before));
  ShellReportEvent(ServiceEventWarning, MessageStoreUnusable, text);
}

void Run() {
  std::unique_lock<std::mutex> hold(g_writer.lock);
  for (;;) {
    g_writer.wake.wait(hold, [] { return g_writer.stop || !g_writer.values.empty() || !g_writer.jobs.empty(); });
    // The loop ends only when stopped and both queues are empty, so a stop first drains everything
    // queued before it.
    if (g_writer.values.empty() && g_writer.jobs.empty()) break;  // stop asked, nothing left
    std::vector<Pending> values;
    std::vector<void (*)()> jobs;
    // Taking the whole queue lets callers queue while this round writes; a value queued again now
    // starts a new entry instead of replacing one in flight.
    values.swap(g_writer.values);
    jobs.swap(g_writer.jobs);
    // busy keeps StoreWriterIdle from reporting idle while the taken batch is still being worked
    // on.
    g_writer.busy = true;
    hold.unlock();
    // One busy time for the round, not one per value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zx::registry::BusyMillis());
    for (const Pending& p : values) {
      // Asked without the lock; a false answer counts the value as replaced and skips the write.
      if (p.stillWanted != nullptr && !p.stillWanted(p.token)) {
        std::lock_guard<std::mutex> count(g_writer.lock);
        ++g_writer.counts.replaced;
        continue;
      }
      Note(p, WriteOneBy(p, deadline));
    }
    for (void (*job)() : jobs) job();
    hold.lock();
    g_writer.busy = false;
    if (g_writer.values.empty() && g_writer.jobs.empty()) g_writer.idle.notify_all();
  }
  g_writer.idle.notify_all();
}

}  // namespace

void StoreWriterStart() {
  std::lock_guard<std::mutex> hold(g_writer.lock);
  // A running thread makes this a no-op; clearing stop lets a thread started after StoreWriterStop
  // run.
  if (g_writer.thread.joinable()) return;
  g_writer.stop = false;
  g_writer.thread = std::thread(Run);
}

void StoreWriterStop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(g_writer.lock);
    g_writer.stop = true;
    // The handle is moved out under the lock and joined after it is released, because Run needs
    // the lock to drain; a second stop finds an empty handle.
    thread.swap(g_writer.thread);
  }
  g_writer.wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool StoreWriteLater(const char* key, const char* name, StoredType type, const void* data, size_t size) {
  return StoreWriteLaterWhile(nullptr, 0, key, name, type, data, size);
}

bool StoreWriteLaterWhile(bool (*still_wanted)(uint64_t), uint64_t token, const char* key, const char* name,
                          StoredType type, const void* data, size_t size) {
  // Null key or name, null data with a nonzero size, or more than kValueMax bytes: counted as
  // dropped, never queued.
  if (key == nullptr || name == nullptr || (data == nullptr && size != 0) || size > kValueMax) {
    std::lock_guard<std::mutex> hold(g_writer.lock);
    ++g_writer.counts.dropped;
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(g_writer.lock);
    Pending* slot = nullptr;
    for (Pending& p : g_writer.values) {
      if (p.key == key && p.name == name) slot = &p;
    }
    // A repeat keeps its place and takes the new type, data, question and token, so a
    // StoreWriteLater repeat clears still_wanted.
    if (slot != nullptr) {
      ++g_writer.counts.replaced;
    } else if (g_writer.values.size() >= static_cast<size_t>(kStoreWriterSlots)) {
      ++g_writer.counts.dropped;
      return false;
    } else {
      g_writer.values.emplace_back();
      slot = &g_writer.values.back();
      slot->key = key;
      slot->name = name;
    }
    slot->type = type;
    slot->stillWanted = still_wanted;
    slot->token = token;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    slot->data.assign(bytes, bytes + size);
  }
  g_writer.wake.notify_one();
  return true;
}

bool StoreJobLater(void (*job)()) {
  if (job == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(g_writer.lock);
    for (void (*j)() : g_writer.jobs) {
      if (j == job) return true;
    }
    if (g_writer.jobs.size() >= static_cast<size_t>(kStoreWriterSlots)) return false;
    g_writer.jobs.push_back(job);
  }
  g_writer.wake.notify_one();
  return true;
}

bool StoreWriterIdle(int limit_ms) {
  std::unique_lock<std::mutex> hold(g_writer.lock);
  return g_writer.idle.wait_for(hold, std::chrono::milliseconds(limit_ms), [] {
    return g_writer.values.empty() && g_writer.jobs.empty() && !g_writer.busy;
  });
}

StoreWriterCounts StoreWriterCountsGet() {
  std::lock_guard<std::mutex> hold(g_writer.lock);
  return g_writer.counts;
}
