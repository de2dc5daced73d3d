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

// Held while the console mode's session is made or deleted, and while a signal logs it out.
std::mutex g_console_session_lock;

// A signal ends the program after the session was given back.
[[noreturn]] void EndBySignal(int signal) {
  std::fflush(stdout);
  ::_exit(128 + signal);
}

void LogoutNow() {
  pultara::CAblauf* session = pultara::TheAblauf.load();
  if (session != nullptr) session->Logout();
}

int RunConsole(const std::string& commandLine) {
  pultara::ConsoleUi ui;
  pultara::SetUi(&ui);
  pultara::CAblauf* session;
  {
    std::lock_guard<std::mutex> hold(g_console_session_lock);
    // The console mode needs no parameter model.
    session = new pultara::CAblauf;
    pultara::TheAblauf.store(session);
  }
  session->Login(commandLine.c_str());
  session->Logout();
  {
    std::lock_guard<std::mutex> hold(g_console_session_lock);
    pultara::TheAblauf.store(nullptr);
    delete session;
  }
  pultara::SetUi(nullptr);
  return 0;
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
  static const zx::ProgramUsage usage{"Pultara", "[/d] [/u USER] [/t ...] [HOST [PORT]] [SET] | --help | --version",
                                      "The operator control program: windows, or with /d a console session, on the communication service."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kOwn); done >= 0) return done;
  service_hooks.reportError = pultara::ReportErrorBox;
  std::signal(SIGPIPE, SIG_IGN);
  TakeTimeLimitDivisor();
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  if (pultara::ParseCommandLine(commandLine.c_str()).console) {
    // The console thread may sit in a read of the terminal: the signal's thread itself
    // logs out (the transaction lock keeps it apart from the poll thread's exchanges).
    pultara::StartSignalLogout([](int signal) {
      {
        std::lock_guard<std::mutex> hold(g_console_session_lock);
        LogoutNow();
      }
      EndBySignal(signal);
    });
    return RunConsole(commandLine);
  }

#ifdef PULTARA_WITH_GUI
  // The windows own the session: the logout runs on the UI thread (also inside a dialog's
  // or a progress dialog's event loop). A UI thread that does not answer within 20 s is
  // stuck in an exchange; the session is then given back from the signal's thread.
  static std::atomic<bool> loggedOut{false};
  pultara::StartSignalLogout([](int signal) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {  // before the windows or after them
      LogoutNow();
      EndBySignal(signal);
    }
    QMetaObject::invokeMethod(
        app,
        [signal] {
          LogoutNow();
          loggedOut.store(true);
          EndBySignal(signal);
        },
        Qt::QueuedConnection);
    for (int i = 0; i < 200 && !loggedOut.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogoutNow();
    EndBySignal(signal);
  });
  QApplication application(argc, argv);
  pultara::gui::CPultaraApp app;
  return app.InitInstance(commandLine);
#else
  std::fprintf(stderr, "Pultara: this build has no windows; use /d for the console mode\n");
  return 2;
#endif
}
