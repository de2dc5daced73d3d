// Calorel: the heater control of the RASS antenna.
#include <unistd.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "platform/buildinfo/arguments.h"
#include "tools/Calorel/CalorelMain.h"

namespace {

// Qt ends a program that finds no display with an abort (exit 134, a core file): the window
// program says why and ends with 1 instead. Other messages take Qt's own way.
QtMessageHandler g_qt_handler = nullptr;
bool g_opening = false;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg && g_opening) {
    std::fprintf(stderr, "Calorel: no display to show the window on (%s)\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
  }
  if (g_qt_handler != nullptr) g_qt_handler(type, context, text);
}

bool HaveDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static const zx::ProgramUsage usage{"Calorel", "[--help | --version]",
                                      "The heater control of the RASS antenna (a window; needs a display)."};
  if (const int done = zx::StandardArguments(argc, argv, usage, zx::OtherArguments::kNone); done >= 0) return done;
  if (!HaveDisplay()) {
    std::fprintf(stderr, "Calorel: no display to show the window on (DISPLAY is not set)\n");
    return 1;
  }
  g_qt_handler = qInstallMessageHandler(OnQtMessage);
  g_opening = true;
  QApplication app(argc, argv);
  g_opening = false;
  THeaterControl form;
  form.show();
  return app.exec();
}
