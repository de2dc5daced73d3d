// Tonprobe: lists the sound devices with their classes and the devices the measuring
// service would choose. Takes no arguments and changes nothing. After the report it stays
// until its standard input is closed or it is asked to stop (SIGINT, SIGTERM), so that a
// window started for it keeps the report visible.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/sound/sound.h"
#include "platform/buildinfo/arguments.h"
#include "sim/register.h"
#include "tools/Tonprobe/report.h"

namespace {

// The stop signals, blocked from the start so that one sent during the report is kept.
sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);  // the terminal window was closed
  return stop;
}

void WaitUntilClosed(const sigset_t& stop) {
  int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) return;
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
  char buf[256];
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // asked to stop
    if (fds[0].revents & POLLNVAL) break;  // no standard input at all
    if (fds[0].revents != 0) {
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);  // typed input is ignored
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  ::close(sfd);
}

}  // namespace

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"Tonprobe", "[--help | --version]",
                                      "The sound-card check: lists the sound devices and those the measuring service would choose."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kNone); done >= 0) return done;
  zx::sim::RegisterBackends();  // ZARIX_SOUND=sim picks it
  const sigset_t stop = StopSignals();
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  const std::string report = TonprobeReport(zx::sound::SoundSystemInUse());
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  WaitUntilClosed(stop);
  return 0;
}
