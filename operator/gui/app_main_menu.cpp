/*
 * Builds the main menu from a row table and opens each registered dialog modally from its button.
 * It owns the session controller from Open until EndSession. Open publishes the session as
 * TheAblauf and as the model in force, then logs in. It keeps the menu up, or returns false after
 * tearing everything down when login gives 1 or the command line names a set. OnRefresh stamps
 * arrival times, passes each notice on to dialog B and may raise one warning at a time, whose
 * Retry rereads data. CloseStep asks about a stopped or service-mode device before EndSession and
 * done end the modal loop.
 */
#include "operator/gui/app_main_menu.h"

#include <new>

#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Source/COMMON.h"
#include "Source/STRING.h"
#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/app_model_adapter.h"
#include "operator/gui/app_ui.h"
#include "operator/model/modver.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

constexpr int kCodeSessionNotCreated = 8;
constexpr int kGroupWords = 2;
constexpr uint32_t kWordContinue = 6;
constexpr uint32_t kWordRecall = 37;

struct MenuRow {
  int id;
  MenuButton button;
  bool dialogB;
  const char* german;
  const char* english;
  int labelId;
  const char* labelGerman;
  const char* labelEnglish;
};

// The table drives both the buttons built in the constructor and their enabling in UpdateButtons;
// ids name the controls for lookup by ControlName.
const MenuRow kRows[] = {
    {1008, MenuButton::Control, false, "&Steuerung...", "&Control...", 0,
     "Steuerungskommandos (Starten, Beenden, Wartungsmodus, zyklisches Laden...)",
     "Control commands (start, stop, service mode,\ncyclic recall of parameter sets...)"},
    {1001, MenuButton::OutputParameters, false, "&Ausgabeparameter...", "&Output Parameters...", 0,
     "Auswahl der auszugebenden Meßwerte", "Selection of output parameters for each data port"},
    {1003, MenuButton::DeviceParameters, true, "&Geräteparameter...", "&Device Parameters...", 0,
     "Angabe von Parametern für den Meßbetrieb", "Adjustment of measurement parameters"},
    {1005, MenuButton::PortParameters, false, "Schnittstellen&parameter...", "&Port Parameters...", 0,
     "Einstellungen der Schnittstellen", "Setup of data ports"},
    {1009, MenuButton::ParameterSets, false, "Einstellungs&verwaltung...", "Parameter &Sets...", 0,
     "Laden, Speichern oder Löschen von Parametersätzen", "Administration of parameter sets\n(save, recall, delete...)"},
    {1244, MenuButton::Scheduler, false, "Parameterautomatik...", "Schedu&ler...", 1245,
     "Zeitabhängige Parametersteuerung", "Time-dependent parameter control "},
    {1011, MenuButton::Services, true, "&Dienste...", "S&ervices...", 1246, "Fehlermeldungen und Zustand der Dienste",
     "Error messages and state of services"},
};

std::string FirstWord(const char* p) { return std::string(p, static_cast<size_t>(StringWordLength(p))); }

bool Blank(char c) { return c == ' ' || c == '\t'; }

// A command word of the measuring side's dialect in force.
std::string Keyword(CAblauf* session, uint32_t id) {
  // Without a session or model the word is empty, so a command built from it carries only its
  // argument.
  if (session == nullptr || session->Model() == nullptr) return "";
  const char* text = session->Model()->DialectText(kGroupWords, id, DialectWord.load());
  return text != nullptr ? text : "";
}

}  // namespace

// Skips the login's words and returns the rest. For example, "/d /u me host 5000 /t Morning" drops
// /d, /u with me, host, 5000 and /t, giving "Morning".
std::string RecallName(const char* commandLine) {
  const char* p = StringSkipBlanks(commandLine != nullptr ? commandLine : "");
  if (FirstWord(p) == "/d") p = StringNextWord(p);
  if (FirstWord(p) == "/u") p = StringNextWord(StringNextWord(p));
  if (*p == '\0') return "";
  p = StringNextWord(p);  // host
  p = StringNextWord(p);  // the second word
  // "/t" is dropped only as a whole word; "/tx" stays at the start of the name.
  if (p[0] == '/' && p[1] == 't' && (p[2] == '\0' || Blank(p[2]))) p += 2;
  p = StringSkipBlanks(p);
  // Everything after the leading blanks is the name, inner blanks included.
  return p;
}

