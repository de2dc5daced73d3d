// The control commands dialog: stop, start, continue, reset, start of the program list,
// service mode, synchronisation to the clock, and the measuring service's message settings.
// It acts on the session's model in force directly (its flags follow the commands sent).
#pragma once
#include <QDialog>
#include <memory>
#include <string>

class CModVer;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QGroupBox;

namespace pultara::gui {

class CSteuerBefehle : public QDialog {
  Q_OBJECT
 public:
  explicit CSteuerBefehle(QWidget* parent = nullptr);
  ~CSteuerBefehle() override;

  CModVer& Model() { return *model_; }
  // Brings the controls up to date from the model and the session.
  void UpdateControls();

 private:
  void OnStop();
  void OnStart();
  void OnContinue();
  void OnReset();
  void OnStartProgram();
  void OnServiceMode();
  void OnSynchronize();
  void OnSupportMessages();
  void OnSendToHost();
  void OnApply();
  void OnDiscard();
  // Sends a statement and waits for the station's own answer (the progress window shows a
  // longer wait, with Cancel); true when it was accepted. Else the failure string (0: the
  // station's words alone) is shown with why.
  bool Send(const std::string& line, int failure);
  void UpdateState();
  void SetBoxesFromModel();
  QPushButton* AddButton(int id, const char* german, const char* english);
  QLabel* AddLabel(int id, const QString& text);

  std::unique_ptr<CModVer> own_;  // used only when there is no model in force
  CModVer* model_;
  QLabel* stateText_;
  QLineEdit* heartBeat_;
  QCheckBox* synchronize_;
  QCheckBox* supportMess_;
  QCheckBox* send2Host_;
  QCheckBox* support2Hosts_;
  QGroupBox* messages_;
};

}  // namespace pultara::gui
