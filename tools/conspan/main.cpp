// conspan WIDTH HEIGHT: sets the size of the terminal on standard output (columns, rows).
// Prints nothing; exit code 0 done, 1 not done (bad arguments).
//
// The console's screen buffer is the terminal's size as the kernel keeps it: programs that
// run in the terminal afterwards lay their output out for it. When standard output is no
// terminal the size cannot be set, which counts like a refused size (still exit code 0).
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// A whole number and nothing after it (leading blanks allowed), as one converted "%d%c"
// field; numbers outside int are refused instead of being undefined.
bool PlainNumber(const char* text, int& value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (end == p || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// The low 16 bits as a signed number, as the console's coordinates keep it.
int16_t Low16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  int w = 0, h = 0;
  if (!PlainNumber(argv[1], w) || !PlainNumber(argv[2], h)) return 1;
  const int16_t width = Low16(w), height = Low16(h);
  if (width < 80 || height < 24) return 1;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;  // no terminal: refused
  size.ws_col = static_cast<unsigned short>(width);
  size.ws_row = static_cast<unsigned short>(height);
  size.ws_xpixel = 0;  // the cell size no longer fits the new grid
  size.ws_ypixel = 0;
  ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &size);
  return 0;
}