CHauptmenue::CHauptmenue(const std::string& commandLine, QWidget* parent)
    : QDialog(parent), commandLine_(commandLine) {
  setWindowTitle(kProgramName);
  // No Size and Maximize: a fixed dialog with a minimise box.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  auto* grid = new QGridLayout;
  int row = 0;
  for (const MenuRow& r : kRows) {
    auto* button = new QPushButton(Tr(r.german, r.english), this);
    button->setObjectName(ControlName(r.id));
    auto* label = new QLabel(Tr(r.labelGerman, r.labelEnglish), this);
    if (r.labelId != 0) label->setObjectName(ControlName(r.labelId));
    grid->addWidget(button, row, 0);
    grid->addWidget(label, row, 1);
    ++row;
    const MenuButton which = r.button;
    // The row's button is copied into the lambda, since the loop variable does not outlive the
    // loop.
    connect(button, &QPushButton::clicked, this, [this, which] { OpenDialog(which); });
    if (r.button == MenuButton::Scheduler) {
      scheduler_ = button;
      schedulerLabel_ = label;
    }
  }
  auto* exit = new QPushButton(Tr("Programm&ende", "E&xit"), this);
  exit->setObjectName(ControlName(2));
  connect(exit, &QPushButton::clicked, this, &CHauptmenue::reject);
  grid->addWidget(exit, row, 0);
  grid->addWidget(NewHelpButton(this, kHelpMainMenu), row + 1, 0);
  auto* all = new QVBoxLayout(this);
  all->addLayout(grid);
  // The window takes the layout's size and cannot be resized.
  all->setSizeConstraint(QLayout::SetFixedSize);
  UpdateButtons();
}

// EndSession does nothing when Open failed or the session already ended, so destruction after
// CloseStep is harmless.
CHauptmenue::~CHauptmenue() { EndSession(); }

CModVer* CHauptmenue::Model() const { return SessionModVer(session_); }

bool CHauptmenue::Open() {
  lastAveragedTime_ = 0;
  lastInstantTime_ = 0;
  // nothrow turns an allocation failure into the reported error code 8 instead of an exception.
  session_ = new (std::nothrow) CAblauf;
  if (session_ == nullptr) {
    ReportError(__FILE__, __LINE__, kCodeSessionNotCreated);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(TheAblaufLock());
    TheAblauf.store(session_);
  }
  SetModelInForce(Model());

  // A login result of 1 logs out and ends the program instead of showing the menu.
  if (session_->Login(commandLine_.c_str()) == 1) {
    session_->Logout();
    // The program ends whatever the closing step's questions were answered.
    if (!CloseStep()) EndSession();
    return false;
  }

  const std::string name = RecallName(commandLine_.c_str());
  if (name.empty()) {
    UpdateButtons();
    return true;
  }
  // A set named on the command line: recall it and end.
  app::WaitCursor wait(this);
  const std::string command = Keyword(session_, kWordRecall) + " '" + name + "'";
  session_->EnterServiceMode();
  session_->SendCommand(command.c_str(), 2, nullptr, true);
  session_->Logout();
  // The menu is never shown after a command-line recall; Open returns false so exec is not run.
  EndSession();
  return false;
}

void CHauptmenue::EndSession() {
  if (session_ == nullptr) return;
  // The model in force and TheAblauf are withdrawn before the delete, so neither still points at
  // the session once it is freed.
  SetModelInForce(nullptr);
  {
    std::lock_guard<std::mutex> hold(TheAblaufLock());
    TheAblauf.store(nullptr);
  }
  delete session_;  // logs out and ends the poll thread
  session_ = nullptr;
}

bool CHauptmenue::CloseStep() {
  // An offline session skips both questions and ends at once.
  if (session_ != nullptr && session_->offline.load() == 0) {
    CModVer* model = Model();
    if (model != nullptr && model->stopped != 0) {
      const int answer = ShowMessage(StringText(56), kBoxYesNoCancel | kIconQuestion);
      // Cancel keeps the menu open; No ends without sending the continue word.
      if (answer == kIdCancel) return false;
      if (answer == kIdYes) {
        app::WaitCursor wait(this);
        session_->SendCommand(Keyword(session_, kWordContinue).c_str(), 2, nullptr, true);
      }
    }
    model = Model();
    // The default button is No: anything but Yes keeps the menu and session.
    if (model != nullptr && model->service_mode != 0 &&
        ShowMessage(StringText(59), kBoxYesNo | kIconQuestion | kDefaultButton2) != kIdYes) {
      return false;
    }
  }
  {
    app::WaitCursor wait(this);
    EndSession();
  }
  // Ends the exec started by InitInstance.
  QDialog::done(QDialog::Rejected);
  return true;
}

