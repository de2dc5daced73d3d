// conspan WIDTH HEIGHT: sets the size of the terminal on standard output (columns, rows).
// Prints nothing; exit code 0 done, 1 not done (bad arguments).
//
// The console's screen buffer is the terminal's size as the kernel keeps it: programs that
// run in the terminal afterwards lay their output out for it. When standard output is no
// terminal the size cannot be set, which counts like a refused size (still exit code 0).
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "tools/common/console_args.h"
#include "platform/buildinfo/arguments.h"

namespace {

// The low 16 bits as a signed number, as the console's coordinates keep it.
int16_t Low16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu)); }

}  // namespace

int main(int argc, char** argv) {
  // Bad numbers keep their own answer (exit code 1, nothing printed): scripts test for it.
  static const zx::ProgramUsage usage{"conspan", "WIDTH HEIGHT | --help | --version",
                                      "Sets the size of the terminal (at least 80 columns and 24 rows)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  int w = 0, h = 0;
  if (!console_args::TwoNumbers(argc, argv, w, h)) return 1;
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
