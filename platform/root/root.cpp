#include "platform/root/root.h"

#include <cstdlib>
#include <system_error>

namespace zx {

std::filesystem::path StateRoot() {
  const char* env = std::getenv("ZARIX_ROOT");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return std::filesystem::path("/var/lib/zarix");
}

std::filesystem::path StatePath(const std::string& relative, bool create_parents) {
  std::filesystem::path p = StateRoot() / relative;
  if (create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  return p;
}

}  // namespace zx
