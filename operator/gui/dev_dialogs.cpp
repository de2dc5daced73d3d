/*
 * Builds the general device-parameter dialog and its transmit-frequency sub-dialog.
 * CParameterAllgemein edits a copy of the model in force: FillValues shows the copy and
 * ReadControls parses and range-checks the fields. accept writes the fields back, validates them,
 * asks for service mode when needed and applies the copy to the model in force. The frequency,
 * antenna and speaker buttons run modal sub-dialogs and merge only their part back when accepted,
 * with open_sub_ pointing at the running one. A registration object at the end makes the dialog
 * available to the menu.
 */
#include "operator/gui/dev_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/dev_antenna.h"
#include "operator/gui/dialog_registry.h"
#include "operator/gui/widget_helpers.h"
#include "operator/model/dialect.h"
#include "operator/gui/help.h"

namespace {

using pultara::gui::German;
using pultara::gui::Tr;
using pultara::gui::Named;
using pultara::gui::Show;
using pultara::gui::Offline;
using pultara::gui::ConnectionOk;
using pultara::gui::NewHelpButton;
using pultara::gui::SetHelpTopic;
using pultara::gui::kHelpFrequencies;
using pultara::gui::kHelpGeneral;

void Warn(const std::string& text, const QString& caption) {
  // Without a model host the warning is dropped without a message.
  if (ModelHost* host = ModelHostGet()) host->ShowWarning(text, caption.toStdString());
}

// A field's number, or false with a message and the field focused.
bool ReadField(QLineEdit* field, bool whole, double* out, const QString& caption) {
  const std::string text = field->text().trimmed().toStdString();
  char* end = nullptr;
  // Whole-number fields are parsed with strtol, so "12.5" stops at the '.' and is refused; all
  // other fields are parsed with strtod.
  const double v = whole ? static_cast<double>(std::strtol(text.c_str(), &end, 10)) : std::strtod(text.c_str(), &end);
  // Empty text, trailing characters or an infinite or NaN result all fail; the text is then
  // selected so that typing replaces it.
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) {
    Warn(German() ? "Bitte geben Sie eine Zahl ein." : "Please enter a number.", caption);
    field->setFocus();
    field->selectAll();
    return false;
  }
  *out = v;
  return true;
}

// Up to ten significant digits without trailing zeros, so 1000 shows as "1000" and 0.002 as
// "0.002".
QString Number(double v) { return QString::number(v, 'g', 10); }

QPushButton* Button(QWidget* parent, int id, const QString& text) {
  auto* b = Named(new QPushButton(text, parent), id);
  b->setAutoDefault(false);
  b->setDefault(id == 1);  // Enter confirms the dialog, as its OK button
  return b;
}

QLineEdit* Field(QWidget* parent, QGridLayout* grid, int row, int label_id, const QString& label, int id,
                 const char* unit, int unit_id) {
  grid->addWidget(Named(new QLabel(label, parent), label_id), row, 0);
  auto* edit = Named(new QLineEdit(parent), id);
  grid->addWidget(edit, row, 1);
  grid->addWidget(Named(new QLabel(QString::fromUtf8(unit), parent), unit_id), row, 2);
  return edit;
}

// Object ids of the nine frequency rows; only the first five can be shown, since the count spins
// from 1 to 5.
constexpr int kRowIds[9] = {1154, 1155, 1156, 1157, 1158, 1169, 1170, 1171, 1172};
constexpr const char* kRowGerman[9] = {"1. Frq.:", "2. Frq.:", "3. Frq.:", "4. Frq.:", "5. Frq.:",
                                       "6. Frq.:", "7. Frq.:", "8. Frq.:", "9. Frq.:"};
constexpr const char* kRowEnglish[9] = {"1st Frq.:", "2nd Frq.:", "3rd Frq.:", "4th Frq.:", "5th Frq.:",
                                        "6th Frq.:", "7th Frq.:", "8th Frq.:", "9th Frq.:"};

// Values read back by the general dialog, in this order.
enum { kAveraging, kFrequency, kPulse, kNoise, kMax, kStep, kMin, kFixed, kTest, kDac, kValueCount };

}  // namespace

// ------------------------------------------------------------------ frequencies

