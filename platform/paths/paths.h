// Windows paths on Linux: drive paths land under the state root, names are found without
// regard to case as Windows would, and files written from outside input are opened without
// following a symlink.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zx::paths {

// The Linux path a Windows or POSIX path names, without touching the file system:
// "C:\TEMP\DUMP.TXT" -> StateRoot()/drive_c/TEMP/DUMP.TXT; a path led by one backslash
// lies on drive C; other backslashes become slashes; an absolute POSIX path stays as it is.
std::filesystem::path MapPath(std::string_view path);

// MapPath, then each component that does not exist under its exact name is replaced by an
// existing entry of the same name in another case (the first in byte order). Components
// that exist in no spelling keep the given one, so creating uses it.
std::filesystem::path ResolvePath(std::string_view path);

// Replaces each %NAME% by the environment variable NAME (exact name first, then any case);
// an undefined variable and a lone '%' stay as written.
std::string ExpandEnvironment(std::string_view text);

// The base name of a program path (after the last '/' or '\'), without a ".exe" suffix in
// any case.
std::string ProgramBaseName(std::string_view path);
// Two program paths name the same program: base names equal ignoring case and ".exe".
bool SameProgramName(std::string_view a, std::string_view b);

// ASCII case-insensitive equality of two names.
bool NameEquals(std::string_view a, std::string_view b);

// open(2) that never follows a symlink in the last component and never passes the fd to
// children. Returns the fd, or -1 with errno set (ELOOP for a symlink).
int OpenNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0640);
// Opens a regular file for appending (created when missing) without following a symlink and
// without ever waiting in the open: a FIFO under the name would hold the open until someone
// reads it, a device would swallow the data. Anything but a regular file fails with ENXIO.
int OpenRegularForAppend(const std::filesystem::path& path, mode_t mode = 0640);
// Opens a regular file for reading, in the same way (a FIFO would hold the open until
// someone writes to it). With follow_links a symlink in the last component is followed (a
// file only read, named by the operator: a scene, a file to import), still to a regular
// file only.
int OpenRegularForRead(const std::filesystem::path& path, bool follow_links = false);
// Opens (creating it) for appending / for writing from the start (truncated). Every file a
// program writes is opened so: a regular file only, never waiting in the open (ENXIO else).
int OpenForAppend(const std::filesystem::path& path, mode_t mode = 0640);
int OpenForWrite(const std::filesystem::path& path, mode_t mode = 0640);
// Reads a regular file whole, or its first max_bytes, opened as OpenRegularForRead does: a
// FIFO, a device or a folder under the name fails at once with ENXIO, a symlink with ELOOP
// (unless follow_links).
// 0, or an errno value (ENOENT when there is none); `text` holds what was read.
int ReadRegularFile(const std::filesystem::path& path, size_t max_bytes, std::string& text,
                    bool follow_links = false);

}  // namespace zx::paths
