// How long the threads of a process waited for a processor while runnable, from the
// scheduler's own count (/proc/<pid>/task/<tid>/schedstat, second field). A test that holds
// a service to answering in time tells by it a service that was held (its thread blocked,
// not runnable) from one the machine did not run: on two loaded processors a runnable thread
// of a service waited up to 8.5 s for a processor while its host waited on it.
// Header-only; every test program includes what it uses. Thread ids: ThisThreadId()
// (test_support.h).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Each thread's run-queue wait so far, in ms, by thread id.
inline std::map<long, int64_t> RunQueueWaits(pid_t pid) {
  std::map<long, int64_t> waits;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return waits;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = tasks + "/" + entry->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      unsigned long long ran = 0, waited = 0;
      if (std::fscanf(f, "%llu %llu", &ran, &waited) == 2) {
        waits[std::stol(entry->d_name)] = static_cast<int64_t>(waited / 1000000ULL);
      }
      std::fclose(f);
    }
  }
  ::closedir(dir);
  return waits;
}

// Threads whose waits count together: all of a process's (`process`), or some of this
// process's own (`threads`, their ids).
struct RunQueueGroup {
  pid_t process = 0;
  std::vector<pid_t> threads;
};

// The run-queue waits of a group's threads, by thread id.
inline std::map<long, int64_t> RunQueueWaits(const RunQueueGroup& group) {
  if (group.process != 0) return RunQueueWaits(group.process);
  std::map<long, int64_t> waits;
  for (pid_t tid : group.threads) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      unsigned long long ran = 0, waited = 0;
      if (std::fscanf(f, "%llu %llu", &ran, &waited) == 2) waits[tid] = static_cast<int64_t>(waited / 1000000ULL);
      std::fclose(f);
    }
  }
  return waits;
}

// Samples the run-queue waits of the given groups every 20 ms on a thread of its own, on
// the steady clock in ms (as the tests' NowMs), until it is destroyed.
class RunQueueTimeline {
 public:
  explicit RunQueueTimeline(std::vector<RunQueueGroup> groups) : groups_(std::move(groups)) {
    Sample();
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Sample();
      }
    });
  }
  ~RunQueueTimeline() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  RunQueueTimeline(const RunQueueTimeline&) = delete;
  RunQueueTimeline& operator=(const RunQueueTimeline&) = delete;

  // How long the machine kept the groups from running between two moments: for each group
  // the longest any one of its threads waited runnable, summed over the groups (a request
  // and its answer pass through each in turn). The samples taken just before
  // `from_ms` and just after `to_ms` bound it, so it errs towards the longer.
  int64_t Starved(int64_t from_ms, int64_t to_ms) {
    bool sampled_since = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      sampled_since = points_.back().at_ms >= to_ms;
    }
    if (!sampled_since) Sample();
    std::lock_guard<std::mutex> hold(lock_);
    const Point* first = &points_.front();
    const Point* last = &points_.back();
    for (const Point& p : points_) {
      if (p.at_ms <= from_ms) first = &p;
      if (p.at_ms >= to_ms) {
        last = &p;
        break;
      }
    }
    int64_t starved = 0;
    for (size_t i = 0; i < groups_.size(); ++i) {
      int64_t longest = 0;
      for (const auto& [tid, waited] : last->waits[i]) {
        const auto before = first->waits[i].find(tid);
        longest = std::max(longest, waited - (before != first->waits[i].end() ? before->second : 0));
      }
      starved += longest;
    }
    return starved;
  }

 private:
  struct Point {
    int64_t at_ms;
    std::vector<std::map<long, int64_t>> waits;  // by group, as groups_
  };
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sample() {
    Point p{Now(), {}};
    for (const RunQueueGroup& group : groups_) p.waits.push_back(RunQueueWaits(group));
    std::lock_guard<std::mutex> hold(lock_);
    points_.push_back(std::move(p));
  }

  std::vector<RunQueueGroup> groups_;
  std::mutex lock_;
  std::vector<Point> points_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
