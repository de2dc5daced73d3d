/*
 * Edits the output parameters of each data-output port on a private copy of the model in force,
 * and applies that copy only when the user accepts. A tab bar holds one tab per eligible port.
 * LoadPort fills the checks, per-antenna tri-states, time zone and identifier from the copy, and
 * StorePort writes them back. Switching tabs stores and validates the old port first and refuses
 * the switch if validation fails. Accepting stores the current port, validates every port and then
 * applies; per-antenna and instantaneous selections are edited in nested dialogs straight into the
 * copy.
 */
#include "operator/gui/out_output.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>
#include <cstdio>

#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/out_instant.h"
#include "operator/gui/out_output_antennas.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

// The category passed to Validate, both for single-port checks and for the whole-model check.
constexpr int kOutputCategory = 5;

// Registers a factory, so the OutputParameters menu button creates this dialog.
static DialogRegistration reg(MenuButton::OutputParameters, [](QWidget* parent) -> QDialog* {
  return new CAusgabenAllgemein(parent);
});

// The port words with a check: control id, slots of the averaged selection (-1 none).
struct WordRow {
  int id;
  int slot;
  int second_slot;
  const char* german;
  const char* english;
};

// The index in this table is also the index into words_, and each slot indexes
// averaged_selection[port]. Wind Shearing spans slots 5 and 6: it loads as checked when either
// slot is nonzero and stores the same value to both.
const WordRow kWords[CAusgabenAllgemein::kWordRows] = {
    {1222, 0, -1, "Nur Ausgabe der höchsten (,zuletzt abgestrahlten) Frequenz",
     "Output of highest (,last transmitted) frequency only"},
    {1004, 1, -1, "Höhe", "Height"},
    {1005, 2, -1, "Geschwindigkeit", "Velocity"},
    {1006, 3, -1, "Richtung", "Direction"},
    {1223, 5, 6, "Windscherung", "Wind Shearing"},
    {1009, 7, -1, "Phisigma", "Phisigma"},
    {1008, 11, -1, "Diffusion", "Diffusion"},
    {1026, 13, -1, "Temperaturprofil", "Temperature profile"},
    {1231, 14, -1, "Pot. Temperatur", "Pot. temperature"},
    {1010, 15, -1, "U", "U"},
    {1011, 16, -1, "V", "V"},
    {1012, 17, -1, "W", "W"},
};
// Indices into words_ of the temperature profile and potential temperature rows, which LoadPort
// skips when the antenna count is odd.
constexpr int kTemperatureRows[] = {7, 8};

// The per-antenna quantities: check, button, word of group 8.
struct AntennaRow {
  int check;
  int button;
  int word;
  const char* german;
  const char* english;
};

// Row order is display order. Each word is the group-8 word passed to Get/SetAntennaSelection and
// KeywordQ; for example, row 2 (Power) edits word 0.
const AntennaRow kAntennaRowsTable[CAusgabenAllgemein::kAntennaRows] = {
    {1013, 1019, 8, "Spektren", "Spectra"},
    {1039, 1040, 10, "S/R-Verhältnis", "S/R-ratio"},
    {1014, 1020, 0, "Leistung", "Power"},
    {1015, 1021, 1, "Reflektivität", "Reflectivity"},
    {1220, 1221, 2, "Inversionshöhe", "Inversion Height"},
    {1016, 1022, 3, "Radial", "Radial"},
    {1018, 1024, 7, "Plausibilität", "Plausibility"},
    {1029, 1038, 6, "Verfügbarkeit", "Availibility"},
    {1017, 1023, 4, "Sigma", "Sigma"},
    {1027, 1028, 5, "Verstärkung", "Gain"},
};
// Indices into kAntennaRowsTable of the rows the constructor hides when the model lacks the
// matching feature.
constexpr int kSignalNoiseRow = 1;
constexpr int kAvailabilityRow = 7;
constexpr int kGainRow = 9;

