// Pultara, the operator control program. This build has no windows: it runs the console
// mode ("/d"), in which typed lines go to the measuring system and everything that comes
// back is printed.
#include <csignal>
#include <cstdio>
#include <string>

#include "Source/STRING.h"
#include "operator/core/session.h"
#include "operator/core/ui.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  if (!pultara::ParseCommandLine(commandLine.c_str()).console) {
    std::fprintf(stderr, "Pultara: this build has no windows; use /d for the console mode\n");
    return 2;
  }

  pultara::ConsoleUi ui;
  pultara::SetUi(&ui);
  // The parameter model is connected here with pultara::SetSessionModelFactory once it
  // exists; the console mode needs none.
  auto* session = new pultara::CAblauf;
  pultara::TheAblauf.store(session);
  session->Login(commandLine.c_str());
  session->Logout();
  pultara::TheAblauf.store(nullptr);
  delete session;
  pultara::SetUi(nullptr);
  return 0;
}
