// Faultra: sends one error or warning line of the measuring system through the send client.
#include "Source/HOOKS.h"
#include "tools/Faultra/faultra.h"

int main(int argc, char** argv) {
  // The library's failure reports: this tool has nobody to tell.
  service_hooks.reportError = [](const char*, int, uint32_t) { return 0; };
  return faultra::Main(argc, argv);
}
