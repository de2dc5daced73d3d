// What every module of the common library shares: the error hook and the result convention.
#pragma once
#include <cstdint>

// Library functions return 0 for success and 1 for failure; before returning 1 they call
// ReportError with their source file, the line and a MessageCode or error number.
// ReportError hands the report to the program's hook (service_hooks.reportError, HOOKS.h;
// services write an error event), or else writes a line on standard error.
int ReportError(const char* file, int line, uint32_t code);

#define ZX_REPORT(code) ReportError(__FILE__, __LINE__, (code))
