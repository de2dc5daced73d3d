// Connects the session controller to the parameter model: the session reaches CModVer
// through SessionModel, and the model reaches the session, the progress dialog and the
// message boxes through ModelHost.
//
// The session core and the model each have a dialect word and a range-list expander of
// their own (pultara::DialectWord / ::DialectWord, pultara::ExpandRangeList /
// ::ExpandRangeList); the adapter keeps the model's word equal to the session's.
#pragma once
#include <memory>

#include "operator/core/session.h"
#include "operator/core/session_model.h"
#include "operator/gui/sched_rules.h"
#include "operator/model/modver.h"

namespace pultara::gui {

// What the model needs of the session, answered by the session in force (TheAblauf).
class SessionModelHost : public ModelHost {
 public:
  int SendCommand(const std::string& line, int tries, bool with_progress, bool nak_prefix) override;
  int ReportPendingError() override;
  std::string TakeRefusal() override;
  int ReadAll(int query) override;
  void ListingDone(int query) override;
  int ZoneOffset() override;
  void PortsUnreadable() override;
  void ShowString(int string_id, long number) override;
  void ShowWarning(const std::string& text, const std::string& caption) override;
  void ProgressBegin(int range, int title_string) override;
  void ProgressStep() override;
  void ProgressStatus(const std::string& text) override;
  void ProgressEnd() override;
  void ReportError(const char* module, uint32_t code) override;
  const CModVer* ModelInForce() override;

 private:
  std::unique_ptr<Progress> progress_;  // UI thread only: the dialogs' apply runs there
};

// The session's model: one CModVer, the model in force, with its schedule rule list. While
// it lives it is the model's host (ModelHostSet).
class ModelAdapter : public SessionModel {
 public:
  ModelAdapter();
  ~ModelAdapter() override;

  CModVer& Model() { return model_; }

  void SetDialectWord(uint16_t dialect) override;
  const char* DialectText(int group, uint32_t id, uint16_t dialect) override;
  int ParseReply(char* line, int query) override;
  void Reset(int category) override;
  void ClearCatalog() override;
  void ClearStateFlags() override;
  void ClearExceptionRules() override;
  void SetStationLabel(const char* label) override;
  void SetServiceMode(int on) override;
  int AntennaCount() override;
  double TransmitFrequency() override;
  double StatusTemperature() override;
  int FirstAntennaZenith() override;
  void SetAntennaKind(int kind) override;

 private:
  SessionModelHost host_;
  CAusnahmeListe rules_;  // the model's schedule part (copies name it too)
  CModVer model_;
};

// Makes every session controller created from now on own a ModelAdapter.
void InstallModelAdapter();
// The CModVer of a session whose model is a ModelAdapter; null otherwise.
CModVer* SessionModVer(CAblauf* session);

}  // namespace pultara::gui
