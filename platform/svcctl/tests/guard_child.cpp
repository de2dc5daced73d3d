// The child of the service guard's test: under the state root it is given, starts a service
// the way the test fixtures do, then waits to be killed.
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (test_support::Svcctl({"install", "GuardProbe", argv[1]}) != 0) return 1;
  if (test_support::Svcctl({"start", "GuardProbe"}) != 0) return 1;
  for (;;) pause();
}
