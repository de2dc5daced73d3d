/*
 * Builds the two per-antenna dialogs and the zenith text that the orientation dialog shows. Each
 * dialog starts from a copy of the model in force, overlaid with the antenna records passed in,
 * and shows one tab per antenna. Load puts a tab's record into the controls, and Store writes it
 * back when the tab is left or OK is pressed. Leaving a tab validates that antenna; OK validates
 * every antenna and the shared offset before the dialog closes, after which the caller reads
 * Copy(). The RASS antenna, the last one of an even count, gets its own set of controls, or no tab
 * at all for speakers.
 */
#include "operator/gui/dev_antenna.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "operator/core/session.h"
#include "operator/core/strings.h"
#include "operator/gui/app_ui.h"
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

// A whole number filling the text (blanks around allowed).
bool WholeNumber(const QString& text, long* out) {
  // Example: " 12 " gives 12; "12.5" or "12 m" fails because strtol stops before the end; an empty
  // or blank text fails before parsing.
  const std::string s = text.trimmed().toStdString();
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool Decimal(const QString& text, double* out) {
  const std::string s = text.trimmed().toStdString();
  if (s.empty()) return false;
  char* end = nullptr;
  // Unlike WholeNumber, this also refuses a text that parses to an infinite or NaN value, such as
  // "inf".
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

int Modulo360(long v) {
  // The % operator keeps the sign of v, so a negative result is lifted once: -30 % 360 is -30,
  // which becomes 330; 725 gives 5.
  long m = v % 360;
  return static_cast<int>(m < 0 ? m + 360 : m);
}

QPushButton* Button(QWidget* parent, int id, const QString& text) {
  auto* b = Named(new QPushButton(text, parent), id);
  b->setAutoDefault(false);
  b->setDefault(id == 1);  // Enter confirms the dialog, as its OK button
  return b;
}

// Tab text: string 55 with '1' plus the index, 'R' for the RASS antenna.
QString TabText(int tab, bool rass) {
  // Tab 0 gives the letter '1' and tab 2 gives '3'; string 55 is formatted with that single
  // letter.
  const std::string letter(1, rass ? 'R' : static_cast<char>('1' + tab));
  return QString::fromStdString(pultara::StringFormat(55, {letter}));
}

// Clamped to 0..ModelAntennas, so a stored count outside that range never drives a loop beyond it.
int AntennaCount(const CModVer& m) { return std::clamp<int>(m.antenna_count, 0, ModelAntennas); }

// The last antenna of an even count is the RASS antenna.
bool RassTab(const CModVer& m, int tab) {
  const int count = AntennaCount(m);
  // With 4 antennas tab 3 is RASS, with 5 none is, with 6 tab 5 is, and with 0 antennas there is
  // none.
  return count % 2 == 0 && count > 0 && tab == count - 1;
}

std::string Span(int low, int high) {
  char text[48];
  // Equal ends give one number, such as "18"; otherwise the text is a span, such as "18-21".
  if (low == high) {
    std::snprintf(text, sizeof text, "%d", low);
  } else {
    std::snprintf(text, sizeof text, "%d-%d", low, high);
  }
  return text;
}

// Every antenna's rules (the model checks one antenna per index; -1 only the shared offset).
bool ValidAntennas(const CModVer& m) {
  // Index -1 checks the shared offset first; each antenna is then checked in tab order, stopping
  // at the first failure.
  if (!m.Validate(2, -1)) return false;
  for (int i = 0; i < AntennaCount(m); ++i) {
    if (!m.Validate(2, i)) return false;
  }
  return true;
}

// Keyword ids in group 5 for the three range buttons, in button order; the keyword text is what a
// record's range field holds.
constexpr int kRangeWords[3] = {7, 8, 9};  // "lower", "center", "upper"

}  // namespace

// Takes its value from one of two sources. When a first transmit frequency is set and antenna_kind
// is nonzero, the zenith is computed from frequency and temperature; otherwise the stored zenith
// angles are shown. With multi, up to five frequencies or stored angles give a span from the
// lowest to the highest result.
std::string AntennaZenithText(const CModVer& m, int tab, bool multi) {
  const AntennaSettings& a = m.antennas[tab];
  int low = INT_MAX, high = INT_MIN;
  if (m.transmit_frequency[0] > 0 && m.antenna_kind != 0) {
    // In the computed case tabs 2 and 5 show "0", whatever the frequency.
    if (tab == 2 || tab == 5) return "0";
    // c grows with the square root of the absolute temperature (the temperature plus 273.15), and
    // each wavelength below is c divided by the frequency.
    const double c = 20.05 * std::sqrt(m.temperature + 273.15);
    for (int i = 0; i < (multi ? 5 : 1); ++i) {
      const double f = m.transmit_frequency[i];
      if (f <= 0) continue;
      const double lambda = c / f;
      // s is the sine of the zenith; antenna kinds 2 and 3 divide it by a polynomial in the
      // wavelength, and kind 3 holds the wavelength at 0.1 or more for that polynomial.
      double s = lambda * 0.25 / 0.13;
      if (m.antenna_kind == 2) {
        s /= 1.42 - 7.687 * lambda + 38.66 * lambda * lambda;
      } else if (m.antenna_kind == 3) {
        const double w = std::max(lambda, 0.1);
        s /= 1.3176092 - 5.8254647 * w + 30.894926 * w * w - 28.820009 * w * w * w;
      }
      // Beyond the beam's reach the arcsine has no value: the antenna points flat.
      s = std::clamp(s, -1.0, 1.0);
      // Adding 0.5 before truncation rounds the angle, so 17.6° becomes 18.
      const int z = static_cast<int>(std::asin(s) * 180.0 / M_PI + 0.5);
      low = std::min(low, z);
      high = std::max(high, z);
    }
    return low <= high ? Span(low, high) : "0";
  }
  // With a single frequency the first stored angle is shown, even when it is 0.
  if (!multi) return std::to_string(a.zenith[0]);
  for (int16_t z : a.zenith) {
    // A 0 ends the list of stored angles, so a first angle of 0 yields "0".
    if (z == 0) break;
    low = std::min<int>(low, z);
    high = std::max<int>(high, z);
  }
  return low <= high ? Span(low, high) : "0";
}

// ------------------------------------------------------------------ antennas

CParameterJeAntenne::CParameterJeAntenne(const CModVer& antennas_of, bool multi_frequency, QWidget* parent)
    : QDialog(parent), multi_(multi_frequency) {
  if (const CModVer* in_force = pultara::gui::ModelInForce()) copy_ = *in_force;
  copy_.CopyAntennaSettings(antennas_of);
  copy_.rass_distance = antennas_of.rass_distance;
  setWindowTitle(Tr("Geräteparameter einzelner Antennen", "Device Parameters for each Antenna"));
  auto* layout = new QVBoxLayout(this);
  tabs_ = Named(new QTabBar(this), 1070);
  tabs_->setUsesScrollButtons(false);  // every tab readable: the dialog is as wide as they need
  layout->addWidget(tabs_);

  auto* orientation = new QGroupBox(Tr("Ausrichtung", "Orientation"), this);
  auto* og = new QGridLayout(orientation);
  og->addWidget(new QLabel(Tr("Zenit:", "Zenith:"), orientation), 0, 0);
  zenith_ = Named(new QLineEdit(orientation), 1050);
  og->addWidget(zenith_, 0, 1);
  og->addWidget(new QLabel(QString::fromUtf8("°"), orientation), 0, 2);
  og->addWidget(Named(new QLabel(Tr("Azimut:", "Azimuth:"), orientation), 1099), 1, 0);
  azimuth_ = Named(new QLineEdit(orientation), 1049);
  og->addWidget(azimuth_, 1, 1);
  og->addWidget(Named(new QLabel(QString::fromUtf8("°"), orientation), 1135), 1, 2);
  og->addWidget(Named(new QLabel(Tr("Azimut-Offset:", "Azimuth offset:"), orientation), 1227), 2, 0);
  offset_ = Named(new QComboBox(orientation), 1229);
  offset_->setEditable(true);
  offset_->addItems({"0", "90", "180", "270"});
  og->addWidget(offset_, 2, 1);
  og->addWidget(Named(new QLabel(QString::fromUtf8("°"), orientation), 1230), 2, 2);
  og->addWidget(Named(new QLabel(Tr("Abstand:", "Distance:"), orientation), 1133), 3, 0);
  distance_ = Named(new QLineEdit(orientation), 1134);
  og->addWidget(distance_, 3, 1);
  og->addWidget(Named(new QLabel("m", orientation), 1137), 3, 2);
  layout->addWidget(orientation);

  auto* volume = new QGroupBox(Tr("Lautstärke", "Volume"), this);
  auto* vl = new QHBoxLayout(volume);
  volume_ = Named(new QLineEdit(volume), 1053);
  vl->addWidget(volume_);
  vl->addWidget(new QLabel("%", volume));
  volume_auto_ = Named(new QCheckBox(Tr("Auto", "auto"), volume), 1055);
  vl->addWidget(volume_auto_);
  layout->addWidget(volume);

  auto* range = Named(new QGroupBox(Tr("Bereich", "Range"), this), 1098);
  auto* rl = new QHBoxLayout(range);
  range_[0] = Named(new QRadioButton(Tr("Unten", "lower"), range), 1040);
  range_[1] = Named(new QRadioButton(Tr("Mitte", "center"), range), 1041);
  range_[2] = Named(new QRadioButton(Tr("Oben", "upper"), range), 1042);
  for (QRadioButton* r : range_) {
    r->setAutoExclusive(false);  // "none" must be showable
    rl->addWidget(r);
    // Clicking a button checks it and unchecks the others; a second click on the checked button
    // keeps it checked.
    connect(r, &QRadioButton::clicked, this, [this, r] {
      for (QRadioButton* other : range_) other->setChecked(other == r);
    });
  }
  range_auto_ = Named(new QCheckBox(Tr("Auto", "auto"), range), 1072);
  rl->addWidget(range_auto_);
  layout->addWidget(range);

  auto* buttons = new QHBoxLayout;
  ok_ = Button(this, 1, Tr("&Übernehmen", "&Accept"));
  QPushButton* cancel = Button(this, 2, Tr("Ab&bruch", "&Cancel"));
  buttons->addWidget(ok_);
  buttons->addWidget(pultara::gui::NewHelpButton(this, pultara::gui::kHelpAntennas));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, &CParameterJeAntenne::accept);
  connect(cancel, &QPushButton::clicked, this, &CParameterJeAntenne::reject);
  connect(zenith_, &QLineEdit::textChanged, this, [this](const QString& text) {
    long z = 0;
    // The azimuth is editable only when the zenith text is a whole number other than 0, so "0" or
    // a span such as "18-21" disables it.
    azimuth_->setEnabled(WholeNumber(text, &z) && z != 0);
  });

  // Tabs are added before currentChanged is connected, so adding them does not reach TabChanged;
  // tab 0 is loaded explicitly instead.
  for (int i = 0; i < Count(); ++i) tabs_->addTab(TabText(i, IsRass(i)));
  if (Count() > 0) {
    current_ = 0;
    Load(0);
  }
  connect(tabs_, &QTabBar::currentChanged, this, &CParameterJeAntenne::TabChanged);
  // Controls that come and go between tabs keep their room: the dialog does not change its
  // height from tab to tab.
  for (int id : {1098, 1099, 1049, 1135, 1227, 1229, 1230, 1133, 1134, 1137}) {
    if (QWidget* w = findChild<QWidget*>(pultara::gui::ControlName(id))) {
      QSizePolicy policy = w->sizePolicy();
      policy.setRetainSizeWhenHidden(true);
      w->setSizePolicy(policy);
    }
  }
}

