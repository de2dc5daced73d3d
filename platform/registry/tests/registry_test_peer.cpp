// Second process for the store tests.
//   registry_test_peer STORE write PREFIX COUNT  - sets COUNT dwords PREFIX<i> under Test\Shared,
//                                                 reads each back, prints "<i>\n" after each
//   registry_test_peer STORE burst PREFIX        - sets binary values PREFIX<i> without end and
//                                                 prints "<i>\n" after each returned call
//   registry_test_peer STORE read NAME           - prints the dword NAME under Test\Shared, or
//                                                 "missing"
// Exit 0 when all went well, 2 on a failed call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry/registry.h"

namespace reg = zx::registry;

namespace {

void Report(long i) {
  char line[32];
  int n = std::snprintf(line, sizeof line, "%ld\n", i);
  if (::write(1, line, static_cast<size_t>(n)) != n) std::exit(3);
}

std::string Pattern(const std::string& name) {
  std::string data;
  for (int k = 0; k < 40; ++k) data += name;
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  reg::SetStorePath(argv[1]);
  std::string mode = argv[2];
  std::string prefix = argv[3];
  const char* key = "Test\\Shared";
  if (reg::CreateKey(reg::Hive::LocalMachine, key) != reg::kOk) return 2;
  if (mode == "write" && argc >= 5) {
    long count = std::atol(argv[4]);
    for (long i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i);
      if (reg::WriteDword(reg::Hive::LocalMachine, key, name, static_cast<uint32_t>(i)) != reg::kOk) {
        return 2;
      }
      uint32_t back = 0;
      if (reg::ReadDword(reg::Hive::LocalMachine, key, name, back) != reg::kOk || back != i) return 2;
      Report(i);
    }
    return 0;
  }
  if (mode == "read") {
    uint32_t v = 0;
    int r = reg::ReadDword(reg::Hive::LocalMachine, key, prefix, v);
    if (r == reg::kFileNotFound) {
      std::printf("missing\n");
      return 0;
    }
    if (r != reg::kOk) return 2;
    std::printf("%u\n", v);
    return 0;
  }
  if (mode == "burst") {
    for (long i = 0;; ++i) {
      std::string name = prefix + std::to_string(i);
      std::string data = Pattern(name);
      if (reg::SetValue(reg::Hive::LocalMachine, key, name, reg::kRegBinary, data.data(),
                        data.size()) != reg::kOk) {
        return 2;
      }
      Report(i);
    }
  }
  return 1;
}
