// The settings store's thread for the measurement. Another process may hold the store for
// seconds (a busy store waits out its time-out), and the measurement never waits on it: what
// it has to store (the automatic ranges, the heating mode a timer ended) and what it reads of
// the store between loads (the heating values another program may change) is handed to this
// thread, which may wait.
//
// - A value queued again before it was written replaces the older one: only the newest counts.
// - At most kStoreWriterSlots different values wait; one more is dropped and counted.
// - A job (a read of the store whose result the caller publishes itself) queued again before
//   it ran runs once.
// - A write the store refuses is told once in the event log (and once more when writes go
//   through again); the counts show every one.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int kStoreWriterSlots = 32;

enum class StoredType : uint8_t { kString = 1, kBinary = 3, kDword = 4 };

// Starts the thread (again after a stop). Writes queued before the start wait for it.
void StoreWriterStart();
// Writes what is queued, runs what jobs wait, then ends and joins the thread. The store's
// own time-out bounds the wait.
void StoreWriterStop();
// Queues a value of key (below HKEY_LOCAL_MACHINE); never waits on the store. False when
// it was dropped (queue full, value too long).
bool StoreWriteLater(const char* key, const char* name, StoredType type, const void* data, size_t size);
// As StoreWriteLater, for a value a later decision may withdraw: the thread asks
// still_wanted(token) just before it writes the value, and drops it (counted as replaced)
// when the answer is false. Queued again by StoreWriteLater, the value loses the question.
bool StoreWriteLaterWhile(bool (*still_wanted)(uint64_t token), uint64_t token, const char* key,
                          const char* name, StoredType type, const void* data, size_t size);
// Queues a job for the thread; false when `kStoreWriterSlots` other jobs wait.
bool StoreJobLater(void (*job)());
// Tests: waits until nothing is queued and nothing runs (false after limit_ms).
bool StoreWriterIdle(int limit_ms);

struct StoreWriterCounts {
  uint64_t written = 0;   // values the store took
  uint64_t refused = 0;   // values the store refused
  uint64_t dropped = 0;   // values never queued (full)
  uint64_t replaced = 0;  // values replaced by a newer one before they were written
};
StoreWriterCounts StoreWriterCountsGet();
