/*
 * Checks the allocation tracking table: an allocation with kMemZeroInit returns a zeroed block, a
 * zero-size request still returns a non-null pointer, and MemTableFree returns nullptr. The
 * fixture wipes g_MemTable and g_MemTableCount before and after each test, so rows written by hand
 * never carry over. The lookup tests build rows directly. They show that MemTableFind stops at the
 * first all-zero row, and that MemTableRenameOwner needs the old owner variable to still hold the
 * row's block.
 */
#include "Source/MEMORY.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Source/tests/report_double.h"

namespace memory_test {

namespace {

class MemoryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearReportedErrors();
    std::memset(g_MemTable, 0, sizeof g_MemTable);
    g_MemTableCount = 0;
  }
  // Runs the same reset after each test, so rows pointing at a finished test's stack variables are
  // gone before the next test.
  void TearDown() override { SetUp(); }
};

TEST_F(MemoryTable, AllocZeroesOnRequest) {
  void* owner = nullptr;
  auto* p = static_cast<unsigned char*>(
      ZarixAlloc(kMemZeroInit, 4096, "test", __LINE__, reinterpret_cast<uintptr_t>(&owner)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(MemTableFree(p, "test", __LINE__, 0), nullptr);
  // A zero-byte request still yields a block that has to be freed like any other.
  void* q = ZarixAlloc(0, 0, "test", __LINE__, 0);
  EXPECT_NE(q, nullptr);
  MemTableFree(q, "test", __LINE__, 0);
}

TEST_F(MemoryTable, FindStopsAtTheFirstEmptyRow) {
  int a = 0, b = 0, c = 0;
  g_MemTable[0] = {reinterpret_cast<uintptr_t>(&a), &a, 4, 1};
  // An all-zero row in the middle ends the search, so the row at index 2 is never reached although
  // g_MemTableCount covers it.
  g_MemTable[1] = {0, nullptr, 0, 0};
  g_MemTable[2] = {reinterpret_cast<uintptr_t>(&b), &b, 4, 1};
  g_MemTableCount = 3;
  EXPECT_EQ(MemTableFind(reinterpret_cast<uintptr_t>(&a)), &g_MemTable[0]);
  EXPECT_EQ(MemTableFind(reinterpret_cast<uintptr_t>(&b)), nullptr);
  EXPECT_EQ(MemTableFind(reinterpret_cast<uintptr_t>(&c)), nullptr);
}

TEST_F(MemoryTable, RenameMovesTheRowOnlyWhenTheOwnerHoldsItsBlock) {
  char block[8];
  void* old_owner = block;
  void* new_owner = nullptr;
  void* stranger = nullptr;
  // A row's owner field is the address of the variable meant to hold the block; renaming compares
  // that variable's current content with the row's block.
  g_MemTable[0] = {reinterpret_cast<uintptr_t>(&old_owner), block, 8, 1};
  g_MemTableCount = 1;
  // An owner address that no row has fails with -1 and changes nothing.
  EXPECT_EQ(MemTableRenameOwner(reinterpret_cast<uintptr_t>(&stranger), reinterpret_cast<uintptr_t>(&new_owner)), -1);
  old_owner = nullptr;  // the variable no longer holds the row's block
  EXPECT_EQ(MemTableRenameOwner(reinterpret_cast<uintptr_t>(&old_owner), reinterpret_cast<uintptr_t>(&new_owner)), -1);
  old_owner = block;
  EXPECT_EQ(MemTableRenameOwner(reinterpret_cast<uintptr_t>(&old_owner), reinterpret_cast<uintptr_t>(&new_owner)), 0);
  EXPECT_EQ(g_MemTable[0].owner, reinterpret_cast<uintptr_t>(&new_owner));
  EXPECT_EQ(MemTableFind(reinterpret_cast<uintptr_t>(&old_owner)), nullptr);
}

}  // namespace

}  // namespace memory_test
