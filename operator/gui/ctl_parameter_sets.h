// The parameter-set dialog: save, recall and delete named parameter sets and edit the
// program list of sets. It reads the catalog of the session's model in force.
#pragma once
#include <QDialog>
#include <memory>
#include <string>

class CModVer;
class QLineEdit;
class QLabel;
class QListWidget;

namespace pultara::gui {

class CParameterVerwaltung : public QDialog {
  Q_OBJECT
 public:
  // wide: the layout of devices of generation 7 and 8 (one wide set list, no program list).
  CParameterVerwaltung(QWidget* parent, bool wide);
  // The layout chosen by the model's device generation.
  explicit CParameterVerwaltung(QWidget* parent = nullptr);
  ~CParameterVerwaltung() override;

  // Empties and fills both lists from the model.
  void FillLists();

 private:
  void Build(bool wide);
  void OnSelect();
  void OnSave();
  void OnLoad();
  void OnDelete();
  void OnAppend();
  void OnRemove();
  bool InProgramList(uint16_t slot) const;
  // True when the set list is known, after one more read if the last one failed; else tells so.
  bool CatalogKnown();
  // One statement; its refusal (or that no answer came) is shown here. True when accepted.
  bool Send(const std::string& line);
  std::string Name() const;

  std::unique_ptr<CModVer> own_;
  CModVer* model_;
  // Lines up the set list's fields and headings (date, name, start time) on stops that
  // fit the longest text of each column.
  void PlaceColumns();

  QListWidget* sets_;
  QLabel* dateHeading_;
  QLabel* nameHeading_;
  QListWidget* program_;
  QLineEdit* name_;
  QLineEdit* startTime_;
};

}  // namespace pultara::gui
