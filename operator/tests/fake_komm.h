// A small stand-in for the communication service's host link: one client at a time, every
// chunk with more than control bytes acknowledged with 0x06, one HostLine per chunk, the session rules of login, poll,
// logout and the records to the measuring device, and a host queue that a test fills.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/PIPES.h"
#include "platform/net/net.h"
#include "tests/support/test_support.h"

namespace fake_komm {

// One complete request as the server saw it.
struct Request {
  PipeRecord record;  // the last piece's header
  std::string text;   // the pieces' texts joined (each up to its NUL)
  int pieces = 0;
};

class Server {
 public:
  // Listens on port (0: a free one).
  explicit Server(uint16_t port = 0) {
    listen_fd_ = zx::net::Listen("127.0.0.1", port);
    port_ = static_cast<uint16_t>(zx::net::LocalPort(listen_fd_));
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() { Stop(); }

  uint16_t Port() const { return port_; }

  // Ends the server: the client and the listening socket are closed.
  void Stop() {
    stop_.store(true);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (client_fd_ >= 0) zx::net::ShutdownBoth(client_fd_);
    }
    if (listen_fd_ >= 0) zx::net::ShutdownBoth(listen_fd_);
    if (thread_.joinable()) thread_.join();
    zx::net::Close(listen_fd_);
    listen_fd_ = -1;
  }

  // Another host holds the session and polls: logins are refused with this holder.
  void SetHolder(const std::string& holder) {
    std::lock_guard<std::mutex> hold(lock_);
    holder_ = holder;
  }
  // Requests are read but never answered.
  void SetMute(bool mute) { mute_.store(mute); }

  // Queues a record for the host as the communication service does (pieces of 149).
  void Queue(uint16_t sender, int16_t type, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t at = 0;
    do {
      PipeRecord r;
      PipeClearRecord(&r);
      PipeSetHeader(&r, sender, AddrHost, type, session_);
      const size_t n = std::min<size_t>(149, text.size() - at);
      std::memcpy(r.text, text.data() + at, n);
      at += n;
      r.status = at < text.size() ? StatusMore : StatusOk;
      queue_.push_back(r);
    } while (at < text.size());
  }

  // From now on lines to the device cannot be written (the measuring service is stopped).
  void DeviceGone() { device_gone_.store(true); }
  // Called for every complete request to the device (receiver AddrDevice).
  void OnDevice(std::function<void(const Request&)> handler) {
    std::lock_guard<std::mutex> hold(lock_);
    on_device_ = std::move(handler);
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // Raw chunks as received (before the control bytes were dropped).
  std::vector<std::string> Chunks() {
    std::lock_guard<std::mutex> hold(lock_);
    return chunks_;
  }
  int Connections() const { return connections_.load(); }
  int CountType(int16_t type) {
    int n = 0;
    for (const Request& r : Requests()) n += r.record.type == type ? 1 : 0;
    return n;
  }
  bool LoggedIn() {
    std::lock_guard<std::mutex> hold(lock_);
    return logged_in_;
  }

  // Sends raw bytes to the connected client (tests of the reader).
  bool SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    if (client_fd_ < 0) return false;
    return zx::net::SendAll(client_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  void Run() {
    while (!stop_.load()) {
      const int fd = zx::net::Accept(listen_fd_);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        client_fd_ = fd;
      }
      connections_.fetch_add(1);
      Serve(fd);
      {
        std::lock_guard<std::mutex> hold(lock_);
        client_fd_ = -1;
      }
      zx::net::Close(fd);
    }
  }

  void Serve(int fd) {
    char chunk[2048];
    std::string collected;
    while (!stop_.load()) {
      const ssize_t n = zx::net::Recv(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        chunks_.emplace_back(chunk, static_cast<size_t>(n));
      }
      std::string line;
      for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(chunk[i]);
        if (c < 0x01 || c > 0x09) line.push_back(chunk[i]);
      }
      if (line.empty()) continue;  // a bare acknowledgement or probe is not answered
      const char ack = 0x06;
      zx::net::Send(fd, &ack, 1);
      PipeRecord request;
      if (PipeDecodeLine(line.data(), line.size(), &request) != 160) continue;
      request.text[149] = '\0';
      PipeRecord reply;
      if (request.status == StatusMore) {
        collected += request.text;
        PipeClearRecord(&reply);
        PipeSetHeader(&reply, request.receiver, request.sender, 0, 0);
        reply.status = StatusMore;
        std::strcpy(reply.text, kPipeWaitForMore);
      } else {
        collected += request.text;
        Request done{request, collected, 0};
        collected.clear();
        reply = Handle(done);
      }
      if (mute_.load()) continue;
      char out[180];
      PipeEncodeLine(&reply, out, sizeof out);
      zx::net::Send(fd, out, kHostLineSize);
    }
  }

  PipeRecord Handle(const Request& request) {
    std::function<void(const Request&)> device;
    PipeRecord reply;
    PipeClearRecord(&reply);
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request);
      const PipeRecord& r = request.record;
      PipeSetHeader(&reply, AddrKomm, r.sender, r.type, session_);
      std::strcpy(reply.text, "Das darf nicht zur\xFC""ckkommen!");
      const bool login = r.receiver == AddrKomm && (r.type == CmdLogin || r.type == CmdLoginForce) && r.session == 0;
      if (r.sender == AddrHost && (r.session != session_ || !logged_in_)) {
        if (login && holder_.empty()) {
          logged_in_ = true;
        } else {
          reply.session = 0;
          reply.status = StatusNotLoggedIn;
          std::snprintf(reply.text, sizeof reply.text, "%s", holder_.c_str());
          return reply;
        }
      }
      if (r.receiver == AddrKomm) {
        reply.status = StatusOk;
        reply.text[0] = '\0';
        switch (r.type) {
          case CmdLogin:
          case CmdLoginForce: std::strcpy(reply.text, "N"); break;
          case CmdLogout:
            logged_in_ = false;
            session_ = static_cast<uint8_t>(session_ == 255 ? 1 : session_ + 1);
            break;
          case CmdPoll:
            if (queue_.empty()) {
              reply.status = StatusEmpty;
              reply.type = 1;
            } else {
              reply = queue_.front();
              queue_.pop_front();
            }
            break;
          case CmdStatus: std::strcpy(reply.text, "1Fehlerfreier Betrieb"); break;
          case CmdPort: std::strcpy(reply.text, "127.0.0.1:55000"); break;
          default:
            reply.status = StatusRefused;
            std::strcpy(reply.text, "Verarbeitung nicht m\xF6glich.");
            break;
        }
        return reply;
      }
      if (r.receiver == AddrDevice) {
        // A communication service without its device passes the line on unwritten.
        reply.status = device_gone_.load() ? StatusPassedOn : StatusWritten;
        if (!device_gone_.load()) device = on_device_;
      } else {
        reply.status = StatusRefused;
      }
    }
    if (device) device(request);
    return reply;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> mute_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;  // everything below
  int client_fd_ = -1;
  uint8_t session_ = 1;
  bool logged_in_ = false;
  std::string holder_;
  std::deque<PipeRecord> queue_;
  std::vector<Request> requests_;
  std::vector<std::string> chunks_;
  std::function<void(const Request&)> on_device_;
  std::atomic<bool> device_gone_{false};
};

// Polls cond every 20 ms for up to ms; true as soon as it holds.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 15000) {
  return test_support::WaitUntil(cond, std::chrono::milliseconds(ms), std::chrono::milliseconds(20));
}

}  // namespace fake_komm
