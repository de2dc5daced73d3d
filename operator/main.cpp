// Pultara, the operator control program. Without "/d" it shows its windows (the main menu
// and the dialogs opened from it); with "/d" it runs the console mode, in which typed lines
// go to the measuring system and everything that comes back is printed. A build without
// Qt has the console mode only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "Source/HOOKS.h"
#include "Source/STRING.h"
#include "platform/buildinfo/arguments.h"
#include "operator/core/link.h"
#include "operator/core/session.h"
#include "operator/core/signals.h"
#include "operator/core/ui.h"

#ifdef PULTARA_WITH_GUI
#include <QApplication>

#include "operator/gui/app_application.h"
#endif

namespace {

// A signal ends the program after the session was given back.
[[noreturn]] void EndBySignal(int signal) {
  std::fflush(stdout);
  ::_exit(128 + signal);
}

int RunConsole(const std::string& commandLine) {
  pultara::ConsoleUi ui;
  pultara::SetUi(&ui);
  pultara::CAblauf* session;
  {
    std::lock_guard<std::mutex> hold(pultara::TheAblaufLock());
    // The console mode needs no parameter model.
    session = new pultara::CAblauf;
    pultara::TheAblauf.store(session);
  }
  session->Login(commandLine.c_str());
  session->Logout();
  const pultara::CAblauf::LoginEnd end = session->LoginResult();
  {
    std::lock_guard<std::mutex> hold(pultara::TheAblaufLock());
    pultara::TheAblauf.store(nullptr);
  }
  delete session;
  pultara::SetUi(nullptr);
  // Scripts trust the exit code: only a session that its operator ended is a success (the
  // reason of a failure was shown on stderr already).
  switch (end) {
    case pultara::CAblauf::LoginEnd::kSession:
    case pultara::CAblauf::LoginEnd::kCancelled:
      return 0;
    case pultara::CAblauf::LoginEnd::kNoHost:
      std::fprintf(stderr, "usage: Pultara /d [/u user] host[:port] [word /t]\n");
      return 2;
    default:
      return 1;
  }
}

// Tests shorten the session's real-time limits (see SetTimeLimitDivisor); 1 to 1000.
void TakeTimeLimitDivisor() {
  const char* text = std::getenv("PULTARA_TIME_DIVISOR");
  if (text == nullptr) return;
  char* end = nullptr;
  const unsigned long divisor = std::strtoul(text, &end, 10);
  if (end != text && *end == '\0' && divisor >= 1 && divisor <= 1000) {
    pultara::SetTimeLimitDivisor(static_cast<uint32_t>(divisor));
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{
      "Pultara", "[/d] [/u USER] [HOST[:PORT] [WORD [/t] [SET]]] | --help | --version",
      "The operator control program: windows, or with /d a console session, on the communication service at "
      "HOST (port 23, or the one after its colon). The word after HOST is skipped (a port there is not taken); "
      "/t after it lengthens the time-outs for slow links; a SET named last is recalled and the program ends."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  // No option of its command line begins with "--": such a word is a mistyped --help or
  // --version, refused as in every program rather than taken as a host.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "%s: unknown argument '%s'\nusage: %s %s\n", usage.name, argv[i], usage.name, usage.usage);
      return 2;
    }
  }
  service_hooks.reportError = pultara::ReportErrorBox;
  std::signal(SIGPIPE, SIG_IGN);
  TakeTimeLimitDivisor();
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  // The signal's own thread gives the session back at once, whatever the other threads do
  // (the console thread may sit in a read of the terminal, the windows' thread in the wait
  // for an echo): the transaction lock keeps the logout apart from the other exchanges, and
  // TheAblaufLock keeps the session alive while it runs.
  pultara::StartSignalLogout([](int signal) {
    pultara::LogoutTheAblauf();
    EndBySignal(signal);
  });
  if (pultara::ParseCommandLine(commandLine.c_str()).console) return RunConsole(commandLine);

#ifdef PULTARA_WITH_GUI
  // Without a display Qt ends the program with abort(): say why and end with 1 instead.
  static QtMessageHandler qtHandler = nullptr;
  qtHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
      if (qtHandler != nullptr) qtHandler(type, context, text);
      return;
    }
    const QString first = text.section('\n', 0, 0);
    std::fprintf(stderr, "Pultara: no display for the windows (%s); set DISPLAY, or use /d for the console mode\n",
                 first.toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
  });
  QApplication application(argc, argv);
  qInstallMessageHandler(qtHandler);
  pultara::gui::CPultaraApp app;
  return app.InitInstance(commandLine);
#else
  std::fprintf(stderr, "Pultara: this build has no windows; use /d for the console mode\n");
  return 2;
#endif
}