CParameterFrequenzen::CParameterFrequenzen(const CModVer& frequencies_of, QWidget* parent) : QDialog(parent) {
  if (const CModVer* in_force = pultara::gui::ModelInForce()) copy_ = *in_force;
  // Only the five transmit frequencies come from the caller's model; everything else is the model
  // in force.
  for (int i = 0; i < 5; ++i) copy_.transmit_frequency[i] = frequencies_of.transmit_frequency[i];
  setWindowTitle(Tr("Sendefrequenzen [Hz]", "Transmit Frequencies [Hz]"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(Tr("Anzahl der Frequenzen:", "Number of Frequencies:"), this), 0, 0);
  count_ = Named(new QSpinBox(this), 1161);
  count_->setRange(1, 5);
  grid->addWidget(count_, 0, 1);
  for (int r = 0; r < 9; ++r) {
    labels_[r] = new QLabel(QString::fromUtf8(German() ? kRowGerman[r] : kRowEnglish[r]), this);
    rows_[r] = Named(new QLineEdit(this), kRowIds[r]);
    grid->addWidget(labels_[r], 1 + r, 0);
    grid->addWidget(rows_[r], 1 + r, 1);
  }
  auto* buttons = new QHBoxLayout;
  QPushButton* ok = Button(this, 1, Tr("&OK", "&OK"));
  QPushButton* cancel = Button(this, 2, Tr("Ab&bruch", "&Cancel"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 10, 0, 1, 2);
  SetHelpTopic(this, kHelpFrequencies);  // no Help button: F1 only
  connect(ok, &QPushButton::clicked, this, &CParameterFrequenzen::accept);
  connect(cancel, &QPushButton::clicked, this, &CParameterFrequenzen::reject);
  ok->setEnabled(!Offline());
  setProperty(pultara::gui::kOkNeedsConnection, true);

  // n counts the positive frequencies among all five slots.
  int n = 0;
  for (double f : copy_.transmit_frequency) {
    if (f > 0) ++n;
  }
  // Row 1 shows the n-th frequency, row n the first.
  for (int r = 0; r < n; ++r) rows_[r]->setText(Number(copy_.transmit_frequency[n - 1 - r]));
  // setValue clamps to 1..5, so with no positive frequency one empty row is shown.
  count_->setValue(n);
  // Called directly because valueChanged is connected only afterwards.
  ShowRows(count_->value());
  connect(count_, &QSpinBox::valueChanged, this, [this](int v) { ShowRows(v); });
}

void CParameterFrequenzen::ShowRows(int count) {
  for (int r = 0; r < 9; ++r) {
    rows_[r]->setVisible(r < count);
    labels_[r]->setVisible(r < count);
  }
}

void CParameterFrequenzen::accept() {
  if (!ConnectionOk()) return;
  const int n = count_->value();
  double values[5] = {};
  for (int r = 0; r < n; ++r) {
    // Each shown row must hold a number; the first bad one is focused and nothing is changed.
    if (!ReadField(rows_[r], false, &values[r], windowTitle())) return;
  }
  // The rows are reversed back: with n = 3, row 0 fills slot 2 and row 2 fills slot 0, while slots
  // 3 and 4 become -1.0.
  for (int i = 0; i < 5; ++i) copy_.transmit_frequency[i] = i < n ? values[n - 1 - i] : -1.0;
  // Rules for the frequency values are left to the model's check 6; on failure the dialog stays
  // open.
  if (!copy_.Validate(6, -1)) return;
  QDialog::accept();
}

// ------------------------------------------------------------------ general parameters

CParameterAllgemein::CParameterAllgemein(QWidget* parent) : QDialog(parent) {
  if (const CModVer* in_force = pultara::gui::ModelInForce()) copy_ = *in_force;
  setWindowTitle(Tr("Allgemeine Geräteparameter", "General Device Parameters"));
  auto* grid = new QGridLayout(this);
  int row = 0;
  averaging_ = Field(this, grid, row++, 1200, Tr("Meßzeit:", "Averaging Time:"), 1038, "s", 1201);
  grid->addWidget(new QLabel(Tr("Bodentemperatur:", "Ground Temperature:"), this), row, 0);
  temperature_ = Named(new QLabel(this), 1032);
  grid->addWidget(temperature_, row, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("°C"), this), row++, 2);
  frequency_ = Field(this, grid, row++, 1128, Tr("Sendefrequenz:", "Transmit Frequ.:"), 1044, "Hz", 1129);
  pulse_ = Field(this, grid, row++, 1130, Tr("Pulslänge:", "Pulselength:"), 1048, "ms", 1131);
  multi_ = Named(new QCheckBox(Tr("Multifrequenz-Mode", "Multi Frequency Mode"), this), 1152);
  // Details opens the frequency dialog and is visible only in multi-frequency mode.
  details_ = Button(this, 1153, "Details ...");
  grid->addWidget(multi_, row, 0);
  grid->addWidget(details_, row++, 1);
  grid->addWidget(new QLabel(Tr("Diffusionskl.-Tab.:", "DC Scheme:"), this), row, 0);
  dc_scheme_ = Named(new QComboBox(this), 1037);
  dc_scheme_->setEditable(true);
  grid->addWidget(dc_scheme_, row++, 1);
  noise_ = Field(this, grid, row++, 1202, Tr("Rauschhöhe:", "Noise Height:"), 1042, "m", 1203);
  max_height_ = Field(this, grid, row++, 1204, Tr("Maximale Höhe:", "Max. Height:"), 1040, "m", 1205);
  step_ = Field(this, grid, row++, 1206, Tr("Stufung:", "Resolution:"), 1041, "m", 1207);
  min_height_ = Field(this, grid, row++, 1208, Tr("Minimale Höhe:", "Min. Height:"), 1039, "m", 1209);
  fixed_echo_ = Field(this, grid, row++, 1210, Tr("Festecho- unterdrückung bis:", "Fixed Echoes  Rejection up to:"),
                      1049, "m", 1211);

  auto* analog = Named(new QGroupBox(Tr("Analogwerte", "Analog Values"), this), 1258);
  auto* analog_grid = new QGridLayout(analog);
  test_value_ = Field(analog, analog_grid, 0, 1072, Tr("Testwert:", "Testvalue:"), 1045, "%", 1107);
  dac_offset_ = Field(analog, analog_grid, 1, 1126, Tr("Offset:", "Offset:"), 1047, "%", 1127);
  grid->addWidget(analog, row++, 0, 1, 3);

  auto* heating = Named(new QGroupBox(Tr("Heizung ", "Heater"), this), 1257);
  auto* heating_layout = new QVBoxLayout(heating);
  heating_[0] = Named(new QRadioButton(Tr("automatisch", "automatic"), heating), 1046);
  heating_[1] = Named(new QRadioButton(Tr("manuell ein", "manual on"), heating), 1028);
  heating_[2] = Named(new QRadioButton(Tr("manuell aus", "manual off"), heating), 1029);
  for (QRadioButton* r : heating_) heating_layout->addWidget(r);
  heating_layout->addWidget(Named(new QLabel(Tr("extern oder nicht vorhanden", "extern or not aviable"), heating), 1125));
  grid->addWidget(heating, row++, 0, 1, 3);

  auto* buttons = new QHBoxLayout;
  QPushButton* antennas = Button(this, 1043, Tr("&Antennen...", "&Antennas ..."));
  QPushButton* speakers = Button(this, 1092, Tr("&Lautsprecher...", "&Speakers ..."));
  ok_ = Button(this, 1, Tr("&OK", "&OK"));
  QPushButton* cancel = Button(this, 2, Tr("Ab&bruch", "&Cancel"));
  for (QPushButton* b : {antennas, speakers, ok_, NewHelpButton(this, kHelpGeneral), cancel}) buttons->addWidget(b);
  grid->addLayout(buttons, row++, 0, 1, 3);
  connect(ok_, &QPushButton::clicked, this, &CParameterAllgemein::accept);
  connect(cancel, &QPushButton::clicked, this, &CParameterAllgemein::reject);
  connect(multi_, &QCheckBox::clicked, this, &CParameterAllgemein::MultiFrequencyClicked);
  connect(details_, &QPushButton::clicked, this, &CParameterAllgemein::OpenFrequencies);
  connect(antennas, &QPushButton::clicked, this, &CParameterAllgemein::OpenAntennas);
  connect(speakers, &QPushButton::clicked, this, &CParameterAllgemein::OpenSpeakers);

  // The scheme list is fixed, but the editable combo lets a stored name outside it be shown or
  // another name be typed.
  dc_scheme_->addItems({"t7188", "t7306", "t7387", "t7388", "t7488"});
  // Kept so that FillValues can show the speaker button only when the device reports speakers.
  speakers_ = speakers;
  FillValues();
}

void CParameterAllgemein::FillValues() {
  // 1. Values from the copy.
  const CModVer& m = copy_;
  averaging_->setText(QString::number(m.averaging_time));
  min_height_->setText(Number(m.min_height));
  max_height_->setText(Number(m.max_height));
  noise_->setText(Number(m.noise_height));
  frequency_->setText(Number(m.transmit_frequency[0]));
  step_->setText(Number(m.step));
  pulse_->setText(Number(m.pulse_length * 1000));
  // Without a known fixed-echo height the field shows the maximum height and is disabled.
  fixed_echo_->setText(Number(m.fixed_echo_known ? m.fixed_echo : m.max_height));
  fixed_echo_->setEnabled(m.fixed_echo_known != 0);
  test_value_->setText(Number(m.test_value));
  dac_offset_->setText(Number(m.dac_offset));
  // 2. DC schemes.
  dc_scheme_->setCurrentText(QString::fromStdString(m.dc_scheme));
  // 3. Heating choice.
  for (int choice = 0; choice < 3; ++choice) {
    static const int kWords[3] = {5, 4, 3};  // "auto", "on", "off"
    // Heater keywords are ids 5, 4 and 3 of group 5 for the three buttons; a state matching none
    // of them checks no button.
    if (m.heater_state == KeywordText(kWords[choice], 5)) heating_[choice]->setChecked(true);
  }
  // 4. Ground temperature.
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", m.temperature);
  // Not read: no value rather than a reset 0.0.
  temperature_->setText(m.IsRead(QueryStatus) ? QString(text) : QString("???"));
  // 5. Analog values and heating by device.
  const bool network = m.device_generation == 7 || m.device_generation == 8;
  if (network) {
    for (int id : {1258, 1072, 1107, 1045, 1126, 1127, 1047, 1257, 1046, 1028, 1029, 1125}) Show(this, id, false);
  } else {
    for (int id : {1072, 1045, 1107}) Show(this, id, m.dc_scheme_form >= 1);
    for (int id : {1126, 1047, 1127}) Show(this, id, m.dc_scheme_form >= 2);
    for (QRadioButton* r : heating_) r->setVisible(m.heater_known != 0);
    Show(this, 1125, m.heater_known == 0);
  }
  // 6. Frequency or pulse length.
  const bool by_frequency = m.transmit_frequency[0] > 0 || m.pulse_length == 0;
  for (int id : {1130, 1048, 1131}) Show(this, id, !by_frequency);
  for (int id : {1128, 1044, 1129}) Show(this, id, by_frequency);
  // 7. Multi-frequency.
  if (network && m.transmit_frequency[1] != 0) {
    Show(this, 1128, true);
    for (int id : {1130, 1048, 1131}) Show(this, id, false);
    multi_->setVisible(true);
    multi_->setChecked(m.transmit_frequency[1] > 0);
    ShowSingleFrequency(m.transmit_frequency[1] <= 0);
  } else {
    multi_->setVisible(false);
    details_->setVisible(false);
  }
  // 8. Values that were not read (a re-read failed) are unknown, not the reset zeros: they
  // are shown as such and cannot be edited or sent until they are read again.
  const bool known = m.IsRead(QueryVariables);
  if (!known) {
    for (QLineEdit* e : {averaging_, min_height_, max_height_, noise_, frequency_, step_, pulse_, fixed_echo_,
                         test_value_, dac_offset_}) {
      e->setText("???");
    }
  }
  // The fixed-echo field is left out here because step 1 set its state from fixed_echo_known; it
  // is disabled below only when nothing was read.
  for (QLineEdit* e : {averaging_, min_height_, max_height_, noise_, frequency_, step_, pulse_, test_value_,
                       dac_offset_}) {
    e->setEnabled(known);
  }
  if (!known) fixed_echo_->setEnabled(false);
  // 9. OK while online and known; speakers only where the device reports them.
  ok_->setEnabled(!Offline() && known);
  setProperty(pultara::gui::kOkNeedsConnection, true);
  speakers_->setVisible(m.sender_receiver_known != 0);
}

void CParameterAllgemein::OpenAntennas() {
  double v[kValueCount] = {};
  // The antenna dialog opens only when every field passes ReadControls; the values read are not
  // written to the copy here.
  if (!ReadControls(v)) return;
  CParameterJeAntenne dialog(copy_, multi_->isChecked(), this);
  open_sub_ = &dialog;
  // On OK only the antenna records and the RASS distance are taken back from the sub-dialog.
  if (RunSubDialog(dialog) == QDialog::Accepted) {
    copy_.CopyAntennaSettings(dialog.Copy());
    copy_.rass_distance = dialog.Copy().rass_distance;
  }
  open_sub_ = nullptr;
}

void CParameterAllgemein::OpenSpeakers() {
  CParameterLautsprecher dialog(copy_, this);
  open_sub_ = &dialog;
  if (RunSubDialog(dialog) == QDialog::Accepted) copy_.CopyAntennaSettings(dialog.Copy());
  open_sub_ = nullptr;
}

// open_sub_ is non-null only while a sub-dialog's exec runs; it points at that object on the stack
// and is cleared right after.
void CParameterAllgemein::reject() {
  // A close request reaches the open sub-dialog first.
  if (open_sub_) open_sub_->reject();
  QDialog::reject();
}

void CParameterAllgemein::ShowSingleFrequency(bool single) {
  frequency_->setVisible(single);
  Show(this, 1129, single);
  details_->setVisible(!single);
}

int CParameterAllgemein::RunSubDialog(QDialog& dialog) { return dialog.exec(); }

void CParameterAllgemein::MultiFrequencyClicked() {
  // Unchecking goes back to the single field at once; checking hides the field and opens the
  // frequency dialog.
  if (!multi_->isChecked()) {
    ShowSingleFrequency(true);
    return;
  }
  ShowSingleFrequency(false);
  OpenFrequencies();
}

void CParameterAllgemein::OpenFrequencies() {
  {
    CParameterFrequenzen dialog(copy_, this);
    open_sub_ = &dialog;
    if (RunSubDialog(dialog) == QDialog::Accepted) {
      for (int i = 0; i < 5; ++i) copy_.transmit_frequency[i] = dialog.Copy().transmit_frequency[i];
    }
    open_sub_ = nullptr;
  }
  // Whether the dialog was accepted or cancelled, a second slot of 0 or less turns multi mode off
  // and shows the first frequency in the field.
  if (copy_.transmit_frequency[1] <= 0) {
    multi_->setChecked(false);
    frequency_->setText(Number(copy_.transmit_frequency[0]));
    ShowSingleFrequency(true);
  }
}

bool CParameterAllgemein::ReadControls(double* v) {
  const QString caption = windowTitle();
  struct {
    QLineEdit* field;
    int slot;
    bool whole;
  } const fields[] = {{averaging_, kAveraging, true}, {frequency_, kFrequency, false}, {pulse_, kPulse, false},
                      {noise_, kNoise, false},        {max_height_, kMax, false},       {step_, kStep, false},
                      {min_height_, kMin, false},     {fixed_echo_, kFixed, false},     {test_value_, kTest, false},
                      {dac_offset_, kDac, false}};
  for (const auto& f : fields) {
    // The first field that is not a number stops reading, with its own message.
    if (!ReadField(f.field, f.whole, &v[f.slot], caption)) return false;
  }
  // The averaging time must fit the uint16_t that accept casts it to.
  if (v[kAveraging] < 0 || v[kAveraging] > 65535) {
    Warn(German() ? "Bitte geben Sie eine Zahl zwischen 0 und 65535 ein." : "Please enter a number from 0 to 65535.",
         caption);
    averaging_->setFocus();
    return false;
  }
  // The 1000..6000 bound applies only to a visible single-frequency field; in pulse mode or multi
  // mode the value is not range-checked.
  if (!multi_->isChecked() && (v[kFrequency] < 1000 || v[kFrequency] > 6000) && !frequency_->isHidden()) {
    Warn(German() ? "Bitte geben Sie eine Zahl zwischen 1000 und 6000 ein." : "Please enter a number from 1000 to 6000.",
         caption);
    frequency_->setFocus();
    return false;
  }
  return true;
}

void CParameterAllgemein::accept() {
  if (!ConnectionOk()) return;
  double v[kValueCount] = {};
  if (!ReadControls(v)) return;
  CModVer& c = copy_;
  c.min_height = v[kMin];
  c.max_height = v[kMax];
  c.noise_height = v[kNoise];
  c.averaging_time = static_cast<uint16_t>(v[kAveraging]);
  if (!multi_->isChecked()) {
    c.transmit_frequency[0] = v[kFrequency];
    // Going back to a single frequency keeps how slot 1 marked the device. 0 stays 0, so
    // FillValues keeps the multi box hidden; anything else becomes -1, so the box is still offered
    // but unchecked.
    const double rest = c.transmit_frequency[1] == 0 ? 0 : -1.0;
    for (int i = 1; i < 5; ++i) c.transmit_frequency[i] = rest;
  }
  // The field is in ms, so 2 is stored as 0.002.
  c.pulse_length = v[kPulse] / 1000;
  c.step = v[kStep];
  // Written only for the forms that show these fields, so the copy's values are kept for the other
  // forms.
  if (c.dc_scheme_form >= 1) c.test_value = v[kTest];
  if (c.dc_scheme_form >= 2) c.dac_offset = v[kDac];
  if (c.fixed_echo_known) c.fixed_echo = v[kFixed];
  c.dc_scheme = dc_scheme_->currentText().toStdString();
  static const int kWords[3] = {5, 4, 3};
  // Cleared first, so when no heater button is checked the state stays empty.
  c.heater_state.clear();
  for (int choice = 0; choice < 3; ++choice) {
    if (heating_[choice]->isChecked()) c.heater_state = KeywordText(kWords[choice], 5);
  }
  if (!c.Validate(3, -1)) return;
  // Service mode is asked for only when the copy is not already in it; a No keeps the dialog open
  // with its edits.
  if (!c.service_mode) {
    if (pultara::ShowMessage(pultara::StringText(8), pultara::kBoxYesNo | pultara::kIconQuestion) != pultara::kIdYes) {
      return;
    }
    ModelHost* host = ModelHostGet();
    // Group 2, id 3 is the same command word that Word(3) gives ServiceModeForApply.
    if (!host || !host->SendCommand(KeywordText(3, 2), 2, false, true)) {
      if (host) {
        const std::string refusal = host->TakeRefusal();
        // A stored refusal text is appended to string 7; without one, string 7 is shown alone.
        if (refusal.empty()) {
          host->ShowString(7, 0);
        } else {
          host->ShowWarning(std::string(pultara::StringText(7)) + "\n\n" + refusal, "");
        }
      }
      // "All changes will be discarded": the dialog shows the station's values again.
      if (const CModVer* in_force = pultara::gui::ModelInForce()) copy_ = *in_force;
      FillValues();
      return;
    }
    // Marked only after the device accepted the service word, so a later OK in this dialog skips
    // the question.
    c.service_mode = 1;
  }
  // Without a model in force nothing is applied and the dialog closes as accepted.
  if (CModVer* in_force = pultara::gui::ModelInForce()) {
    // A refused change was shown over this dialog; it stays open with the station's values.
    if (in_force->Apply(c) == 1) {
      copy_ = *in_force;
      FillValues();
      return;
    }
  }
  QDialog::accept();
}

namespace {
// A static object that ties the DeviceParameters menu button to a factory creating this dialog
// with the given parent.
const pultara::gui::DialogRegistration kRegistration(pultara::gui::MenuButton::DeviceParameters,
                                                     [](QWidget* parent) -> QDialog* {
                                                       return new CParameterAllgemein(parent);
                                                     });
}  // namespace
