/*
 * The Control Commands dialog. It builds the command buttons and the messages group, names each
 * control by its number, and connects the handlers. Each handler sends a statement through the
 * session, then either sets the model's flag or re-reads from the station. UpdateControls is the
 * common refresh: UpdateState enables the buttons from the model's stopped, service and
 * status-read state, and the messages group is shown only for generations 7 and 8. Edits in the
 * messages group stay in the widgets until Apply, which may first need service mode and then sends
 * the settings in order, stopping at the first refusal.
 */
#include "operator/gui/ctl_control.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/modver.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

// The range Apply accepts for the heart beat. The field's validator admits anything from 0 to
// 99999, so out-of-range values only show up in OnApply.
constexpr int kHeartBeatMin = 5;
constexpr int kHeartBeatMax = 300;

// Control ids of the message group (shown or hidden together).
constexpr int kMessageGroup[] = {1253, 1249, 1250, 1219, 1256, 1251, 1252};

// A static object, so the Control menu button is registered when the program starts.
static DialogRegistration reg(MenuButton::Control, [](QWidget* parent) -> QDialog* {
  return new CSteuerBefehle(parent);
});

}  // namespace

CSteuerBefehle::CSteuerBefehle(QWidget* parent) : QDialog(parent) {
  // With no model in force the dialog works on a default CModVer of its own, held in own_ for the
  // dialog's lifetime.
  model_ = ModelInForce();
  if (!model_) {
    own_ = std::make_unique<CModVer>();
    model_ = own_.get();
  }
  setObjectName("id138");
  setWindowTitle(Tx("Steuerbefehle", "Control Commands"));
  setModal(true);

  auto* grid = new QGridLayout;
  int row = 0;
  // Each row puts the button in column 0 and the label in column 1. A label_id of 0 leaves the
  // label without an object name.
  auto add = [&](int id, const char* de, const char* en, int label_id, const char* label_de, const char* label_en) {
    grid->addWidget(AddButton(id, de, en), row, 0);
    grid->addWidget(AddLabel(label_id, Tx(label_de, label_en)), row, 1);
    ++row;
  };
  add(1008, "Hal&t", "S&top", 0, "Laufenden Meßbetrieb anhalten", "Stop the actual averaging interval");
  add(1009, "&Start", "&Start", 0, "Messung beginnen", "Start new averaging interval");
  add(1010, "&Fortsetzen", "&Continue", 0, "Angehaltenen Meßbetrieb fortsetzen", "Continue stopped averaging interval");
  add(1018, "&Rücksetzen", "&Reset", 0, "Alle Einstellungen auf den letzten geladenen Stand zurücksetzen",
      "Reset all parameters as previously loaded from the parameter storage.");
  add(1021, "&Programm starten", "Start &Program", 1149,
      "Wenn eine Programmliste erstellt wurde, das Programm jetzt starten",
      "Start execution of program list (if defined)");
  add(1019, "Wartungs&modus", "Service &Mode", 1054, "In den Wartungsmodus schalten", "Switch to service mode");
  synchronize_ = new QCheckBox(Tx("Laufende Meßzeit an Uhrzeit anpassen", "Adjust interval length to real-time clock"));
  synchronize_->setObjectName("id1055");
  grid->addWidget(synchronize_, row++, 0, 1, 2);
  stateText_ = AddLabel(1053, QString());
  grid->addWidget(stateText_, row++, 0, 1, 2);

  messages_ = new QGroupBox(Tx("Meldungen", "Messages"));
  messages_->setObjectName("id1253");
  auto* mg = new QGridLayout(messages_);
  supportMess_ = new QCheckBox(Tx("Unterstütze Meldungen", "Support messages"));
  supportMess_->setObjectName("id1249");
  send2Host_ = new QCheckBox(Tx("Meldungen zum HOST senden", "Send messages to HOST"));
  send2Host_->setObjectName("id1250");
  support2Hosts_ = new QCheckBox(Tx("Unterstütze 2 HOSTs", "Support 2 HOSTs"));
  support2Hosts_->setObjectName("id1219");
  heartBeat_ = new QLineEdit;
  heartBeat_->setObjectName("id1256");
  heartBeat_->setValidator(new QIntValidator(0, 99999, heartBeat_));
  // Room for five digits, whatever the font.
  heartBeat_->setMinimumWidth(heartBeat_->fontMetrics().horizontalAdvance("88888") + 16);
  mg->addWidget(supportMess_, 0, 0, 1, 3);
  mg->addWidget(send2Host_, 1, 0, 1, 3);
  mg->addWidget(support2Hosts_, 2, 0, 1, 3);
  mg->addWidget(AddLabel(1251, Tx("\"Heart Beat\" Intervalllänge", "\"Heart beat\" interval length")), 3, 0);
  mg->addWidget(heartBeat_, 3, 1);
  mg->addWidget(AddLabel(1252, "s"), 3, 2);
  auto* apply = AddButton(1254, "Anwenden", "Apply");
  auto* discard = AddButton(1255, "Verwerfen", "Discard");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(apply);
  buttons->addWidget(discard);
  buttons->addStretch();
  buttons->addWidget(AddButton(2, "&Zurück", "&OK"));
  buttons->addWidget(NewHelpButton(this, kHelpControl));

  auto* top = new QHBoxLayout;
  top->addLayout(grid);
  top->addWidget(messages_);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(top);
  outer->addLayout(buttons);

  connect(Control<QPushButton>(this, 1008), &QPushButton::clicked, this, &CSteuerBefehle::OnStop);
  connect(Control<QPushButton>(this, 1009), &QPushButton::clicked, this, &CSteuerBefehle::OnStart);
  connect(Control<QPushButton>(this, 1010), &QPushButton::clicked, this, &CSteuerBefehle::OnContinue);
  connect(Control<QPushButton>(this, 1018), &QPushButton::clicked, this, &CSteuerBefehle::OnReset);
  connect(Control<QPushButton>(this, 1021), &QPushButton::clicked, this, &CSteuerBefehle::OnStartProgram);
  connect(Control<QPushButton>(this, 1019), &QPushButton::clicked, this, &CSteuerBefehle::OnServiceMode);
  connect(synchronize_, &QCheckBox::clicked, this, &CSteuerBefehle::OnSynchronize);
  connect(supportMess_, &QCheckBox::clicked, this, &CSteuerBefehle::OnSupportMessages);
  connect(send2Host_, &QCheckBox::clicked, this, &CSteuerBefehle::OnSendToHost);
  connect(apply, &QPushButton::clicked, this, &CSteuerBefehle::OnApply);
  connect(discard, &QPushButton::clicked, this, &CSteuerBefehle::OnDiscard);
  connect(Control<QPushButton>(this, 2), &QPushButton::clicked, this, &QDialog::accept);

  UpdateControls();
}

