// In-process fixture for the service's modules: a fresh state root and store, a settable
// clock, a recording link and waits that return at once (recorded). Header-only.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Source/BUFFER.h"
#include "Source/PIPES.h"
#include "Source/REGISTRY.h"
#include "platform/registry/registry.h"
#include "relay/Linvara/linvara.h"
#include "tests/support/test_support.h"

namespace linvara_unit {

namespace reg = zx::registry;

constexpr const char* kLinvaraKey = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";

// The service's clock, read through FakeNow. Tests move it by hand, and RecordPause moves it by
// the whole seconds of each wait.
inline time_t g_now = 0;
inline std::mutex g_record_lock;
inline std::vector<std::string> g_writes;  // what reached the link
inline std::vector<int> g_pauses;          // waits asked for, in ms
// While this is above zero, RecordWrite counts it down by one and reports a failure without
// recording the write.
inline int g_failing_writes = 0;           // the next n link writes fail

inline time_t FakeNow() { return g_now; }

// Returns 0 when the write is recorded and 1 when it fails. The lock guards the shared vectors,
// which Writes and RecordPause also use.
inline int RecordWrite(const void* data, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_record_lock);
  if (g_failing_writes > 0) {
    --g_failing_writes;
    return 1;
  }
  g_writes.emplace_back(static_cast<const char*>(data), length);
  return 0;
}

// Returns at once. Only whole seconds reach the clock: a wait of 1500 ms adds 1 s, and a wait of
// 999 ms adds nothing.
inline bool RecordPause(int ms) {
  std::lock_guard<std::mutex> hold(g_record_lock);
  g_pauses.push_back(ms);
  g_now += ms / 1000;
  return true;
}

// Returns a copy taken under the lock, so a test reads a fixed snapshot.
inline std::vector<std::string> Writes() {
  std::lock_guard<std::mutex> hold(g_record_lock);
  return g_writes;
}

class LinvaraUnit : public ::testing::Test {
 protected:
  // Registry paths resolve against the base key, so the store is reopened and the key created
  // before it is set as the base. TZ is set to UTC so that times are formatted the same on every
  // machine.
  void SetUp() override {
    LinvaraInstallHooks();  // as main does: the service's error events, pipe and link hooks
    root_ = test_support::MakeRoot("linvara_unit_");
    ASSERT_FALSE(root_.empty());
    setenv("TZ", "UTC", 1);
    tzset();
    reg::CloseStore();
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kLinvaraKey), reg::kOk);
    RegistryClearBaseKey();
    ASSERT_EQ(RegistrySetBaseKey(kLinvaraKey), 0);
    ASSERT_EQ(BufferInit(), 0);
    ASSERT_EQ(HostQueueInit(), 0);
    ASSERT_EQ(PipeInit(), 0);
    g_now = 1700000000;  // 2023-11-14 22:13:20 UTC
    {
      std::lock_guard<std::mutex> hold(g_record_lock);
      g_writes.clear();
      g_pauses.clear();
      g_failing_writes = 0;
    }
    LinvaraSetClock(FakeNow);
    LinvaraSetLinkWriter(RecordWrite);
    LinvaraSetPause(RecordPause);
    g_settings.baud_rate = 0;
    g_settings.time_sync = 1;
    g_settings.time_set_delay = 30;
    g_settings.set_device_time = 0;
    g_settings.tarnel_mode = 0;
    g_settings.qlm_mode = 0;
    g_state = 1;
    g_no_error_service = true;
    LinvaraSetPort("127.0.0.1:55000");
    // No session, an empty queue, nothing pending.
    HostSessionResetStretches();
    // Logging in and out leaves no session but writes one login event, which is why tests expect
    // one more login event than their own.
    HostLogin("reset\\reset");
    HostLogout();
    ReceivedReset();
    RepeatClear();
    TimeSyncCancel();
    HostLinkResetPieces();
  }

  // The hooks are cleared and the store closed before the root is removed.
  void TearDown() override {
    HostLogout();
    LinvaraSetClock(nullptr);
    LinvaraSetLinkWriter(nullptr);
    LinvaraSetPause(nullptr);
    RegistryClearBaseKey();
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }

  static PipeRecord Record(uint16_t receiver, int16_t type, uint8_t session, const std::string& text,
                           uint16_t sender = AddrHost) {
    PipeRecord r;
    PipeClearRecord(&r);
    PipeSetHeader(&r, sender, receiver, type, session);
    // snprintf cuts a text that is too long to fit the record's text field and always ends it with
    // a NUL.
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    return r;
  }

  // One complete request as the pipe server hands it over.
  static PipeRecord Ask(uint16_t receiver, int16_t type, uint8_t session, const std::string& text = "",
                        uint16_t sender = AddrHost) {
    PipeRecord request = Record(receiver, type, session, text, sender);
    // The collected bytes are the text plus its NUL: "ports\n\n" is passed as 8 bytes.
    std::vector<char> collected(text.begin(), text.end());
    collected.push_back('\0');
    PipeRecord reply;
    DispatchRequest(collected.data(), static_cast<uint32_t>(collected.size()), &request, &reply);
    return reply;
  }

  // Logs in as computer\user; the new session byte.
  static uint8_t Login(const std::string& who) {
    PipeRecord reply = Ask(AddrKomm, CmdLogin, 0, who);
    // A failed login is only reported, and its session byte is still returned.
    EXPECT_EQ(reply.status, StatusOk) << reply.text;
    return reply.session;
  }

  static PipeRecord Poll(uint8_t session, bool merge = false) {
    // The text "M" asks the poll to merge like entries.
    return Ask(AddrKomm, CmdPoll, session, merge ? "M" : "");
  }

  std::string Events() { return test_support::ReadFile(root_ + "/log/events.log"); }

  // The id is matched with its quotes, so "0x20002390" does not count an id that merely contains
  // it.
  int CountEvents(const std::string& id) { return test_support::CountOf(Events(), "\"" + id + "\""); }

  std::string root_;
};

}  // namespace linvara_unit
