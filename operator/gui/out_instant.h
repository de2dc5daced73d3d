// The instantaneous data of one output port: the height flag and, per instantaneous
// quantity, the antennas whose values go out.
#pragma once
#include <QDialog>
#include <cstdint>

class QCheckBox;
class QPushButton;

namespace pultara::gui {

class CMomentan : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kQuantities = 8;  // the instantaneous quantities by their word of group 10

  // options: the device's instantaneous-options word as the output dialog prepared it for
  // the port (low two bits: 1 no spectra or time series, 2 no time series, 3 both; 4 added
  // when signal-to-noise output is offered).
  CMomentan(bool height, const uint32_t masks[kQuantities], uint32_t all, int options, int antennas,
            QWidget* parent = nullptr);
  ~CMomentan() override;

  bool Height() const { return height_; }
  uint32_t Mask(int quantity) const { return masks_[quantity]; }

 public slots:
  void accept() override;
  void reject() override;

 protected:
  // Runs the antenna dialog (tests drive it without an event loop).
  virtual int RunSubDialog(QDialog& dialog);

 private:
  void Clicked(int row);
  void OpenAntennas(int row);

  bool height_;
  uint32_t masks_[kQuantities];
  int values_[kQuantities] = {};
  uint32_t all_;
  int options_;
  int antennas_;
  QCheckBox* heightCheck_;
  QCheckBox* checks_[kQuantities];
  QPushButton* buttons_[kQuantities];
  QDialog* open_sub_ = nullptr;
};

}  // namespace pultara::gui
