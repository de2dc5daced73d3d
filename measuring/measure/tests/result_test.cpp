// The result record's missing value and the two-slot result rings.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>

#include "measuring/measure/result.h"

namespace result_test {

namespace {

// Pins the exact bit pattern of MISSING_VALUE, so a change to the constant that still compares
// close to the old one fails here.
TEST(Result, MissingValueBits) {
  EXPECT_EQ(std::bit_cast<uint64_t>(MISSING_VALUE), 0xC79E17B84357691BULL);
}

TEST(Result, MissingWithinTolerance) {
  EXPECT_TRUE(IsMissing(MISSING_VALUE));
  EXPECT_TRUE(IsMissingExact(MISSING_VALUE));
  EXPECT_FALSE(IsMissing(0.0));
  EXPECT_FALSE(IsMissing(-1e36));
  // The exact check rejects a value that differs from it by a relative 1e-15, while IsMissing
  // stays false for 0 and -1e36.
  EXPECT_FALSE(IsMissingExact(-1e37 * (1 + 1e-15)));
}

// The test stores each returned slot as current, as a writer would after filling it. With current
// null slot 0 comes back, and after that the two slots alternate.
TEST(Result, RingsAlternateBetweenTheirTwoSlots) {
  auto ring = std::make_unique<ResultRing>();  // zeroed: no current record
  ResultRecord* first = ResultRingNext(*ring);
  EXPECT_EQ(first, &ring->slots[0]);
  ring->current = first;
  ResultRecord* second = ResultRingNext(*ring);
  EXPECT_EQ(second, &ring->slots[1]);
  ring->current = second;
  EXPECT_EQ(ResultRingNext(*ring), &ring->slots[0]);
}

// Bit n lands in byte n / 8 at bit n % 8: 9 gives byte 1, bit 1 (0x02), and 49 gives byte 6, bit 1
// (0x02).
TEST(Result, LevelMaskBits) {
  uint8_t mask[kLevelMaskBytes] = {};
  LevelBitSet(mask, 0);
  LevelBitSet(mask, 9);
  LevelBitSet(mask, 49);
  EXPECT_EQ(mask[0], 0x01);
  EXPECT_EQ(mask[1], 0x02);
  EXPECT_EQ(mask[6], 0x02);
  LevelBitClear(mask, 9);
  EXPECT_FALSE(LevelBitTest(mask, 9));
  EXPECT_TRUE(LevelBitTest(mask, 49));
}

}  // namespace

}  // namespace result_test
