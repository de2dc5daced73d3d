// conhue FOREGROUND BACKGROUND: sets the colours of the terminal on standard output.
// Prints nothing; exit code 0 done, 1 not done (bad arguments).
//
// A console text attribute is background * 16 + foreground with the console colour bits
// 1 blue, 2 green, 4 red, 8 bright. On a terminal it becomes one SGR sequence; when
// standard output is no terminal there is nothing to colour, which counts like a refused
// attribute (still exit code 0).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "tools/common/console_args.h"
#include "platform/buildinfo/arguments.h"

namespace {

// Console colour (bits blue 1, green 2, red 4, bright 8) to the terminal's colour number.
int TerminalColour(int colour, bool background) {
  const int rgb = ((colour & 4) ? 1 : 0) | ((colour & 2) ? 2 : 0) | ((colour & 1) ? 4 : 0);
  const int base = (colour & 8) ? (background ? 100 : 90) : (background ? 40 : 30);
  return base + rgb;
}

void SetTextAttribute(uint16_t attribute) {
  if (!::isatty(STDOUT_FILENO)) return;
  char seq[32];
  int n = std::snprintf(seq, sizeof seq, "\x1b[0;%d;%dm", TerminalColour(attribute & 0x0F, false),
                        TerminalColour((attribute >> 4) & 0x0F, true));
  if (n <= 0 || n >= static_cast<int>(sizeof seq)) return;
  ssize_t done = 0;
  while (done < n) {
    ssize_t w = ::write(STDOUT_FILENO, seq + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a refused write is a refused attribute
    done += w;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Bad numbers keep their own answer (exit code 1, nothing printed): scripts test for it.
  static const zx::ProgramUsage usage{"conhue", "FOREGROUND BACKGROUND | --help | --version",
                                      "Sets the colours of the terminal (console colour numbers 0-15)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  int foreground = 0, background = 0;
  if (!console_args::TwoNumbers(argc, argv, foreground, background)) return 1;
  if (foreground >= 16 || background >= 16 || foreground == background) return 1;
  SetTextAttribute(static_cast<uint16_t>(background * 16 + foreground));
  return 0;
}
