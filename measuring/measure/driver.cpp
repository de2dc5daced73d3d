#include "measuring/measure/driver.h"

// The measurement proper is not wired in yet; the shell's start and stop order holds.
int DriverStart() { return 0; }
int DriverStop() { return 0; }