// The time zones of the box: whole hours, the named zones and some half hours.
QStringList ZoneList() {
  QStringList zones;
  // Zero yields "UTC" and "GMT"; any other hour is printed by its absolute value, so h = -5 gives
  // "UTC-0500" and h = 12 gives "UTC+1200".
  for (int h = -12; h <= 12; ++h) {
    if (h == 0) {
      zones << "UTC" << "GMT";
      continue;
    }
    char text[24];  // room for any int, though |h| <= 12
    std::snprintf(text, sizeof text, "UTC%c%02d00", h < 0 ? '-' : '+', h < 0 ? -h : h);
    zones << text;
  }
  // These two entries are what LoadPort shows in place of a stored "MEZ" or "MESZ".
  zones << Str(91) << Str(92);
  zones << "UTC-0330" << "UTC+0330" << "UTC+0430" << "UTC+0530" << "UTC+0930";
  // The sort is by text, so the list ends up alphabetical rather than ordered by offset.
  zones.sort();
  return zones;
}

QCheckBox* NewCheck(QWidget* parent, int id, const QString& text) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(ControlName(id));
  return check;
}

}  // namespace

CAusgabenAllgemein::CAusgabenAllgemein(QWidget* parent) : QDialog(parent), copy_(new CModVer) {
  // The height sets on the current height grid, in force and in the copy alike, so that
  // applying sends no height set that nobody changed.
  if (CModVer* in_force = ModelInForce()) {
    in_force->FitHeightSets();
    *copy_ = *in_force;
  }
  // If no model is in force, the copy keeps whatever a freshly constructed CModVer holds.
  CModVer& m = *copy_;
  setObjectName("id131");
  setModal(true);
  setWindowTitle(Tx("Ausgabeparameter", "Output Parameters"));

  tabs_ = new QTabBar(this);
  tabs_->setUsesScrollButtons(false);  // every port's tab readable
  tabs_->setObjectName("id1071");
  // The checks are created in kWords order, so words_[i] pairs with kWords[i] in LoadPort and
  // StorePort; the groups below place them by that index.
  for (int i = 0; i < kWordRows; ++i) words_[i] = NewCheck(this, kWords[i].id, Tx(kWords[i].german, kWords[i].english));

  auto* general = new QGroupBox(Tx("Allgemein", "General"), this);
  auto* gl = new QGridLayout(general);
  gl->addWidget(words_[1], 0, 0);
  gl->addWidget(words_[2], 1, 0);
  gl->addWidget(words_[3], 2, 0);
  gl->addWidget(words_[4], 3, 0);
  gl->addWidget(words_[5], 4, 0);
  gl->addWidget(words_[6], 5, 0);
  auto* vector = new QGroupBox(Tx("Vektoriell", "Vectorial"), general);
  auto* vl = new QHBoxLayout(vector);
  for (int i = 9; i < 12; ++i) vl->addWidget(words_[i]);
  gl->addWidget(vector, 6, 0);
  auto* rass = new QGroupBox(Tx("RASS Option", "RASS option"), this);
  auto* rl = new QVBoxLayout(rass);
  rl->addWidget(words_[7]);
  rl->addWidget(words_[8]);
  auto* multi = new QGroupBox(Tx("Multifrequenz Betrieb", "Multi Frequency Mode"), this);
  (new QVBoxLayout(multi))->addWidget(words_[0]);

  auto* perAntenna = new QGroupBox(Tx("Je Antenne", "For each Antenna"), this);
  auto* al = new QGridLayout(perAntenna);
  for (int r = 0; r < kAntennaRows; ++r) {
    const AntennaRow& row = kAntennaRowsTable[r];
    antennaChecks_[r] = NewTriStateCheck(this, row.check, Tx(row.german, row.english));
    antennaButtons_[r] = new QPushButton(Tx("Antennen...", "Antennas..."), this);
    antennaButtons_[r]->setObjectName(ControlName(row.button));
    al->addWidget(antennaChecks_[r], r, 0);
    al->addWidget(antennaButtons_[r], r, 1);
    connect(antennaChecks_[r], &QCheckBox::clicked, this, [this, r] { AntennaClicked(r); });
    connect(antennaButtons_[r], &QPushButton::clicked, this, [this, r] { OpenAntennas(r); });
  }

  auto* zoneGroup = new QGroupBox(Tx("Zeitzone", "Timezone"), this);
  zone_ = new QComboBox(zoneGroup);
  zone_->setObjectName("id1141");
  // The box is editable with NoInsert: typed text is not added to the list, but currentText()
  // still returns it, so StorePort can store a zone that is not listed.
  zone_->setEditable(true);
  zone_->setInsertPolicy(QComboBox::NoInsert);
  zone_->addItems(ZoneList());
  (new QVBoxLayout(zoneGroup))->addWidget(zone_);

  instant_ = NewCheck(this, 1100, Tx("Momentanwerte", "Instantaneous"));
  instantButton_ = new QPushButton(Tx("Momentanwerte...", "Instantaneous..."), this);
  instantButton_->setObjectName("id1122");
  identifier_ = new QLineEdit(this);
  identifier_->setObjectName("id1144");
  identifier_->setMaxLength(3);

  ok_ = new QPushButton("&OK", this);
  ok_->setObjectName("id1");
  ok_->setDefault(true);
  auto* cancel = new QPushButton(Tx("Ab&bruch", "&Cancel"), this);
  cancel->setObjectName("id2");

  auto* body = new QGridLayout;
  body->addWidget(general, 0, 0, 2, 1);
  body->addWidget(perAntenna, 0, 1, 3, 1);
  body->addWidget(rass, 2, 0);
  body->addWidget(multi, 3, 0, 1, 2);
  body->addWidget(zoneGroup, 4, 0);
  auto* instantRow = new QHBoxLayout;
  instantRow->addWidget(instant_);
  instantRow->addWidget(instantButton_);
  body->addLayout(instantRow, 4, 1);
  auto* idRow = new QHBoxLayout;
  idRow->addWidget(new QLabel(Tx("Gerätekennung:", "Device Identifier:"), this));
  idRow->addWidget(identifier_);
  idRow->addStretch();
  idRow->addWidget(ok_);
  idRow->addWidget(NewHelpButton(this, kHelpOutput));
  idRow->addWidget(cancel);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(tabs_);
  outer->addLayout(body);
  outer->addLayout(idRow);

  // 1. One tab per data-output port with a protocol.
  const std::string none = KeywordText(0, 4), kwb = KeywordText(14, 4), err = KeywordText(9, 4);
  // Clamped to ModelPorts, so a larger port_count cannot index past the ports array.
  const int ports = m.port_count < ModelPorts ? m.port_count : ModelPorts;
  for (int p = 0; p < ports; ++p) {
    const PortRecord& r = m.ports[p];
    // Ports named t0 or n0 are skipped, as are ports whose protocol is empty or equals one of
    // three group-4 keyword texts.
    if (r.name == "t0" || r.name == "n0" || r.protocol.empty() || r.protocol == none || r.protocol == kwb ||
        r.protocol == err) {
      continue;
    }
    const int index = tabs_->addTab(QString::fromStdString(r.name));
    // The tab data holds the port index, because skipped ports make tab index and port index
    // differ.
    tabs_->setTabData(index, p);
  }
  // This is -1 when no port qualified; CurrentPort then returns -1 and the per-port handlers
  // return early.
  last_tab_ = tabs_->count() - 1;

  // 2. Without a RASS antenna there is no temperature profile.
  if (m.antenna_count % 2 == 1) words_[7]->setEnabled(false);
  // 3. Instantaneous data: a flag on generations 2 and 4, a dialog where the device has any.
  instant_->hide();
  // Both controls start hidden, and at most one of them is shown.
  instantButton_->hide();
  if (m.device_generation == 2 || m.device_generation == 4) {
    instant_->show();
  } else if (m.instantaneous_options != 0) {
    instantButton_->show();
  }
  // 4. Quantities the device may not offer.
  words_[4]->show();
  // One flag governs both the signal-to-noise row and the availability row.
  const bool sn = m.availability_row != 0;
  for (int r : {kSignalNoiseRow, kAvailabilityRow}) {
    antennaChecks_[r]->setVisible(sn);
    antennaButtons_[r]->setVisible(sn);
  }
  antennaChecks_[kGainRow]->setVisible(m.gain_row != 0);
  antennaButtons_[kGainRow]->setVisible(m.gain_row != 0);

  // 5. The first port.
  if (last_tab_ >= 0) LoadPort(CurrentPort());
  // OK starts disabled while offline; accept() still checks the connection again.
  ok_->setEnabled(!Session().Offline());
  setProperty(kOkNeedsConnection, true);

  connect(tabs_, &QTabBar::currentChanged, this, &CAusgabenAllgemein::OnTabChanged);
  connect(instantButton_, &QPushButton::clicked, this, &CAusgabenAllgemein::OpenInstantaneous);
  connect(ok_, &QPushButton::clicked, this, &CAusgabenAllgemein::accept);
  connect(cancel, &QPushButton::clicked, this, &CAusgabenAllgemein::reject);
}