CSteuerBefehle::~CSteuerBefehle() = default;

QPushButton* CSteuerBefehle::AddButton(int id, const char* german, const char* english) {
  auto* b = new QPushButton(Tx(german, english), this);
  b->setObjectName(ControlName(id));
  // Without auto-default, a focused command button does not become the default button, so Enter
  // does not send a command.
  b->setAutoDefault(false);
  return b;
}

QLabel* CSteuerBefehle::AddLabel(int id, const QString& text) {
  auto* l = new QLabel(text, this);
  if (id) l->setObjectName(ControlName(id));
  return l;
}

// Later steps override earlier ones. The offline pass runs first, then the stopped and
// service-mode branches set 1008, 1009, 1010, 1018, 1019 and 1021 again, and the pass for an
// unread status at the end has the last word.
void CSteuerBefehle::UpdateState() {
  const bool offline = Session().Offline();
  auto enable = [this](int id, bool on) { Control<QWidget>(this, id)->setEnabled(on); };
  if (offline) {
    for (int id : {1019, 1008, 1009, 1010, 1021, 1018, 1055}) enable(id, false);
  }
  QString state;
  if (model_->stopped) {
    enable(1008, false);
    enable(1010, true);
    state = Str(66);
  } else {
    enable(1008, true);
    enable(1010, false);
    state = Str(67);
  }
  QString mode;
  if (model_->service_mode) {
    mode = Str(68);
    enable(1019, false);
    enable(1009, true);
    // In service mode, program start and reset exclude each other: with a program list only 1021
    // is enabled, without one only 1018.
    const bool program = model_->HasProgramList() != 0;
    enable(1021, program);
    enable(1018, !program);
  } else {
    mode = Str(69);
    enable(1019, true);
    for (int id : {1008, 1009, 1010, 1021, 1018}) enable(id, false);
  }
  stateText_->setText(mode + state);
  if (!model_->IsRead(QueryStatus)) {
    // The status listing could not be read: its reset values are no state of the SODAR.
    stateText_->setText(Tx("Zustand unbekannt (Status nicht gelesen)", "state unknown (status not read)"));
    for (int id : {1008, 1009, 1010, 1021, 1018, 1055}) enable(id, false);
  }
}

void CSteuerBefehle::SetBoxesFromModel() {
  // Index 1 of each setting holds its value and index 0 whether the station reported it, as
  // UpdateControls and OnApply use them.
  supportMess_->setChecked(model_->support_messaging[1] != 0);
  send2Host_->setChecked(model_->send_to_host[1] != 0);
  support2Hosts_->setChecked(model_->support_two_hosts[1] != 0);
  heartBeat_->setText(QString::number(model_->heartbeat));
}