int CParameterJeAntenne::Count() const { return AntennaCount(copy_); }
bool CParameterJeAntenne::IsRass(int tab) const { return RassTab(copy_, tab); }

void CParameterJeAntenne::Load(int tab) {
  const AntennaSettings& a = copy_.antennas[tab];
  azimuth_->setText(QString::number(a.azimuth));
  // The offset is taken from antenna 0 on every tab; a value other than 0, 90, 180 or 270 shows
  // "#####", which Store then ignores.
  const int offset = copy_.antennas[0].azimuth_offset;
  offset_->setCurrentText(offset == 0 || offset == 90 || offset == 180 || offset == 270 ? QString::number(offset)
                                                                                          : QString("#####"));
  zenith_->setText(QString::fromStdString(AntennaZenithText(copy_, tab, multi_)));
  volume_->setText(QString::number(a.volume));
  volume_auto_->setChecked(a.volume_auto != 0);
  range_auto_->setChecked(a.range_auto != 0);
  // A range that matches none of the three keywords leaves all three buttons unchecked.
  for (int r = 0; r < 3; ++r) range_[r]->setChecked(a.range == KeywordText(kRangeWords[r], 5));
  distance_->setText(QString::number(copy_.rass_distance, 'g', 10));
  Arrange(tab);
}

