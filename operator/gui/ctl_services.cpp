/*
 * Shows the states of the communication, data and measuring services, the disk reserve, the ages
 * of the last averaged and instantaneous blocks, and the device messages. The constructor builds
 * the groups, starts a 500 ms timer and runs OnRefresh once. After that timerEvent drives Tick,
 * which redraws the ages, messages and states and asks the session for fresh states every
 * kStateTicks ticks. The main menu sets the block times through the properties or OnRefresh; a
 * time of 0 means unknown.
 */
#include "operator/gui/ctl_services.h"

#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "operator/gui/app_dialogs.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

constexpr int kTickMs = 500;
constexpr qlonglong kAgeLimit = 3600;

static DialogRegistration reg(MenuButton::Services, [](QWidget* parent) -> QDialog* {
  return new CInformationen(parent);
});

// The state texts lead with a digit of the service's own (time-sync flag, time-correction
// digit) that is not for the operator.
// The services answer in the station's language: their fixed state texts are shown in the
// program's (texts on the wire are Windows-1252).
QString StateShown(const std::string& text) {
  // Only one leading digit is dropped. The rest is split at each ": " and every part that matches
  // a known state in either language is replaced by the program's wording; unknown parts stay as
  // sent. In an English program, "0Fehlerfreier Betrieb" becomes "normal operation".
  std::string s = text;
  if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) s.erase(0, 1);
  static const struct {
    const char* german;
    const char* english;
  } kStates[] = {{"Fehlerfreier Betrieb", "normal operation"},
                 {"Eingeschr\xE4nkter Betrieb", "errornous operation"},
                 {"keine Verbindung zum Messsystem", "no link to the measuring system"}};
  // A state may name its reason after a colon ("errornous operation: no link to the
  // measuring system"): each part is shown in the program's language.
  std::string shown;
  size_t from = 0;
  while (true) {
    const size_t colon = s.find(": ", from);
    std::string part = s.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    for (const auto& state : kStates) {
      if (part == state.german || part == state.english) {
        part = German() ? state.german : state.english;
        break;
      }
    }
    shown += part;
    if (colon == std::string::npos) break;
    shown += ": ";
    // Skips the colon and its space.
    from = colon + 2;
  }
  return DisplayText(shown);
}

// The object name from the id lets the labels be found by their control ids.
QLabel* Label(QWidget* parent, int id, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(ControlName(id));
  return l;
}

}  // namespace

CInformationen::CInformationen(QWidget* parent) : QDialog(parent) {
  setObjectName("id146");
  setWindowTitle(Tx("Dienste", "Services"));
  setModal(true);

  auto* komm = new QGroupBox(Tx("Kommunikations-Dienst", "Communication Service"), this);
  auto* kg = new QGridLayout(komm);
  kg->addWidget(new QLabel(Tx("Zustand:", "State:")), 0, 0);
  // Placeholder only: the OnRefresh call at the end of the constructor replaces the state texts.
  kommState_ = Label(this, 1091, Tx("fehlerfreier Betrieb", "faultless operation"));
  kg->addWidget(kommState_, 0, 1);

  auto* data = new QGroupBox(Tx("Daten-Dienst", "Data Service"), this);
  auto* dg = new QGridLayout(data);
  dg->addWidget(new QLabel(Tx("Zustand:", "State:")), 0, 0);
  dataState_ = Label(this, 1089, Tx("keine Antwort", "no answer"));
  dg->addWidget(dataState_, 0, 1);
  dg->addWidget(new QLabel(Tx("Festplattenkapazität erschöpft in:", "Hard disk capacity exhausted in:")), 1, 0);
  disk_ = Label(this, 1087, Tx("??? Tagen", "??? days"));
  dg->addWidget(disk_, 1, 1);
  dg->addWidget(new QLabel(Tx("Zeit seit letzter Datenaufzeichnung:", "Time since last recording:")), 2, 0);
  averaged_ = Label(this, 1139, "???");
  dg->addWidget(averaged_, 2, 1);
  dg->addWidget(new QLabel(Tx("(gemittelte Daten)", "(averaged data)")), 2, 2);
  instant_ = Label(this, 1140, "???");
  dg->addWidget(instant_, 3, 1);
  dg->addWidget(new QLabel(Tx("(Momentanwerte)", "(instantaneous data)")), 3, 2);

  auto* device = new QGroupBox(Tx("Mess-Dienst", "Measuring Service"), this);
  auto* mg = new QVBoxLayout(device);
  auto* deviceRow = new QHBoxLayout;
  auto* deviceLabel = new QLabel(Tx("Zustand:", "State:"));
  deviceRow->addWidget(deviceLabel);
  deviceState_ = new QLabel(this);
  deviceState_->setObjectName("deviceState");
  deviceRow->addWidget(deviceState_, 1);
  mg->addLayout(deviceRow);
  mg->addWidget(new QLabel(Tx("Aktuelle SODAR-Fehler:", "Actual SODAR errors:")));
  errors_ = new QPlainTextEdit(this);
  errors_->setObjectName("id1088");
  errors_->setReadOnly(true);
  mg->addWidget(errors_);

  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("id1");
  auto* about = new QPushButton(Tx("&Über...", "&About..."), this);
  about->setObjectName("id57671");
  about->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ok);
  buttons->addWidget(NewHelpButton(this, kHelpServices));
  buttons->addWidget(about);
  buttons->addStretch();
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(komm);
  outer->addWidget(data);
  outer->addWidget(device);
  outer->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(about, &QPushButton::clicked, this, [this] {
    CUeberDialog box(this);
    box.exec();
  });

  // The values of the three groups stand in one column: the labels before them are as wide
  // as the widest.
  int labelWidth = 0;
  // qobject_cast gives null for a cell that holds no label; null entries are skipped in both
  // loops.
  auto first = [](QGridLayout* grid, int row) { return qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget()); };
  const QList<QLabel*> firsts = {first(kg, 0), first(dg, 0), first(dg, 1), first(dg, 2), deviceLabel};
  for (QLabel* l : firsts) {
    if (l != nullptr) labelWidth = std::max(labelWidth, l->sizeHint().width());
  }
  for (QLabel* l : firsts) {
    if (l != nullptr) l->setFixedWidth(labelWidth);
  }

  // The first reading comes at once rather than after the first tick.
  ShowMessages();
  timer_ = startTimer(kTickMs);
  OnRefresh(0, 0);
}

