#include "operator/gui/app_dialogs.h"

#include <unistd.h>

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <QWindow>

#include "operator/core/strings.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

QLabel* NamedLabel(const QString& text, int id, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  if (id != 0) label->setObjectName(ControlName(id));
  return label;
}

QPushButton* NamedButton(const QString& text, int id, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(ControlName(id));
  return button;
}

}  // namespace

// COMPUTERNAME names the machine where it is set; Linux has no such variable, so the
// machine's host name takes its place.
std::string MachineName() {
  const char* computer = std::getenv("COMPUTERNAME");
  if (computer != nullptr && *computer != '\0') return computer;
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

namespace {

// Handles the pending events of the UI thread, so the window shows what changed and its
// Cancel button is heard while the caller works.
void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }

}  // namespace

CAnmeldung::CAnmeldung(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(StringText(61)) + DisplayText(MachineName()));
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(Tr("IP-Name des SODAR-Rechners:", "Name/IP-address of SODAR-PC:"), this), 0, 0);
  host_ = new QLineEdit(this);
  host_->setObjectName(ControlName(1073));
  host_->setMaxLength(99);
  grid->addWidget(host_, 0, 1);
  grid->addWidget(new QLabel(Tr("Port-Nr. auf SODAR-PC (n3)", "Socket port# on SODAR-PC (n3)"), this), 1, 0);
  port_ = new QLineEdit(this);
  port_->setObjectName(ControlName(1241));
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,10}"), port_));
  grid->addWidget(port_, 1, 1);
  // The user name and password fields and their labels stay hidden.
  const int hidden[] = {1074, 1075, 1293, 1294};
  for (int i = 0; i < 4; ++i) {
    QWidget* w = (i % 2 == 0) ? static_cast<QWidget*>(new QLabel(this)) : new QLineEdit(this);
    w->setObjectName(ControlName(hidden[i]));
    w->hide();
  }
  longTimeouts_ = new QCheckBox(Tr("&Timeouts für schlechte (Telefon-)Verbindung vergrößern",
                                   "Increase &timeouts in case of slow network connections"),
                                this);
  longTimeouts_->setObjectName(ControlName(1094));
  grid->addWidget(longTimeouts_, 2, 0, 1, 2);

  auto* ok = NamedButton("OK", 1, this);
  ok->setDefault(true);
  auto* cancel = NamedButton(Tr("Abbrechen", "Cancel"), 2, this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(NewHelpButton(this, kHelpConnection));
  buttons->addWidget(cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(grid);
  all->addLayout(buttons);
}

void CAnmeldung::SetFields(const ConnectionFields& fields) {
  host_->setText(DisplayText(fields.host));
  port_->setText(QString::number(fields.port));
  longTimeouts_->setChecked(fields.longTimeouts != 0);
}

void CAnmeldung::TakeFields(ConnectionFields* fields) const {
  fields->host = host_->text().toStdString();
  fields->port = port_->text().toUInt();
  fields->longTimeouts = longTimeouts_->isChecked() ? 1 : 0;
}

void CAnmeldung::accept() {
  bool number = false;
  port_->text().toUInt(&number);
  if (!number) {
    port_->setFocus();
    port_->selectAll();
    return;
  }
  QDialog::accept();
}

CFortschrittsanzeige::CFortschrittsanzeige(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tr("Verständigung mit dem SODAR", "Communication with the SODAR"));
  // Shown without a wait of its own (the operation goes on), but the only window that takes
  // input meanwhile: its Cancel works above a modal dialog, and the dialog that waits on it
  // gets no second click.
  setWindowModality(Qt::ApplicationModal);
  title_ = NamedLabel("", 1052, this);
  bar_ = new QProgressBar(this);
  bar_->setObjectName(ControlName(1051));
  bar_->setTextVisible(false);
  status_ = NamedLabel("", 1084, this);
  auto* cancel = NamedButton(Tr("Ab&brechen", "&Cancel"), 2, this);
  connect(cancel, &QPushButton::clicked, this, &CFortschrittsanzeige::reject);
  auto* all = new QVBoxLayout(this);
  all->addWidget(title_);
  all->addWidget(bar_);
  all->addWidget(status_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(cancel);
  SetHelpTopic(this, kHelpProgress);  // no Help button: F1 only
  all->addLayout(row);
  setMinimumWidth(360);
}

void CFortschrittsanzeige::Begin(int range, const std::string& title) {
  title_->setText(DisplayText(title));
  bar_->setRange(0, range > 0 ? range : 0);
  bar_->setValue(0);
  if (!isVisible()) {
    // In front of the window that waits on it: the window manager keeps a window above the
    // one it belongs to (a plain new window could open behind a modal dialog).
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr || owner == this) owner = QApplication::activeWindow();
    if (owner != nullptr && owner != this) {
      winId();
      QWindow* ownerWindow = owner->window()->windowHandle();
      if (windowHandle() != nullptr && ownerWindow != nullptr) windowHandle()->setTransientParent(ownerWindow);
    }
  }
  show();
  raise();
  activateWindow();
  Update();
  Pump();
}

int CFortschrittsanzeige::Step(int count) {
  const int value = bar_->value() + count;
  // Past the end the bar starts again, as a stepping progress control does.
  bar_->setValue(value > bar_->maximum() ? bar_->minimum() : value);
  Update();
  Pump();
  return cancelled_;
}

void CFortschrittsanzeige::SetStatus(const std::string& text) { status_->setText(DisplayText(text)); }

void CFortschrittsanzeige::Hide() { hide(); }

void CFortschrittsanzeige::reject() { cancelled_ = 1; }

void CFortschrittsanzeige::Update() {
  title_->update();
  status_->update();
  bar_->update();
}

CUeberDialog::CUeberDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tr("Info über Pultara", "About Pultara"));
  auto* all = new QVBoxLayout(this);
  all->addWidget(new QLabel(QString("%1 Version 3.4.4.3").arg(kProgramName), this));
  all->addWidget(new QLabel(Tr("Juli 2023", "July 2023"), this));
  all->addWidget(new QLabel("Zarix", this));
  auto* ok = NamedButton("OK", 1, this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  SetHelpTopic(this, kHelpAbout);  // no Help button: F1 only
  all->addLayout(row);
}

}  // namespace pultara::gui
