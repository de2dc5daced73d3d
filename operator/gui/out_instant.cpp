/*
 * Lets the user choose, for one output port, whether height goes out and which antennas deliver
 * each of eight instantaneous quantities. Each quantity is shown as a tri-state check with an
 * antenna-picker button. The constructor copies the caller's masks, which are indexed by word of
 * group 10 rather than by row, and kRows maps each row to its word. Clicks and the antenna
 * sub-dialog change masks_ at once, while the height check is read only in accept(). Callers read
 * Height() and Mask() after an accepted exec.
 */
#include "operator/gui/out_instant.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "operator/gui/ctl_session.h"
#include "operator/gui/out_output_antennas.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

// One dialog row: control ids of its check and its button, the mask word it edits, and its label
// texts.
struct InstantRow {
  int check;
  int button;
  int word;  // of group 10
  const char* german;
  const char* english;
};

// Rows appear in this order, not in word order; for example, row 1 (Spectra) edits masks_[5]. Rows
// 0, 1 and 2 are the ones the options logic below may disable.
const InstantRow kRows[CMomentan::kQuantities] = {
    {1118, 1119, 0, "Zeitserie", "Timeseries"},
    {1013, 1019, 5, "Spektren", "Spectra"},
    {1039, 1040, 7, "S/R-Verhältnis", "S/N Ratio"},
    {1014, 1020, 4, "Leistung", "Power"},
    {1015, 1021, 1, "Reflektivität", "Reflectivity"},
    {1220, 1221, 2, "Inversionshöhe", "Inversion height"},
    {1016, 1022, 3, "Radial", "Radial"},
    {1018, 1024, 6, "Plausibilität", "Plausibility"},
};

}  // namespace

CMomentan::CMomentan(bool height, const uint32_t masks[kQuantities], uint32_t all, int options, int antennas,
                     QWidget* parent)
    : QDialog(parent), height_(height), all_(all), options_(options), antennas_(antennas) {
  setObjectName("id152");
  setModal(true);
  setWindowTitle(Tx("Momentanwerte", "Instantaneous Data"));
  // The masks are copied, so edits stay inside the dialog until the caller reads Mask().
  for (int q = 0; q < kQuantities; ++q) masks_[q] = masks[q];

  heightCheck_ = new QCheckBox(Tx("Höhe", "Height"), this);
  heightCheck_->setObjectName("id1004");
  heightCheck_->setChecked(height_);
  auto* grid = new QGridLayout;
  grid->addWidget(heightCheck_, 0, 0);
  for (int r = 0; r < kQuantities; ++r) {
    const InstantRow& row = kRows[r];
    checks_[r] = NewTriStateCheck(this, row.check, Tx(row.german, row.english));
    buttons_[r] = new QPushButton(Tx("Antennen...", "Antennas..."), this);
    buttons_[r]->setObjectName(ControlName(row.button));
    grid->addWidget(checks_[r], r + 1, 0);
    grid->addWidget(buttons_[r], r + 1, 1);
    // The tri-state is derived from the mask against all_ and cached in values_, so a later click
    // can compute the next mask from the state shown.
    values_[r] = AntennaTriState(masks_[row.word], all_);
    ShowTriState(checks_[r], values_[r]);
    connect(checks_[r], &QCheckBox::clicked, this, [this, r] { Clicked(r); });
    connect(buttons_[r], &QPushButton::clicked, this, [this, r] { OpenAntennas(r); });
  }

  auto enable = [this](int row, bool on) {
    checks_[row]->setEnabled(on);
    buttons_[row]->setEnabled(on);
  };
  // The low two bits of options decide: 1 disables the time-series and spectra rows, 2 disables
  // only time series, and 3 or 0 leave both enabled.
  switch (options_ & 3) {
    case 1:
      enable(0, false);
      enable(1, false);
      break;
    case 2:
      enable(0, false);
      break;
    case 3:
      enable(0, true);
      break;
  }
  // Any value below 4 lacks the signal-to-noise bit, so row 2 (S/N Ratio) is turned off.
  if (options_ < 4) enable(2, false);

  auto* ok = new QPushButton(Tx("&Übernehmen", "&Accept"), this);
  ok->setObjectName("id1");
  ok->setDefault(true);
  auto* cancel = new QPushButton(Tx("Ab&bruch", "&Cancel"), this);
  cancel->setObjectName("id2");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(NewHelpButton(this, kHelpInstant));
  buttons->addWidget(cancel);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(grid);
  outer->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CMomentan::accept);
  connect(cancel, &QPushButton::clicked, this, &CMomentan::reject);
}

CMomentan::~CMomentan() = default;

void CMomentan::Clicked(int row) {
  const int word = kRows[row].word;
  // The next mask follows from the cached shown state, not from the checkbox's own cycle. The
  // tri-state is then rebuilt from the new mask, so the display and the mask agree.
  masks_[word] = ClickedMask(values_[row], all_);
  values_[row] = AntennaTriState(masks_[word], all_);
  ShowTriState(checks_[row], values_[row]);
}

void CMomentan::OpenAntennas(int row) {
  const int word = kRows[row].word;
  // The sub-dialog lives on the stack; open_sub_ points at it only while it runs, so reject() can
  // reach it.
  CAusgabenJeAntenne6 dialog(KeywordQ(word, 10), antennas_, masks_[word], this);
  open_sub_ = &dialog;
  // If the sub-dialog is cancelled, the mask and its display stay as they were.
  if (RunSubDialog(dialog) == QDialog::Accepted) {
    masks_[word] = dialog.Mask();
    values_[row] = AntennaTriState(masks_[word], all_);
    ShowTriState(checks_[row], values_[row]);
  }
  open_sub_ = nullptr;
}

int CMomentan::RunSubDialog(QDialog& dialog) { return dialog.exec(); }

void CMomentan::accept() {
  // Height is taken only here, so a cancelled dialog keeps the constructor's flag; the masks were
  // already updated as they were edited.
  height_ = heightCheck_->isChecked();
  QDialog::accept();
}

void CMomentan::reject() {
  // A close request reaches the open antenna dialog first.
  if (open_sub_) open_sub_->reject();
  QDialog::reject();
}

}  // namespace pultara::gui