CAusgabenAllgemein::~CAusgabenAllgemein() = default;

// tab_ is the tab whose values the widgets hold, which during OnTabChanged can differ from the tab
// bar's current index.
int CAusgabenAllgemein::CurrentPort() const {
  if (last_tab_ < 0) return -1;
  return tabs_->tabData(tab_).toInt();
}

int CAusgabenAllgemein::exec() {
  // With no ports the dialog is never shown: the user gets message Str(64) and the result is
  // Rejected.
  if (!HasPorts()) {
    Ask(Str(64), kBoxOk);
    setResult(QDialog::Rejected);
    return QDialog::Rejected;
  }
  return QDialog::exec();
}

void CAusgabenAllgemein::LoadPort(int port) {
  const CModVer& m = *copy_;
  // w points at this port's averaged-selection words, addressed by the slots in kWords.
  const uint32_t* w = m.averaged_selection[port];
  const bool even = m.antenna_count % 2 == 0;
  for (int i = 0; i < kWordRows; ++i) {
    const WordRow& row = kWords[i];
    // On an odd antenna count the temperature checks are left untouched here.
    if (!even && (i == kTemperatureRows[0] || i == kTemperatureRows[1])) continue;
    bool on = w[row.slot] != 0;
    if (row.second_slot >= 0) on = on || w[row.second_slot] != 0;
    words_[i]->setChecked(on);
  }
  const uint32_t all = m.AntennaMask();
  for (int r = 0; r < kAntennaRows; ++r) {
    // Cached so a click can derive the next mask from the state shown.
    values_[r] = AntennaTriState(m.GetAntennaSelection(kAntennaRowsTable[r].word, port), all);
    ShowTriState(antennaChecks_[r], values_[r]);
  }
  const PortRecord& record = m.ports[port];
  instant_->setChecked(record.instantaneous != 0);
  QString zone = QString::fromStdString(record.time_zone);
  // Stored German zone names are shown as these list entries; the reverse mapping in StorePort
  // looks for "CET" and "CEST".
  if (record.time_zone == "MEZ") zone = Str(91);
  if (record.time_zone == "MESZ") zone = Str(92);
  zone_->setCurrentText(zone);
  if (m.label.empty()) {
    identifier_->setText("???");
    identifier_->setEnabled(false);
  } else {
    identifier_->setText(QString::fromStdString(m.label));
    identifier_->setEnabled(true);
  }
  // The instantaneous controls are usable only when the port's protocol equals group-4 keyword 1.
  const bool standard = record.protocol == KeywordText(1, 4);
  instant_->setEnabled(standard);
  instantButton_->setEnabled(standard);
}

