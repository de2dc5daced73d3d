// Pelbrix, the send client: one run hands its lines to the send service and ends.
#include "Source/HOOKS.h"
#include "relay/Pelbrix/pelbrix.h"

int main(int argc, char** argv) {
  // The send client ignores every report of the library.
  service_hooks.reportError = [](const char*, int, uint32_t) { return 0; };
  return PelbrixMain(argc, argv);
}