void CSteuerBefehle::UpdateControls() {
  UpdateState();
  auto show = [this](int id, bool on) { Control<QWidget>(this, id)->setVisible(on); };
  const int generation = model_->device_generation;
  // Only generations 7 and 8 have the messages group, and for them the program-start button and
  // its label are hidden. The group shows only when the model knows the messaging setting.
  if (generation == 7 || generation == 8) {
    show(1021, false);
    show(1149, false);
    const bool known = model_->support_messaging[0] != 0;
    for (int id : kMessageGroup) show(id, known);
    show(1254, known);
    show(1255, known);
    if (known) {
      SetBoxesFromModel();
      // Runs after the boxes are filled so that enabling follows the checked states.
      // OnSupportMessages comes last, so its disabling wins when messages are off.
      OnSendToHost();
      OnSupportMessages();
    } else {
      supportMess_->setChecked(false);
      send2Host_->setChecked(false);
      support2Hosts_->setChecked(false);
    }
  } else {
    for (int id : kMessageGroup) show(id, false);
    show(1254, false);
    // Discard has nothing to discard without the group it belongs to.
    show(1255, false);
    supportMess_->setChecked(false);
    send2Host_->setChecked(false);
    support2Hosts_->setChecked(false);
  }
  if (model_->IsRead(QueryStatus)) {
    // Tristate is switched off again once the status is read, so the box is back to two states.
    synchronize_->setTristate(false);
    synchronize_->setChecked(model_->synchronized != 0);
  } else {
    synchronize_->setCheckState(Qt::PartiallyChecked);  // not known
  }
  // Shown and hidden controls change the size the dialog needs.
  adjustSize();
}

// True when the session accepted the line. With failure 0 there is no message of the dialog's own,
// only the station's text as a warning. For example, failure 71 with the reason "X" shows Str(71),
// a blank line, then "X".
bool CSteuerBefehle::Send(const std::string& line, int failure) {
  std::string why;
  if (Session().Statement(line, &why) != 0) return true;
  // The station's own answer (or that none came), shown here and not left for a later change.
  if (failure != 0) {
    QString text = Str(failure);
    if (!why.empty()) text += "\n\n" + QString::fromStdString(why);
    Ask(text, kBoxOk);
  } else if (!why.empty()) {
    Ask(QString::fromStdString(why), kBoxOk | kIconExclamation);
  }
  return false;
}

void CSteuerBefehle::OnStop() {
  if (Session().Offline()) return;
  WaitCursor wait;
  // Sends only while running. On a refusal the state is re-read (query 3) instead of guessed.
  if (!model_->stopped) {
    if (Send(Word(5), 71)) {
      model_->stopped = 1;
    } else {
      Session().ReadAll(3);
    }
  }
  UpdateControls();
}

void CSteuerBefehle::OnStart() {
  if (Session().Offline()) return;
  WaitCursor wait;
  // Re-reads whether or not the start was accepted.
  if (Send(Word(4), 74)) model_->stopped = 0;
  Session().ReadAll(3);
  UpdateControls();
}

void CSteuerBefehle::OnContinue() {
  if (Session().Offline()) return;
  WaitCursor wait;
  if (model_->stopped) {
    if (Send(Word(6), 76)) {
      model_->stopped = 0;
    } else {
      Session().ReadAll(3);
    }
  }
  UpdateControls();
}

void CSteuerBefehle::OnReset() {
  if (Session().Offline()) return;
  // Asks for confirmation (string 70). On success everything is re-read (-1); on a refusal only
  // query 3 is re-read.
  if (Ask(Str(70), kBoxYesNo) != kIdYes) return;
  WaitCursor wait;
  if (Send(Word(7), 72)) {
    Session().ReadAll(-1);
  } else {
    Session().ReadAll(3);
  }
  UpdateControls();
}

void CSteuerBefehle::OnStartProgram() {
  // Runs only with a program list. It asks the same confirmation and sends the same statement as
  // OnReset, but reports failure with string 73.
  if (!model_->HasProgramList()) return;
  if (Ask(Str(70), kBoxYesNo) != kIdYes) return;
  WaitCursor wait;
  if (Send(Word(7), 73)) {
    Session().ReadAll(-1);
  } else {
    Session().ReadAll(3);
  }
  UpdateControls();
}

void CSteuerBefehle::OnServiceMode() {
  if (Session().Offline()) return;
  if (model_->service_mode) return;
  WaitCursor wait;
  // service_mode is set only after the session reports entering service mode. If that fails, the
  // controls are not refreshed.
  if (!Session().EnterServiceMode()) return;
  model_->service_mode = 1;
  UpdateControls();
}

