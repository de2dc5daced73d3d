/*
 * Holds the three-state helpers that map an antenna bit mask to a check's state and back, and the
 * antenna selection dialog itself. The constructor clamps the antenna count, copies the mask's six
 * low bits into values_, and shows only the checks that the count allows. accept copies the
 * visible checks back into values_, and Mask then rebuilds the bit mask from values_. Bits of
 * hidden checks therefore pass through the dialog unchanged.
 */
#include "operator/gui/out_output_antennas.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {

// Compares the mask with the all-antennas mask. For example, with all = 0b111, a mask of 0b101
// gives 2 (some) and 0b111 gives 1 (all).
int AntennaTriState(uint32_t mask, uint32_t all) {
  if (mask == 0) return 0;
  return mask == all ? 1 : 2;
}

void ShowTriState(QCheckBox* check, int value) {
  check->setCheckState(value == 0 ? Qt::Unchecked : value == 1 ? Qt::Checked : Qt::PartiallyChecked);
}

// For example, with all = 0x3F, a shown value of 2 (some) gives 0x3F, and a shown value of 1 gives
// 0.
uint32_t ClickedMask(int shown, uint32_t all) { return shown == 1 ? 0 : all; }

QCheckBox* NewTriStateCheck(QWidget* parent, int id, const QString& text) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(ControlName(id));
  check->setTristate(true);
  return check;
}

CAusgabenJeAntenne6::CAusgabenJeAntenne6(const QString& caption, int count, uint32_t mask, QWidget* parent)
    : QDialog(parent), count_(count) {
  setObjectName("id132");
  setModal(true);
  setWindowTitle(caption.isEmpty() ? Tx("Ausgabe", "Output") : caption);
  // A count out of range is reported and then clamped. A count of 2 shows Str(54) and becomes 3,
  // and a count of 9 shows Str(53) and becomes 6.
  if (count_ < 3) {
    Ask(Str(54), kBoxOk);
    count_ = 3;
  } else if (count_ > 6) {
    Ask(Str(53), kBoxOk);
    count_ = 6;
  }
  // Only the six low bits are read. For example, mask 0b100101 gives values {1,0,1,0,0,1}.
  for (int a = 0; a < 6; ++a) values_[a] = (mask >> a) & 1;

  auto* group = new QGroupBox(Tx("Ausgabe für Antennen:", "Output for antennas"), this);
  auto* row = new QHBoxLayout(group);
  static const int kIds[6] = {1075, 1076, 1077, 1024, 1025, 1026};
  static const char* const kTexts[6] = {"&1", "&2", "&3", "&4", "&5", "&R"};
  for (int a = 0; a < 6; ++a) {
    checks_[a] = new QCheckBox(kTexts[a], group);
    checks_[a]->setObjectName(ControlName(kIds[a]));
    checks_[a]->setChecked(values_[a]);
    row->addWidget(checks_[a]);
  }
  // With an even count the last antenna is the RASS antenna.
  if (count_ == 3) {
    for (int a = 3; a < 6; ++a) checks_[a]->hide();
  } else if (count_ == 4) {
    checks_[3]->setText("&R");
    checks_[4]->hide();
    checks_[5]->hide();
  } else if (count_ == 5) {
    checks_[5]->hide();
  }

  auto* ok = new QPushButton(Tx("&Übernehmen", "&Accept"), this);
  ok->setObjectName("id1");
  ok->setDefault(true);
  auto* cancel = new QPushButton(Tx("Ab&bruch", "&Cancel"), this);
  cancel->setObjectName("id2");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  SetHelpTopic(this, kHelpOutputAntennas);  // no Help button: F1 only
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(group);
  outer->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CAusgabenJeAntenne6::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// For example, values {1,0,1,0,0,0} give 0b101 = 5.
uint32_t CAusgabenJeAntenne6::Mask() const {
  uint32_t mask = 0;
  for (int a = 0; a < 6; ++a) {
    if (values_[a]) mask |= 1u << a;
  }
  return mask;
}

void CAusgabenJeAntenne6::accept() {
  // Hidden checks keep the value they came with.
  for (int a = 0; a < 6; ++a) {
    if (!checks_[a]->isHidden()) values_[a] = checks_[a]->isChecked();
  }
  QDialog::accept();
}

}  // namespace pultara::gui
