// A stand-in for the communication service's pipe DATA_TO_KOMM: records every request and
// answers it with StatusOk. Header-only; the pipe lives under the test's state root.
#pragma once
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "platform/pipe/pipe.h"
#include "tests/support/test_support.h"

class FakeKomm {
 public:
  ~FakeKomm() { Stop(); }

  bool Start(const char* pipe_name = "\\\\.\\pipe\\DATA_TO_KOMM") {
    name_ = pipe_name;
    if (zx::pipe::Create(pipe_name, listener_) != 0) return false;
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    zx::pipe::Remove(listener_, name_);
  }

  std::vector<PipeRecord> Records() {
    std::lock_guard<std::mutex> hold(lock_);
    return records_;
  }

  // Requests of that type so far.
  std::vector<PipeRecord> OfType(int16_t type) {
    std::vector<PipeRecord> out;
    for (const PipeRecord& r : Records()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  // Off: requests are taken and the pipe closed without an answer, as when the communication
  // service ends in the middle of an exchange.
  void SetAnswering(bool on) { answering_ = on; }

  // Polls (every 20 ms, up to limit_ms) until a request of that type came.
  bool WaitFor(int16_t type, int limit_ms) {
    return test_support::WaitUntil([&] { return !OfType(type).empty(); }, std::chrono::milliseconds(limit_ms),
                                   std::chrono::milliseconds(20));
  }

 private:
  void Serve() {
    for (;;) {
      int fd = zx::pipe::Accept(listener_.fd, wake_);
      if (fd < 0) {
        if (errno == ECANCELED) return;
        continue;
      }
      PipeRecord request;
      std::memset(&request, 0, sizeof request);
      ssize_t got = zx::pipe::Receive(fd, &request, sizeof request, 2000, wake_);
      if (got >= static_cast<ssize_t>(offsetof(PipeRecord, text))) {
        request.text[sizeof request.text - 1] = '\0';
        {
          std::lock_guard<std::mutex> hold(lock_);
          records_.push_back(request);
        }
        PipeRecord reply;
        std::memset(&reply, 0, sizeof reply);
        reply.sender = AddrKomm;
        reply.receiver = request.sender;
        reply.type = request.type;
        reply.status = StatusOk;
        if (answering_.load()) zx::pipe::Send(fd, &reply, sizeof reply);
      }
      zx::pipe::Close(fd);
    }
  }

  const char* name_ = "";
  zx::pipe::Listener listener_;
  int wake_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<PipeRecord> records_;
  std::atomic<bool> answering_{true};
};