void CAusgabenAllgemein::StorePort(int port) {
  CModVer& m = *copy_;
  uint32_t* w = m.averaged_selection[port];
  // Every row is written, including the temperature rows that LoadPort may skip.
  for (int i = 0; i < kWordRows; ++i) {
    const WordRow& row = kWords[i];
    const uint32_t on = words_[i]->isChecked() ? 1 : 0;
    w[row.slot] = on;
    if (row.second_slot >= 0) w[row.second_slot] = on;
  }
  PortRecord& record = m.ports[port];
  record.instantaneous = instant_->isChecked() ? 1 : 0;
  const QString zone = zone_->currentText();
  if (zone == "CET") {
    record.time_zone = "MEZ";
  } else if (zone == "CEST") {
    record.time_zone = "MESZ";
  } else {
    record.time_zone = zone.toStdString();
  }
  // The label is model-wide rather than per port, so the value from the tab stored last is the one
  // kept.
  if (identifier_->text() != "???") m.label = identifier_->text().toStdString();
}

void CAusgabenAllgemein::AntennaClicked(int row) {
  const int port = CurrentPort();
  if (port < 0) return;
  const uint32_t all = copy_->AntennaMask();
  const int word = kAntennaRowsTable[row].word;
  // The click result goes straight into the copy, and the shown state is then read back from the
  // copy, so it reflects what SetAntennaSelection kept.
  copy_->SetAntennaSelection(word, port, ClickedMask(values_[row], all));
  values_[row] = AntennaTriState(copy_->GetAntennaSelection(word, port), all);
  ShowTriState(antennaChecks_[row], values_[row]);
}