// States 0 and 2 give the communication and data texts. DeviceAnswer values 1 to 3 get their own
// texts, and any other value shows as unknown.
void CInformationen::ShowStates() {
  // The states as just read (not those of the login: with the measuring service stopped no
  // refresh comes, and old texts would claim that all is well).
  kommState_->setText(StateShown(Session().StateText(0)));
  dataState_->setText(StateShown(Session().StateText(2)));
  switch (Session().DeviceAnswer()) {
    case 1: deviceState_->setText(Tx("antwortet", "answering")); break;
    case 2: deviceState_->setText(Tx("keine Antwort auf das letzte Kommando", "no answer to the last command")); break;
    case 3:
      deviceState_->setText(Tx("nicht erreichbar (angehalten?)", "not reachable (stopped?)"));
      break;
    default: deviceState_->setText(Tx("unbekannt", "unknown")); break;
  }
}

// timer_ stays 0 when startTimer failed, and then there is nothing to kill.
CInformationen::~CInformationen() {
  if (timer_) killTimer(timer_);
}

// The age label updates at once rather than on the next tick.
void CInformationen::SetLastAveragedTime(qlonglong t) {
  lastAveragedTime_ = t;
  ShowAges();
}

void CInformationen::SetLastInstantTime(qlonglong t) {
  lastInstantTime_ = t;
  ShowAges();
}

// 'G' stamps the averaged time and 'R' the instantaneous time with now. Every kind, 0 included,
// refreshes the disk reserve and re-reads the service states.
void CInformationen::OnRefresh(int kind, long) {
  const qlonglong now = QDateTime::currentSecsSinceEpoch();
  if (kind == 'G' || kind == 'R') {
    (kind == 'G' ? lastAveragedTime_ : lastInstantTime_) = now;
    ShowAges();
  }
  disk_->setText(QString::fromStdString(Session().DiskReserveText()));
  Session().ReadServiceStates();
  ShowStates();
}

void CInformationen::ShowAges() {
  const qlonglong now = QDateTime::currentSecsSinceEpoch();
  auto show = [now](qlonglong& time, QLabel* label) {
    if (time == 0) return;
    const qlonglong age = now - time;
    if (age < 0 || age >= kAgeLimit) {
      label->setText("???");
      time = 0;
      return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(age / 60), static_cast<int>(age % 60));
    label->setText(text);
  };
  show(lastAveragedTime_, averaged_);
  show(lastInstantTime_, instant_);
}

// Messages are joined with CR LF. The text is replaced only when it changes, since setPlainText
// resets the scroll position and selection.
void CInformationen::ShowMessages() {
  QString text;
  for (const std::string& m : Session().DeviceMessages()) text += QString::fromStdString(m) + "\r\n";
  if (text == errorsText_) return;
  errorsText_ = text;
  errors_->setPlainText(text);
}

// ticks_ counts every tick, so with kStateTicks 6 the session refreshes every sixth tick, while
// ShowStates shows the session's current texts on every tick.
void CInformationen::Tick() {
  // The states as they are now, not as they were when the dialog opened: the measuring
  // service may have stopped (or started) since.
  if (++ticks_ % kStateTicks == 0) Session().RefreshServiceStates();
  ShowAges();
  ShowMessages();
  ShowStates();
}

// Only the dialog's own timer is handled.
void CInformationen::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_) Tick();
}

}  // namespace pultara::gui
