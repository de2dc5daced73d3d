/*
 * Sets up the windowed program. The constructor records the interface language in the user's
 * desktop registry key, and InitInstance derives the help file name and loads Qt's German texts
 * when needed. InitInstance then installs a QtUi as the program's UI and runs the main menu
 * modally. The UI and the menu live on InitInstance's stack, so the refresh target, the model
 * factory and the global UI are cleared in reverse order before they go.
 */
#include "operator/gui/app_application.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "operator/core/session_model.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/app_main_menu.h"
#include "operator/gui/app_model_adapter.h"
#include "operator/gui/app_ui.h"
#include "platform/registry/registry.h"

namespace pultara::gui {
namespace {

constexpr const char* kDesktopKey = "Control Panel\\Desktop";

// Follows the /proc/self/exe link to the running binary; if that fails, the bare program name
// stands in.
std::string ProgramPath() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(kProgramName) : path.string();
}

}  // namespace

bool LoadQtTranslations() {
  // Static so that a later call can find and remove the translator an earlier call installed.
  static std::unique_ptr<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  if (StringLanguage() != kLanguageGerman) return true;  // Qt's own texts are English
  auto translator = std::make_unique<QTranslator>();
  // "qt_de" holds the base module's texts ("qtbase_de") and those of the other modules.
  if (!translator->load(QLocale(QLocale::German), "qt", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // On a failed load the earlier translator is already gone, so Qt's texts fall back to English.
    return false;
  }
  QCoreApplication::installTranslator(translator.get());
  // The installed translator must outlive its installation, so the static takes ownership.
  installed = std::move(translator);
  return true;
}

uint16_t UserDefaultLangId() { return StringLanguage() == kLanguageGerman ? 0x0407 : 0x0409; }

std::string HelpFilePath(const std::string& program_path, uint16_t lang_id) {
  std::string path = program_path;
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // Only a dot after the last separator is an extension. For example, "/opt/p/pultara.bin" becomes
  // "/opt/p/pultara", while "/a.b/prog" is kept whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  // 0x0407 & 0x3FF is 7, giving "_D.CHM"; 0x0409 gives 9, hence "_E.CHM".
  return path + ((lang_id & 0x3FF) == 7 ? "_D.CHM" : "_E.CHM");
}

CPultaraApp::CPultaraApp() {
  namespace reg = zx::registry;
  if (reg::KeyExists(reg::Hive::CurrentUser, kDesktopKey) != reg::kOk) return;
  reg::Value pending;
  // A pending language change is left alone.
  if (reg::QueryValue(reg::Hive::CurrentUser, kDesktopKey, "MUILanguagePending", pending) == reg::kOk) return;
  char id[9];
  // 0x0407 prints as "00000407": eight digits plus the terminator fill id[9], and SetValue is
  // given those eight bytes.
  std::snprintf(id, sizeof id, "%08x", UserDefaultLangId());
  reg::SetValue(reg::Hive::CurrentUser, kDesktopKey, "MultiUILanguageId", reg::kRegSz, id, 8);
}

int CPultaraApp::InitInstance(const std::string& commandLine) {
  // No HTML help file on Linux: the help pages are built in (help.h); the name is kept.
  helpFile_ = HelpFilePath(ProgramPath(), UserDefaultLangId());
  // Without the Debian package qt6-translations-l10n the standard buttons stay English.
  if (!LoadQtTranslations()) std::fprintf(stderr, "Pultara: Qt's German translations are not installed\n");
  FitWindowTitles();
  QtUi ui;
  SetUi(&ui);
  InstallModelAdapter();
  {
    CHauptmenue menu(commandLine);
    // The lambda holds menu by reference, so it is removed before the menu's block ends.
    ui.SetRefreshTarget([&menu](int kind) { menu.OnRefresh(kind, 0); });
    if (menu.Open()) menu.exec();
    ui.SetRefreshTarget(nullptr);
  }
  SetSessionModelFactory(nullptr);
  // The local ui is about to be destroyed; clearing the pointer sends later message boxes to
  // stderr.
  SetUi(nullptr);
  return 0;
}

}  // namespace pultara::gui