void CAusgabenAllgemein::OpenAntennas(int row) {
  const int port = CurrentPort();
  if (port < 0) return;
  const int word = kAntennaRowsTable[row].word;
  // The sub-dialog lives on the stack; open_sub_ lets reject() reach it while it runs.
  CAusgabenJeAntenne6 dialog(KeywordQ(word, 8), copy_->antenna_count, copy_->GetAntennaSelection(word, port), this);
  open_sub_ = &dialog;
  if (RunSubDialog(dialog) == QDialog::Accepted) {
    copy_->SetAntennaSelection(word, port, dialog.Mask());
    values_[row] = AntennaTriState(copy_->GetAntennaSelection(word, port), copy_->AntennaMask());
    ShowTriState(antennaChecks_[row], values_[row]);
  }
  open_sub_ = nullptr;
}

void CAusgabenAllgemein::OpenInstantaneous() {
  const int port = CurrentPort();
  if (port < 0) return;
  CModVer& m = *copy_;
  int options = m.instantaneous_options;
  // Options value 3 keeps time series only on port index 2. For example, options 3 on port 0
  // becomes 2, so CMomentan disables only its time-series row.
  if (port != 2 && options == 3) options = 2;
  // Adding 4 makes CMomentan keep its signal-to-noise row enabled when the model has an
  // availability row.
  if (m.availability_row) options += 4;
  uint32_t masks[CMomentan::kQuantities];
  // q is the word of group 10, the same index CMomentan uses for Mask(q).
  for (int q = 0; q < CMomentan::kQuantities; ++q) masks[q] = m.GetInstantSelection(q, port);
  // The height flag comes from word 1 of the port's instant selection and is written back only on
  // accept.
  CMomentan dialog(m.instant_selection[port][1] != 0, masks, m.AntennaMask(), options, m.antenna_count, this);
  open_sub_ = &dialog;
  if (RunSubDialog(dialog) == QDialog::Accepted) {
    m.instant_selection[port][1] = dialog.Height() ? 1 : 0;
    for (int q = 0; q < CMomentan::kQuantities; ++q) m.SetInstantSelection(q, port, dialog.Mask(q));
  }
  open_sub_ = nullptr;
}

// Virtual, so tests can replace the modal exec.
int CAusgabenAllgemein::RunSubDialog(QDialog& dialog) { return dialog.exec(); }

void CAusgabenAllgemein::SelectTab(int index) {
  // Blocking currentChanged keeps the restore of the old tab from re-entering OnTabChanged.
  QSignalBlocker block(tabs_);
  tabs_->setCurrentIndex(index);
}

void CAusgabenAllgemein::OnTabChanged(int index) {
  // Re-selecting the shown tab, or an index of -1, does nothing.
  if (index == tab_ || index < 0) return;
  const int old = CurrentPort();
  // The old port is stored into the copy before validation, so Validate sees the edits. On failure
  // the tab bar is put back and the widgets keep the old port's values.
  StorePort(old);
  if (!copy_->Validate(kOutputCategory, old)) {
    SelectTab(tab_);
    return;
  }
  tab_ = index;
  LoadPort(CurrentPort());
}

void CAusgabenAllgemein::accept() {
  if (!HasPorts()) return;
  if (!Session().CheckConnection()) return;
  // Only the shown port is stored here; the other ports were stored on each tab switch.
  StorePort(CurrentPort());
  // Passing -1 validates all ports at once; on failure the dialog stays open.
  if (!copy_->Validate(kOutputCategory, -1)) return;
  if (!ServiceModeForApply(*copy_)) return;
  {
    WaitCursor wait;
    // The inner scope ends the wait cursor before the dialog closes. Without a model in force
    // nothing is applied, but the dialog still accepts.
    if (CModVer* in_force = ModelInForce()) in_force->Apply(*copy_);
  }
  QDialog::accept();
}

void CAusgabenAllgemein::reject() {
  // A close request reaches the open sub-dialog first.
  if (open_sub_) open_sub_->reject();
  QDialog::reject();
}

}  // namespace pultara::gui
