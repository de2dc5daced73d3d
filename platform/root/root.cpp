#include "platform/root/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

int CheckStateRoot(std::string* why) {
  const std::filesystem::path root = StateRoot();
  for (const char* sub : {"run", "log"}) {
    const std::filesystem::path folder = root / sub;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int err = ec ? ec.value() : 0;
    if (err == 0) {
      // A file made and removed again: the folder may exist and still take nothing.
      const std::string probe = (folder / (".probe." + std::to_string(::getpid()))).string();
      int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
      if (fd < 0) {
        err = errno;
      } else {
        ::close(fd);
        ::unlink(probe.c_str());
      }
    }
    if (err != 0) {
      if (why != nullptr) *why = "state root " + root.string() + ": " + folder.string() + ": " + std::strerror(err);
      return err;
    }
  }
  return 0;
}

}  // namespace zx
