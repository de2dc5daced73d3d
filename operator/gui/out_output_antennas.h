// The antenna selection of one output quantity, and the three-state rule that the output
// and instantaneous dialogs share for their per-antenna checks.
#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>

class QCheckBox;

namespace pultara::gui {

// Three-state value of a per-antenna quantity: 0 no antenna, 1 all antennas, 2 some.
int AntennaTriState(uint32_t mask, uint32_t all);
// Shows a three-state value on a check.
void ShowTriState(QCheckBox* check, int value);
// A click on a three-state check: none or some becomes all, all becomes none; the new mask.
uint32_t ClickedMask(int shown, uint32_t all);
// A three-state check that only the dialog changes (a click is handled by ClickedMask).
QCheckBox* NewTriStateCheck(QWidget* parent, int id, const QString& text);

class CAusgabenJeAntenne6 : public QDialog {
  Q_OBJECT
 public:
  // Caption: the quantity's name; count: the number of antennas (3 to 6, else a message
  // and the nearest limit); values: bit a of mask for antenna a + 1.
  CAusgabenJeAntenne6(const QString& caption, int count, uint32_t mask, QWidget* parent = nullptr);

  int AntennaCount() const { return count_; }
  // The six values as a mask (after OK).
  uint32_t Mask() const;

 public slots:
  void accept() override;

 private:
  int count_;
  bool values_[6] = {};
  QCheckBox* checks_[6];
};

}  // namespace pultara::gui
