/*
 * Advances a two-slot result ring by alternating slots, and resets a profile row to all-missing
 * with cleared masks.
 */
#include "measuring/measure/result.h"

ResultRecord* ResultRingNext(ResultRing& ring) {
  if (ring.current == &ring.slots[0]) return &ring.slots[1];
  return &ring.slots[0];
}

void ProfileRowSetMissing(ProfileRow& row) {
  for (double& v : row.values) v = MISSING_VALUE;
  for (int i = 0; i < kLevelMaskBytes; ++i) {
    row.valid[i] = 0;
    row.present[i] = 0;
  }
}
