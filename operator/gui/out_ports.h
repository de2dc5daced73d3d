// The port dialog: each output port's protocol, serial settings and socket number, edited on
// a copy of the model in force and applied at OK.
#pragma once
#include <QDialog>
#include <QString>
#include <memory>

class CModVer;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

namespace pultara::gui {

class CParameterSchnittstellen : public QDialog {
  Q_OBJECT
 public:
  explicit CParameterSchnittstellen(QWidget* parent = nullptr);
  ~CParameterSchnittstellen() override;

  CModVer& Copy() { return *copy_; }
  int CurrentTab() const { return tab_; }

 public slots:
  void accept() override;

 private:
  void OnTabChanged(int index);
  void LoadPort(int port);
  void ShowPort(int port);
  void ProtocolRule();
  bool StorePort(int port);
  void SelectTab(int index);

  std::unique_ptr<CModVer> copy_;
  int tab_ = 0;
  QString names_[20];
  QTabBar* tabs_;
  QComboBox* protocol_;
  QLabel* protocolLabel_;
  QComboBox* baud_;
  QLabel* baudLabel_;
  QLineEdit* socket_;
  QLabel* text_;
  QButtonGroup* bits_;
  QButtonGroup* parity_;
  QWidget* bitsBox_;
  QWidget* parityBox_;
  QPushButton* ok_;
};

}  // namespace pultara::gui
