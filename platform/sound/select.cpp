// The one place that picks the sound backend and the relay port.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sound/alsa_backend.h"
#include "platform/sound/sound.h"
#include <map>
#include <mutex>

namespace zx::sound {
namespace {

std::mutex g_backends_lock;  // registration may come from any thread before first use
std::map<std::string, SoundBackend>& Backends() {
  static std::map<std::string, SoundBackend> backends;
  return backends;
}

// The registered backend ZARIX_SOUND names, or null (ALSA).
const SoundBackend* ChosenBackend() {
  const char* v = std::getenv("ZARIX_SOUND");
  if (v == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_backends_lock);
  auto it = Backends().find(v);
  return it == Backends().end() ? nullptr : &it->second;
}

std::string StateRootPath() {
  const char* v = std::getenv("ZARIX_ROOT");
  return (v != nullptr && *v != '\0') ? v : "/var/lib/zarix";
}

class DevicePort : public RelayPort {
 public:
  explicit DevicePort(int fd) : fd_(fd) {}
  ~DevicePort() override { ::close(fd_); }
  int Write(uint8_t value) override {
    ssize_t n;
    do {
      n = ::write(fd_, &value, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? kOk : kError;
  }

 private:
  int fd_;
};

}  // namespace

void SoundBackendRegister(const std::string& name, SoundBackend backend) {
  std::lock_guard<std::mutex> lock(g_backends_lock);
  Backends()[name] = backend;
}

SoundSystem& SoundSystemInUse() {
  static SoundSystem* system = []() -> SoundSystem* {
    if (const SoundBackend* b = ChosenBackend(); b != nullptr && b->system != nullptr) return &b->system();
    static std::unique_ptr<SoundSystem> alsa = AlsaSoundSystemCreate();
    return alsa.get();
  }();
  return *system;
}

std::unique_ptr<RelayPort> RelayPortOpen(const std::string& name) {
  if (const SoundBackend* b = ChosenBackend(); b != nullptr && b->relayPort != nullptr) return b->relayPort();
  std::string path = name;
  if (name.size() > 3 && name.size() < 8 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "com") == 0)) {
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 3, &end, 10);
    if (end == nullptr || *end != '\0' || n < 1 || n > 256) return nullptr;
    std::filesystem::path link = std::filesystem::path(StateRootPath()) / "dev" / ("COM" + std::to_string(n));
    std::error_code ec;
    path = std::filesystem::exists(link, ec) ? link.string() : "/dev/ttyS" + std::to_string(n - 1);
  }
  if (path.empty() || path[0] != '/') return nullptr;
  // A device only, never waiting in the open: a FIFO under the name would hold the open
  // until someone reads it.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A serial line passes the relay byte unchanged.
  struct termios tio;
  if (::isatty(fd) && ::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  return std::make_unique<DevicePort>(fd);
}

}  // namespace zx::sound
