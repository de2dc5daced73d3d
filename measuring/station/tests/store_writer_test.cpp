// The store's thread against the real store: values queued before the thread runs are
// written once (the newest of each), a full queue drops and counts, and a store held by
// another process refuses a stretch of writes that the event log tells once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace store_writer_test {

namespace {

namespace reg = zx::registry;
// Runs the store writer thread against a real registry database under a fresh root. Values are
// queued with StoreWriteLater, StoreWriterStart begins writing, and StoreWriterIdle waits until
// the queue drains. The tests then read the database back directly. The writer's counters build up
// over the whole process, so each test compares their differences taken before and after. TearDown
// stops the thread before it closes the store.
constexpr reg::Hive kHklm = reg::Hive::LocalMachine;

class StoreWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short busy wait: a held store refuses within a test's patience.
    setenv("ZARIX_STORE_BUSY_MS", "100", 1);
    root_ = test_support::MakeRoot("store_writer_");
    ASSERT_FALSE(root_.empty());
    reg::SetStorePath(root_ + "/registry.db");
    ASSERT_EQ(reg::CreateKey(kHklm, kSlot0Key), reg::kOk);
  }
  void TearDown() override {
    // The thread is stopped before the store is closed, so that no queued write runs against a
    // closed store.
    StoreWriterStop();
    reg::CloseStore();
    unsetenv("ZARIX_STORE_BUSY_MS");
    test_support::RemoveRoot(root_);
  }
  uint8_t Byte(const char* name) {
    reg::Value v;
    // 0xFF means the value is missing or is not one byte, and no test queues that value.
    if (reg::QueryValue(kHklm, kSlot0Key, name, v) != reg::kOk || v.data.size() != 1) return 0xFF;
    return v.data[0];
  }
  std::string root_;
};

TEST_F(StoreWriter, NewestValueWinsAndAFullQueueCounts) {
  const StoreWriterCounts before = StoreWriterCountsGet();
  // Three writes of "a" before the thread starts share one queue entry. The newest, 2, is written,
  // and the replaced count rises by 2.
  for (uint8_t v = 0; v < 3; ++v) ASSERT_TRUE(StoreWriteLater(kSlot0Key, "a", StoredType::kBinary, &v, 1));
  for (int n = 1; n < kStoreWriterSlots; ++n) {
    const std::string name = "v" + std::to_string(n);
    const uint8_t v = 7;
    ASSERT_TRUE(StoreWriteLater(kSlot0Key, name.c_str(), StoredType::kBinary, &v, 1));
  }
  const uint8_t v = 9;
  // "a" plus kStoreWriterSlots-1 other names fill the queue, so this write is dropped and counted.
  EXPECT_FALSE(StoreWriteLater(kSlot0Key, "one_too_many", StoredType::kBinary, &v, 1));
  StoreWriterStart();
  ASSERT_TRUE(StoreWriterIdle(20000));
  const StoreWriterCounts after = StoreWriterCountsGet();
  EXPECT_EQ(Byte("a"), 2);
  EXPECT_EQ(Byte("v1"), 7);
  EXPECT_EQ(Byte("one_too_many"), 0xFF);
  EXPECT_EQ(after.written - before.written, static_cast<uint64_t>(kStoreWriterSlots));
  EXPECT_EQ(after.replaced - before.replaced, 2u);
  EXPECT_EQ(after.dropped - before.dropped, 1u);
}

TEST_F(StoreWriter, RefusalsOfAStretchAreToldOnce) {
  StoreWriterStart();
  // The test's own handle is closed. BEGIN IMMEDIATE with an update then gives the second
  // connection the write lock, so every write from the thread is refused after the short busy
  // wait.
  reg::CloseStore();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE keys SET mtime = mtime;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const StoreWriterCounts before = StoreWriterCountsGet();
  for (uint8_t v = 0; v < 3; ++v) {
    const std::string name = "sdr_prmtr[" + std::to_string(v) + "].range";
    ASSERT_TRUE(StoreWriteLater(kSlot0Key, name.c_str(), StoredType::kBinary, &v, 1));
    // Waiting after each write makes three separate refusals. The event log still records the
    // stretch only once, naming the first value and the lock.
    ASSERT_TRUE(StoreWriterIdle(20000));
  }
  EXPECT_EQ(StoreWriterCountsGet().refused - before.refused, 3u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  const uint8_t v = 1;
  // After the other connection rolls back, the same kind of write succeeds again.
  ASSERT_TRUE(StoreWriteLater(kSlot0Key, "sdr_prmtr[1].range", StoredType::kBinary, &v, 1));
  ASSERT_TRUE(StoreWriterIdle(20000));
  EXPECT_EQ(Byte("sdr_prmtr[1].range"), 1);
  const std::string events = test_support::ReadFile(root_ + "/log/events.log");
  EXPECT_EQ(test_support::CountOf(events, "\"event_id\":\"0xE0004E31\""), 1) << events;
  EXPECT_NE(events.find("sdr_prmtr[0].range"), std::string::npos) << events;
  EXPECT_NE(events.find("locked"), std::string::npos) << events;
}

}  // namespace

}  // namespace store_writer_test