void CSteuerBefehle::OnSynchronize() {
  if (Session().Offline()) return;
  WaitCursor wait;
  // The box's new state is what gets sent. After a refusal the re-read and UpdateControls set the
  // box back from the model.
  const bool on = synchronize_->isChecked();
  if (Send(Word(on ? 1 : 2), 75)) {
    model_->synchronized = on ? 1 : 0;
  } else {
    Session().ReadAll(3);
  }
  UpdateControls();
}

void CSteuerBefehle::OnSupportMessages() {
  const bool on = supportMess_->isChecked();
  // Unchecking clears and disables the dependent boxes and the heart-beat row. Checking restores
  // the boxes from the model's values.
  if (on) {
    send2Host_->setChecked(model_->send_to_host[1] != 0);
    support2Hosts_->setChecked(model_->support_two_hosts[1] != 0);
  } else {
    send2Host_->setChecked(false);
    support2Hosts_->setChecked(false);
  }
  send2Host_->setEnabled(on);
  support2Hosts_->setEnabled(on);
  for (int id : {1256, 1251, 1252}) Control<QWidget>(this, id)->setEnabled(on);
}

void CSteuerBefehle::OnSendToHost() {
  const bool on = send2Host_->isChecked();
  // Two hosts can stay checked only while send-to-host is checked.
  support2Hosts_->setChecked(on && model_->support_two_hosts[1] != 0);
  support2Hosts_->setEnabled(on);
  for (int id : {1256, 1251, 1252}) Control<QWidget>(this, id)->setEnabled(true);
}

void CSteuerBefehle::OnDiscard() {
  // The same sequence UpdateControls uses, with the model's values.
  SetBoxesFromModel();
  OnSendToHost();
  OnSupportMessages();
}

void CSteuerBefehle::OnApply() {
  if (Session().Offline()) return;
  const uint8_t mess = supportMess_->isChecked() ? 1 : 0;
  const uint8_t host = send2Host_->isChecked() ? 1 : 0;
  const uint8_t two = support2Hosts_->isChecked() ? 1 : 0;
  bool number_ok = false;
  const int beat = heartBeat_->text().trimmed().toInt(&number_ok);
  // Outside service mode, any difference from the model, including a heart beat that is not a
  // number, asks to enter service mode first. If the operator declines or entering fails, the
  // edits are discarded. With no difference, the settings are sent without service mode.
  if (!model_->service_mode) {
    const bool differs = mess != model_->support_messaging[1] || host != model_->send_to_host[1] ||
                         two != model_->support_two_hosts[1] || !number_ok || beat != model_->heartbeat;
    if (differs) {
      if (Ask(Str(8), kBoxYesNo | kIconQuestion) == kIdYes && Session().EnterServiceMode()) {
        model_->service_mode = 1;
        UpdateState();
      } else {
        OnDiscard();
        return;
      }
    }
  }
  WaitCursor wait;
  // Each setting is done when the station has answered it; after a refusal nothing more goes
  // out, and the re-read below shows what the station kept.
  bool going = true;
  // going chains the sends, so each one runs only if every earlier one was accepted. An accepted
  // setting is marked known ([0]) and takes the value ([1]).
  auto send_switch = [this, &going](const std::string& word, const char* equals, uint8_t value, uint8_t* setting) {
    if (!going) return;
    going = Send(word + equals + (value ? "1" : "0"), 0);
    if (going) {
      setting[0] = 1;
      setting[1] = value;
    }
  };
  send_switch(Word(56), "=", mess, model_->support_messaging);
  send_switch(Word(57), "=", host, model_->send_to_host);
  send_switch(Word(58), " = ", two, model_->support_two_hosts);
  // For example, 60 is sent and stored. 301, or text that is not a number, is not sent: a notice
  // appears if the settings before it went through, and the field goes back to the model's value.
  const bool in_range = number_ok && beat >= kHeartBeatMin && beat <= kHeartBeatMax;
  if (going && in_range && Send(Word(59) + " = " + std::to_string(beat), 0)) {
    model_->heartbeat = beat;
  } else {
    // The operator learns why the typed interval did not stay.
    if (going && !in_range) {
      Ask(Tx("Das \"Heart Beat\"-Intervall muß zwischen 5 und 300 Sekunden liegen; es bleibt bei %1 s.",
             "The heart beat interval must be in the range of 5 to 300 seconds; it stays at %1 s.")
              .arg(model_->heartbeat),
          kBoxOk | kIconExclamation);
    }
    heartBeat_->setText(QString::number(model_->heartbeat));
  }
  // Re-reads in every case, so the dialog shows what the station kept.
  Session().ReadAll(0);
  UpdateControls();
}

}  // namespace pultara::gui
