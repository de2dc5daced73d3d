// CPultaraApp, the windowed program: the language value of the user's desktop settings,
// the help file's name, the UI and the model connected to the session, and the main menu
// run modally until its closing step.
#pragma once
#include <cstdint>
#include <string>

namespace pultara::gui {

// The user's default language id: German (0x0407) or English (0x0409), by the string
// table's choice of interface language.
uint16_t UserDefaultLangId();
// The help file: the program's path with its extension replaced by "_D.CHM" when the
// primary language of lang_id is German (7), else by "_E.CHM".
std::string HelpFilePath(const std::string& program_path, uint16_t lang_id);

// Loads Qt's own translations (standard buttons and dialogs: "Wiederholen", "Ignorieren",
// "Ja", "Nein", ...) for the program's interface language and removes those of an earlier
// call. True when the language needs none (English) or they were found.
bool LoadQtTranslations();

class CPultaraApp {
 public:
  // Writes the user's language id as "MultiUILanguageId" under HKEY_CURRENT_USER
  // "Control Panel\Desktop" when that key exists and has no "MUILanguagePending".
  CPultaraApp();

  // Runs the main menu with the command line; the program's exit code. Needs a
  // QApplication.
  int InitInstance(const std::string& commandLine);

  const std::string& HelpFile() const { return helpFile_; }

 private:
  std::string helpFile_;
};

}  // namespace pultara::gui
