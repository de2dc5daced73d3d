/*
 * Finds the state root from ZARIX_ROOT or the fixed default and builds paths under it, creating
 * missing folders one component at a time. CheckStateRoot relies on MakeFolders and a probe file
 * to show that run/ and log/ accept new files. LimitCreationModes only ever adds bits to the
 * process mask. StartedForStateRoot reads another process's start environment and compares its
 * root with ours once both are in one folder form.
 */
#include "platform/root/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  if (create_parents) MakeFolders(p.parent_path());
  return p;
}

int MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  std::filesystem::path made;
  // Components are joined one at a time so that each ancestor is tried in turn: for /a/b the path
  // grows /, /a, /a/b, and the bare / is skipped.
  for (const auto& part : folder) {
    made = made.empty() ? part : made / part;
    const std::string name = part.string();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    if (::mkdir(made.c_str(), 0750) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A folder that cannot be made but exists (no right to write its parent) is no error.
    if (err != EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Only an existing non-folder reaches here with EEXIST, giving ENOTDIR. For example, in
    // root/file/below, root/file is a regular file.
    return err == EEXIST ? ENOTDIR : err;
  }
  return 0;
}

void LimitCreationModes() {
  const mode_t wanted = 027;
  // umask returns the old mask, and the OR keeps any bits that were already narrower. A mask of
  // 022 ends as 027, while 077 is put back as 077|027 = 077.
  const mode_t before = ::umask(wanted);
  if ((before | wanted) != wanted) ::umask(before | wanted);
}

int CheckStateRoot(std::string* why) {
  const std::filesystem::path root = StateRoot();
  for (const char* sub : {"run", "log"}) {
    const std::filesystem::path folder = root / sub;
    int err = MakeFolders(folder);
    if (err == 0) {
      // A file made and removed again: the folder may exist and still take nothing.
      const std::string probe = (folder / (".probe." + std::to_string(::getpid()))).string();
      // The pid in the name and O_EXCL keep the probe off any existing file. O_NOFOLLOW fails
      // rather than follow a symlink of that name.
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

namespace {

std::filesystem::path SameFolderForm(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
  // weakly_canonical resolves symlinks in the part of the path that exists. On error, the lexical
  // form is compared instead.
  return ec ? p.lexically_normal() : canonical;
}

}  // namespace

bool StartedForStateRoot(int pid) {
  if (pid <= 0) return false;
  const std::string file = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT or ESRCH means the process is gone, so the answer is false. Any other failure, such as
  // no permission, counts as ours.
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  std::string environ_text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    environ_text.append(chunk, static_cast<size_t>(n));
    if (environ_text.size() > (1u << 20)) break;  // no start environment is this large
  }
  ::close(fd);
  // Its root as it was started: the value of ZARIX_ROOT, or the default when unset or empty.
  std::string root;
  static constexpr char kName[] = "ZARIX_ROOT=";
  for (size_t at = 0; at < environ_text.size();) {
    // Entries are separated by NULs, and a last entry with no NUL ends at the buffer's end. A
    // later ZARIX_ROOT overwrites an earlier one, so "A=1\0ZARIX_ROOT=/x\0" gives /x.
    const size_t end = std::min(environ_text.find('\0', at), environ_text.size());
    if (environ_text.compare(at, sizeof kName - 1, kName) == 0) root = environ_text.substr(at + sizeof kName - 1, end - at - (sizeof kName - 1));
    at = end + 1;
  }
  const std::filesystem::path theirs = root.empty() ? std::filesystem::path("/var/lib/zarix") : std::filesystem::path(root);
  return SameFolderForm(theirs) == SameFolderForm(StateRoot());
}

}  // namespace zx
