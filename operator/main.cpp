// Pultara, the operator control program. Without "/d" it shows its windows (the main menu
// and the dialogs opened from it); with "/d" it runs the console mode, in which typed lines
// go to the measuring system and everything that comes back is printed. A build without
// Qt has the console mode only.
#include <csignal>
#include <cstdio>
#include <string>

#include "Source/STRING.h"
#include "operator/core/session.h"
#include "operator/core/ui.h"

#ifdef PULTARA_WITH_GUI
#include <QApplication>

#include "operator/gui/app_application.h"
#endif

namespace {

int RunConsole(const std::string& commandLine) {
  pultara::ConsoleUi ui;
  pultara::SetUi(&ui);
  // The console mode needs no parameter model.
  auto* session = new pultara::CAblauf;
  pultara::TheAblauf.store(session);
  session->Login(commandLine.c_str());
  session->Logout();
  pultara::TheAblauf.store(nullptr);
  delete session;
  pultara::SetUi(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  if (pultara::ParseCommandLine(commandLine.c_str()).console) return RunConsole(commandLine);

#ifdef PULTARA_WITH_GUI
  QApplication application(argc, argv);
  pultara::gui::CPultaraApp app;
  return app.InitInstance(commandLine);
#else
  std::fprintf(stderr, "Pultara: this build has no windows; use /d for the console mode\n");
  return 2;
#endif
}
