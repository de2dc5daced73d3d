// The output dialog: per data-output port the quantities of the averaged data lines, the
// antennas of the per-antenna quantities, the instantaneous data, the time zone, and the
// device identifier; edited on a copy of the model in force and applied at OK.
#pragma once
#include <QDialog>
#include <QString>
#include <memory>

class CModVer;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabBar;

namespace pultara::gui {

class CAusgabenAllgemein : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kAntennaRows = 10;  // the per-antenna quantities
  static constexpr int kWordRows = 12;     // the port words with a check of their own

  explicit CAusgabenAllgemein(QWidget* parent = nullptr);
  ~CAusgabenAllgemein() override;

  CModVer& Copy() { return *copy_; }
  // False when no data-output port has a protocol (the dialog then only shows string 64).
  bool HasPorts() const { return last_tab_ >= 0; }
  int CurrentTab() const { return tab_; }
  // The model index of the port on the current tab.
  int CurrentPort() const;

 public slots:
  int exec() override;
  void accept() override;
  void reject() override;

 protected:
  // Runs a sub-dialog (tests drive it without an event loop).
  virtual int RunSubDialog(QDialog& dialog);

 private:
  void OnTabChanged(int index);
  void LoadPort(int port);
  void StorePort(int port);
  void AntennaClicked(int row);
  void OpenAntennas(int row);
  void OpenInstantaneous();
  void SelectTab(int index);

  std::unique_ptr<CModVer> copy_;
  int last_tab_ = -1;  // the number of tabs less one
  int tab_ = 0;
  QDialog* open_sub_ = nullptr;
  int values_[kAntennaRows] = {};
  QTabBar* tabs_;
  QCheckBox* words_[kWordRows];
  QCheckBox* antennaChecks_[kAntennaRows];
  QPushButton* antennaButtons_[kAntennaRows];
  QCheckBox* instant_;
  QPushButton* instantButton_;
  QComboBox* zone_;
  QLineEdit* identifier_;
  QPushButton* ok_;
};

}  // namespace pultara::gui