void CParameterJeAntenne::Arrange(int tab) {
  ok_->setEnabled(!Offline());
  setProperty(pultara::gui::kOkNeedsConnection, true);
  const bool rass = IsRass(tab);
  // The RASS tab hides range and offset and shows the distance instead; every other tab does the
  // reverse.
  for (int id : {1098, 1040, 1041, 1042, 1072, 1227, 1229}) Show(this, id, !rass);
  for (int id : {1133, 1134, 1137}) Show(this, id, rass);
  offset_->setEnabled(tab == 0);
  // With five or six antennas, tabs 2 and 5 have no azimuth; the RASS tab never has one.
  const bool no_azimuth = rass || (Count() > 4 && (tab == 2 || tab == 5));
  for (int id : {1099, 1049, 1135}) Show(this, id, !no_azimuth);
  if (no_azimuth) {
    for (int id : {1227, 1229, 1230}) Show(this, id, false);
  } else {
    Show(this, 1230, true);
  }
  // The zenith can be typed only with up to four antennas; with more it is shown but not edited.
  zenith_->setEnabled(!no_azimuth && Count() <= 4);
}

void CParameterJeAntenne::Store(int tab) {
  AntennaSettings& a = copy_.antennas[tab];
  long zenith = 0;
  // The zenith text is read only when the record holds a single angle (zenith[1] is 0), so a list
  // of angles is never replaced from the field.
  const bool zenith_read = a.zenith[1] == 0 && WholeNumber(zenith_->text(), &zenith);
  // Text that is no number leaves the stored azimuth alone.
  long azimuth = 0;
  const bool azimuth_read = WholeNumber(azimuth_->text(), &azimuth);
  const int count = Count();
  // Four antennas, tab 3 (the RASS tab): the azimuth becomes 0, and a readable zenith text clears
  // all stored angles rather than setting one.
  if (count == 4 && tab == 3) {
    a.azimuth = 0;
    if (zenith_read) std::fill(std::begin(a.zenith), std::end(a.zenith), int16_t{0});
  } else if (count == 5 || count == 6) {
    // With six antennas the last (RASS) record always gets azimuth and offset 0.
    if (count == 6) copy_.antennas[5].azimuth = copy_.antennas[5].azimuth_offset = 0;
    // An azimuth typed on tab 0, 1, 3 or 4 turns those four antennas together, 90° apart, and sets
    // antenna 2 to 0. Example: 100 on tab 1 gives base 10 and azimuths 10, 100, 0, 190, 280. 30 on
    // tab 4 gives base -240, which wraps to 120, 210, 0, 300, 30.
    if (tab != 2 && tab != 5 && azimuth_read) {
      static const int kTurn[5] = {0, 90, 0, 180, 270};
      const long base = azimuth - kTurn[tab];
      const long turned[5] = {base, base + 90, 0, base + 180, base + 270};
      for (int i = 0; i < 5; ++i) copy_.antennas[i].azimuth = static_cast<int16_t>(Modulo360(turned[i]));
      const QString offset = offset_->currentText();
      // Only one of the four listed offsets is taken, and it goes to antennas 0, 1, 3 and 4;
      // "#####" or any other typed value leaves the stored offsets as they are.
      if (offset == "270" || offset == "180" || offset == "90" || offset == "0") {
        for (int i : {0, 1, 3, 4}) copy_.antennas[i].azimuth_offset = static_cast<int16_t>(offset.toInt());
        copy_.antennas[2].azimuth_offset = 0;
      }
    }
  } else {
    if (zenith_read) a.zenith[0] = static_cast<int16_t>(zenith);
    // A zenith of 0 forces azimuth 0, matching the disabled azimuth field; otherwise a typed
    // azimuth is wrapped into 0..359.
    if (zenith_read && zenith == 0) {
      a.azimuth = 0;
    } else if (azimuth_read) {
      a.azimuth = static_cast<int16_t>(Modulo360(azimuth));
    }
  }
  long volume = 0;
  // Clamped to the int16_t range before narrowing, so 40000 is stored as 32767.
  if (WholeNumber(volume_->text(), &volume)) a.volume = static_cast<int16_t>(std::clamp(volume, -32768L, 32767L));
  a.volume_auto = volume_auto_->isChecked() ? 1 : 0;
  a.range_auto = range_auto_->isChecked() ? 1 : 0;
  double distance = 0;
  // The distance is written from whichever tab is stored, whenever its field holds a finite
  // number.
  if (Decimal(distance_->text(), &distance)) copy_.rass_distance = distance;
  // Cleared first, so when no button is checked the record is left with an empty range.
  a.range.clear();
  for (int r = 0; r < 3; ++r) {
    if (range_[r]->isChecked()) a.range = KeywordText(kRangeWords[r], 5);
  }
}

