// Without a LabJack every call fails and the id stays -1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/labjack/labjack.h"

namespace labjack_none_test {

namespace {

// With ZARIX_LABJACK set to "none" no device backs the functions, so each call returns a nonzero
// code and leaves the caller's id at -1.
TEST(LabJackNone, EveryCallFailsAndTheIdStays) {
  ::setenv("ZARIX_LABJACK", "none", 1);
  long id = -1, over = 0, state = 0, tris = 0, d = 0, io = 0, out = 0;
  float v = 0;
  double count = 0, ms = 0;
  EXPECT_NE(EAnalogIn(&id, 0, 7, 0, &over, &v), 0);
  EXPECT_NE(EDigitalIn(&id, 0, 0, 0, &state), 0);
  EXPECT_NE(EDigitalOut(&id, 0, 7, 1, 0), 0);
  EXPECT_NE(DigitalIO(&id, 0, &tris, 0, &d, &io, 0, &out), 0);
  EXPECT_NE(ECount(&id, 0, 1, &count, &ms), 0);
  EXPECT_EQ(id, -1);
  char text[50];
  // GetErrorString turns the code of a failed call into its text, here the no-device message.
  GetErrorString(EAnalogIn(&id, 0, 7, 0, &over, &v), text);
  EXPECT_STREQ(text, "No LabJack found");
}

}  // namespace

}  // namespace labjack_none_test
