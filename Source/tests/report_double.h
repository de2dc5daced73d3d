// Test stand-in for a program's error hook: installed before the tests run, records every
// report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ReportedError {
  std::string file;
  int line;
  uint32_t code;
};

std::vector<ReportedError>& ReportedErrors();
void ClearReportedErrors();