void CParameterJeAntenne::TabChanged(int tab) {
  // Leaving a tab stores it and checks that antenna. If the check fails, the bar is put back under
  // a signal blocker, so this method is not re-entered and the edited values stay on screen.
  if (current_ >= 0 && tab != current_) {
    Store(current_);
    if (!copy_.Validate(2, current_)) {
      const QSignalBlocker block(tabs_);
      tabs_->setCurrentIndex(current_);
      return;
    }
  }
  current_ = tab;
  if (tab >= 0) Load(tab);
}

void CParameterJeAntenne::accept() {
  // When ConnectionOk fails the dialog stays open, before any control is read.
  if (!ConnectionOk()) return;
  if (current_ >= 0) Store(current_);
  // All antennas and the shared offset are checked here, not only the tab on screen.
  if (!ValidAntennas(copy_)) return;
  QDialog::accept();
}

// ------------------------------------------------------------------ speakers

CParameterLautsprecher::CParameterLautsprecher(const CModVer& antennas_of, QWidget* parent) : QDialog(parent) {
  if (const CModVer* in_force = pultara::gui::ModelInForce()) copy_ = *in_force;
  copy_.CopyAntennaSettings(antennas_of);
  setWindowTitle(Tr("Einzeleinstellung der Lautsprecher", "Speaker Settings"));
  auto* layout = new QVBoxLayout(this);
  tabs_ = Named(new QTabBar(this), 1070);
  tabs_->setUsesScrollButtons(false);  // every tab readable: the dialog is as wide as they need
  layout->addWidget(tabs_);
  auto* send = new QGroupBox(Tr("Sendelautsprecher", "Transmitter"), this);
  auto* receive = new QGroupBox(Tr("Empfangslautsprecher", "Receiver"), this);
  auto* sl = new QHBoxLayout(send);
  auto* rl = new QHBoxLayout(receive);
  for (int k = 0; k < 7; ++k) {
    // Sender k has object id 1056+k and receiver k has 1063+k, so the fourteen boxes use ids 1056
    // to 1069.
    sender_[k] = Named(new QCheckBox(QString::number(k + 1), send), 1056 + k);
    receiver_[k] = Named(new QCheckBox(QString::number(k + 1), receive), 1063 + k);
    sl->addWidget(sender_[k]);
    rl->addWidget(receiver_[k]);
  }
  layout->addWidget(send);
  layout->addWidget(receive);
  swap_ = Named(new QCheckBox(Tr("Automatische Wechsel", "automatic swap"), this), 1071);
  layout->addWidget(swap_);
  auto* buttons = new QHBoxLayout;
  QPushButton* ok = Button(this, 1, Tr("&Übernehmen", "&Accept"));
  QPushButton* cancel = Button(this, 2, Tr("Ab&bruch", "&Cancel"));
  buttons->addWidget(ok);
  buttons->addWidget(pultara::gui::NewHelpButton(this, pultara::gui::kHelpSpeakers));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CParameterLautsprecher::accept);
  connect(cancel, &QPushButton::clicked, this, &CParameterLautsprecher::reject);
  ok->setEnabled(!Offline());
  setProperty(pultara::gui::kOkNeedsConnection, true);

  int count = AntennaCount(copy_);
  if (count == 4 || count == 6) --count;  // no speakers on the RASS antenna
  for (int i = 0; i < count; ++i) tabs_->addTab(TabText(i, false));
  if (count > 0) {
    current_ = 0;
    Load(0);
  }
  connect(tabs_, &QTabBar::currentChanged, this, &CParameterLautsprecher::TabChanged);
}

