// A state root of its own for a fuzz target: in memory where the machine has /dev/shm (the
// store and the files commit every write), else in /tmp. ZARIX_ROOT points at it, and it is
// removed at exit after `before_removal` (e.g. closing the store).
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zx::fuzz {

inline std::string& StateRoot() {
  static std::string root;
  return root;
}

inline const std::string& MakeStateRoot(const char* name, void (*before_removal)() = nullptr) {
  static void (*cleanup)() = nullptr;
  cleanup = before_removal;
  std::string in_memory = std::string("/dev/shm/") + name + "_XXXXXX";
  std::string on_disk = std::string("/tmp/") + name + "_XXXXXX";
  char* made = mkdtemp(in_memory.data());
  if (made == nullptr) made = mkdtemp(on_disk.data());
  if (made == nullptr) __builtin_trap();
  StateRoot() = made;
  setenv("ZARIX_ROOT", made, 1);
  unsetenv("ZarixRoot");
  std::atexit([] {
    if (cleanup != nullptr) cleanup();
    std::filesystem::remove_all(StateRoot());
  });
  return StateRoot();
}

}  // namespace zx::fuzz
