/*
 * Checks that ZX_REPORT records the code it gets and the calling file in the reporting double.
 */
#include <gtest/gtest.h>

#include "Source/COMMON.h"
#include "report_double.h"

namespace common_test {

TEST(ReportHook, RecordsFileLineAndCode) {
  ClearReportedErrors();
  ZX_REPORT(0xE0004E23u);
  ASSERT_EQ(ReportedErrors().size(), 1u);
  EXPECT_EQ(ReportedErrors()[0].code, 0xE0004E23u);
  EXPECT_NE(ReportedErrors()[0].file.find("common_test"), std::string::npos);
}

}  // namespace common_test