void CParameterLautsprecher::Load(int tab) {
  const AntennaSettings& a = copy_.antennas[tab];
  for (int k = 0; k < 7; ++k) {
    sender_[k]->setChecked(a.sender[k] != 0);
    receiver_[k]->setChecked(a.receiver[k] != 0);
  }
  swap_->setChecked(a.swap != 0);
}

void CParameterLautsprecher::Store(int tab) {
  AntennaSettings& a = copy_.antennas[tab];
  for (int k = 0; k < 7; ++k) {
    a.sender[k] = sender_[k]->isChecked() ? 1 : 0;
    a.receiver[k] = receiver_[k]->isChecked() ? 1 : 0;
  }
  a.swap = swap_->isChecked() ? 1 : 0;
}

void CParameterLautsprecher::TabChanged(int tab) {
  if (current_ >= 0 && tab != current_) {
    Store(current_);
    if (!copy_.Validate(2, current_)) {
      const QSignalBlocker block(tabs_);
      tabs_->setCurrentIndex(current_);
      return;
    }
  }
  current_ = tab;
  if (tab >= 0) Load(tab);
}

void CParameterLautsprecher::accept() {
  if (!ConnectionOk()) return;
  if (current_ >= 0) Store(current_);
  if (!ValidAntennas(copy_)) return;
  QDialog::accept();
}