void CHauptmenue::reject() { CloseStep(); }

bool CHauptmenue::OpenDialog(MenuButton button) {
  const DialogOpener open = FindDialog(button);
  if (!open) return false;
  QDialog* made = open(this);
  if (made == nullptr) return false;
  // QPointer goes null if the dialog is deleted while exec runs, so the delete below stays valid.
  QPointer<QDialog> dialog(made);
  if (button == MenuButton::Services) {
    dialog->setProperty("lastAveragedTime", static_cast<qlonglong>(lastAveragedTime_));
    dialog->setProperty("lastInstantTime", static_cast<qlonglong>(lastInstantTime_));
  }
  const bool dialogB = button == MenuButton::DeviceParameters || button == MenuButton::Services;
  QPointer<QDialog>& slot = dialogB ? dialogB_ : dialogA_;
  slot = dialog;
  dialog->exec();
  // OnRefresh may have cleared or replaced the slot meanwhile; only this dialog's own entry is
  // cleared.
  if (slot == dialog) slot = nullptr;
  delete dialog.data();
  UpdateButtons();
  return true;
}

void CHauptmenue::OnRefresh(int kind, long extra) {
  // Through the unsigned cast, negative values as well as values above 0xFFFF are ignored.
  if (static_cast<unsigned long>(extra) > 0xFFFFul) return;
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  if (kind == 'R') {
    lastInstantTime_ = now;
  } else {
    lastAveragedTime_ = now;
  }
  // Queued, so the dialog handles the notice from its own event loop, and only if it declares
  // OnRefresh(int,long).
  if (dialogB_ && dialogB_->metaObject()->indexOfMethod("OnRefresh(int,long)") >= 0) {
    QMetaObject::invokeMethod(dialogB_, "OnRefresh", Qt::QueuedConnection, Q_ARG(int, kind), Q_ARG(long, extra));
  }
  const CModVer* model = Model();
  // A notice of kind 'R' goes on to the warning only when extra is non-zero and there is no model
  // or its averaging_time is 0; other kinds always go on.
  if (kind == 'R' && ((model != nullptr && model->averaging_time != 0) || extra == 0)) return;
  if (refreshWarnings_ == 0) return;
  // Cleared before the modal box, so notices arriving while it is up raise no second box. Retry
  // and Abort set it again; Ignore leaves it at 0, and no further warnings appear.
  refreshWarnings_ = 0;
  const int answer = ShowMessage(StringText(extra != 0 ? 57 : 58), kBoxAbortRetryIgnore | kIconExclamation);
  if (answer == kIdRetry) {
    if (dialogB_) dialogB_->close();
    dialogB_ = nullptr;
    // With extra 0 only dialog B is closed and variables and status are reread; otherwise both
    // dialogs close and every category (-1) is reread.
    if (extra == 0) {
      if (session_ != nullptr) {
        session_->ReadAll(kCategoryVariables);
        session_->ReadAll(kCategoryStatus);
      }
    } else {
      if (dialogA_) dialogA_->close();
      dialogA_ = nullptr;
      if (session_ != nullptr) session_->ReadAll(-1);
    }
    refreshWarnings_ = 1;
    UpdateButtons();
  } else if (answer == kIdAbort) {
    refreshWarnings_ = 1;
  }
}

void CHauptmenue::showEvent(QShowEvent* event) {
  UpdateButtons();
  QDialog::showEvent(event);
}

void CHauptmenue::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
  }
}

void CHauptmenue::UpdateButtons() {
  for (const MenuRow& r : kRows) {
    // A button is enabled only while a dialog is registered for it.
    if (auto* button = findChild<QPushButton*>(ControlName(r.id))) button->setEnabled(bool(FindDialog(r.button)));
  }
  const CModVer* model = Model();
  // The scheduler row is shown only for device_generation 8; scheduler_ is always set, since kRows
  // holds a Scheduler row.
  const bool scheduler = model != nullptr && model->device_generation == 8;
  scheduler_->setVisible(scheduler);
  schedulerLabel_->setVisible(scheduler);
}

}  // namespace pultara::gui
