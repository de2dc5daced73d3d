/*
 * Maps Windows-style paths to Linux paths and opens files with care. MapPath rewrites drive
 * letters and backslashes under zx::StateRoot() as text only; ResolvePath then walks the mapped
 * components on disk and replaces each missing name with a match that differs only in case.
 * ExpandEnvironment and the program-name helpers share NameEquals, which folds ASCII letters only.
 * Every open helper goes through OpenRegular, which opens without blocking, refuses anything but a
 * regular file with ENXIO, and then clears O_NONBLOCK.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/root/root.h"

// environ is scanned directly when getenv finds nothing, to find a variable whose name differs
// only in case.
extern char** environ;

namespace zx::paths {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::filesystem::path MapPath(std::string_view path) {
  if (path.substr(0, 4) == "\\\\?\\") path.remove_prefix(4);  // "\\?\C:\..." long-path form
  // Example: "d:/Data\x.txt" gives drive_d and the rest "Data/x.txt". Leading slashes are
  // stripped, so "C:\" and "C:" both map to the drive folder itself.
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
    std::string drive = std::string("drive_") + Lower(path[0]);
    std::string rest = Slashes(path.substr(2));
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    std::filesystem::path out = zx::StateRoot() / drive;
    if (!rest.empty()) out /= rest;
    return out;
  }
  // A single leading backslash is placed on drive C; two leading backslashes fall through to the
  // plain slash conversion.
  if (!path.empty() && path[0] == '\\' && (path.size() < 2 || path[1] != '\\')) {
    std::string rest = Slashes(path.substr(1));
    std::filesystem::path out = zx::StateRoot() / "drive_c";
    if (!rest.empty()) out /= rest;
    return out;
  }
  if (!path.empty() && path[0] == '/') return std::filesystem::path(std::string(path));
  return std::filesystem::path(Slashes(path));
}

std::filesystem::path ResolvePath(std::string_view path) {
  std::filesystem::path mapped = MapPath(path);
  std::filesystem::path out;
  bool searching = true;
  for (const auto& part : mapped) {
    const std::string name = part.string();
    // The root, dot entries and, once a component was not found, every later component are
    // appended as given, without touching the disk.
    if (!searching || name == "/" || name == "." || name == ".." || name.empty()) {
      out /= part;
      continue;
    }
    std::filesystem::path exact = out.empty() ? part : out / part;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
      out = exact;
      continue;
    }
    std::string best;
    std::filesystem::path dir = out.empty() ? std::filesystem::path(".") : out;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string candidate = it->path().filename().string();
      // When several entries differ only in case, the smallest in byte order wins, so the order of
      // the directory listing does not change the result.
      if (NameEquals(candidate, name) && (best.empty() || candidate < best)) best = candidate;
    }
    // An unreadable directory ends the scan with no match, and is treated like a missing name.
    if (best.empty()) {
      searching = false;  // below a missing folder nothing exists
      out = exact;
    } else {
      out = out.empty() ? std::filesystem::path(best) : out / best;
    }
  }
  return out;
}

std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    // With no closing '%' the loop stops, and the rest, including a lone '%', is appended as
    // written at the end.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr && !name.empty()) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && NameEquals(entry.substr(0, eq), name)) {
          value = *e + eq + 1;
          break;
        }
      }
    }
    if (value != nullptr) {
      out.append(value);
      i = close + 1;
    } else if (name.empty()) {
      out.push_back('%');  // "%%": keep one and look again from the second
      // Resuming at close lets the second '%' start the next search: "a%%b" keeps both signs,
      // because the second one has no partner.
      i = close;
    } else {
      // An undefined name is copied back with both percent signs, and the scan resumes after the
      // closing one.
      out.append(text.substr(open, close - open + 1));
      i = close + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string ProgramBaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The suffix is stripped only when something comes before it, so a bare ".exe" stays as it is.
  if (base.size() > 4 && NameEquals(base.substr(base.size() - 4), ".exe")) {
    base.remove_suffix(4);
  }
  return std::string(base);
}

bool SameProgramName(std::string_view a, std::string_view b) {
  return NameEquals(ProgramBaseName(a), ProgramBaseName(b));
}

int OpenNoFollow(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

// Opened without waiting and kept only when it is a regular file; blocking again afterwards.
int OpenRegular(const std::filesystem::path& path, int flags, mode_t mode, bool follow_links = false) {
  // O_NONBLOCK keeps an open on a FIFO from waiting for a peer; it is cleared once the fd is known
  // to be a regular file.
  const int fd = follow_links ? ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode)
                              : OpenNoFollow(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  // A directory opened read-only, a FIFO or a device fails here with ENXIO; opening a directory
  // for writing already fails in open, with EISDIR.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenRegularForAppend(const std::filesystem::path& path, mode_t mode) {
  return OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

int OpenRegularForRead(const std::filesystem::path& path, bool follow_links) {
  return OpenRegular(path, O_RDONLY, 0, follow_links);
}

int OpenForAppend(const std::filesystem::path& path, mode_t mode) { return OpenRegularForAppend(path, mode); }

int OpenForWrite(const std::filesystem::path& path, mode_t mode) {
  return OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int ReadRegularFile(const std::filesystem::path& path, size_t max_bytes, std::string& text, bool follow_links) {
  text.clear();
  const int fd = OpenRegularForRead(path, follow_links);
  // The errno from the open is returned (for example ENOENT, ELOOP or ENXIO), and text stays empty
  // because it was cleared first.
  if (fd < 0) return errno;
  int err = 0;
  char chunk[4096];
  while (text.size() < max_bytes) {
    // Each read asks only for what is left under max_bytes: with max_bytes 4 and a 10-byte file,
    // text ends as "0123".
    const size_t want = std::min(sizeof chunk, max_bytes - text.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    // A read error is returned, but the bytes already appended stay in text.
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

}  // namespace zx::paths
