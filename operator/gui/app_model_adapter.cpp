/*
 * Connects the parameter model to the session in force and the session to its model.
 * SessionModelHost answers each model request by loading TheAblauf afresh, giving a fixed neutral
 * result when there is no session, and shows messages and progress through the current Ui.
 * ModelAdapter owns one CModVer with its schedule rule list, installs its own host while it lives,
 * and passes parsing and reset calls on to the model. InstallModelAdapter makes new sessions
 * create a ModelAdapter, and SessionModVer gets the CModVer back out of a session.
 */
#include "operator/gui/app_model_adapter.h"

#include <cstring>

#include "Source/COMMON.h"
#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/dialect.h"

namespace pultara::gui {

// With no session nothing is sent and 0 comes back. The progress is passed only when with_progress
// is set and an earlier ProgressBegin left one in progress_; otherwise the session gets null.
int SessionModelHost::SendCommand(const std::string& line, int tries, bool with_progress, bool nak_prefix) {
  CAblauf* session = TheAblauf.load();
  if (session == nullptr) return 0;
  // A change counts once the measuring side's answer ended without a refusal, however late.
  return session->SendStatement(line.c_str(), tries, with_progress ? progress_.get() : nullptr, nak_prefix);
}

int SessionModelHost::ReportPendingError() {
  CAblauf* session = TheAblauf.load();
  return session != nullptr ? session->ReportPendingError() : 0;
}

// With no session this answers 1, where the other forwarders answer 0.
int SessionModelHost::ReadAll(int query) {
  CAblauf* session = TheAblauf.load();
  return session != nullptr ? session->ReadAll(query) : 1;
}

// The model is marked read for any query, as long as the session's model is a ModelAdapter. Only
// the five listed queries also raise a done flag on the session; other values stop after the
// model.
void SessionModelHost::ListingDone(int query) {
  CAblauf* session = TheAblauf.load();
  if (session == nullptr) return;
  if (CModVer* model = SessionModVer(session)) model->MarkRead(query);
  switch (query) {
    case QueryPorts: session->portsDone.store(1); break;
    case QueryVariables: session->variablesDone.store(1); break;
    case QueryCatalog: session->catalogDone.store(1); break;
    case QueryStatus: session->statusDone.store(1); break;
    case QueryExceptions: session->exceptionsDone.store(1); break;
    default: break;
  }
}

// 0 without a session.
int SessionModelHost::ZoneOffset() {
  CAblauf* session = TheAblauf.load();
  return session != nullptr ? session->zoneOffset.load() : 0;
}

// The notice (string 23) comes first. The session is then told the connection is lost, if a
// session exists.
void SessionModelHost::PortsUnreadable() {
  ShowMessage(StringText(23), kBoxOk);
  if (CAblauf* session = TheAblauf.load()) session->ConnectionLost();
}

// Only a text with the %1 placeholder takes the number. For example, number 42 becomes "42" in
// place of %1. Texts without the placeholder are shown unchanged and the number is ignored.
void SessionModelHost::ShowString(int string_id, long number) {
  const char* text = StringText(string_id);
  if (std::strstr(text, "%1") != nullptr) {
    ShowMessage(StringFormat(string_id, {std::to_string(number)}), kBoxOk);
  } else {
    ShowMessage(text, kBoxOk);
  }
}

// An empty text when there is no session.
std::string SessionModelHost::TakeRefusal() {
  CAblauf* session = TheAblauf.load();
  return session != nullptr ? session->TakeErrorText() : "";
}

// The caption is used only when the UI in force is the QtUi; any other UI shows the text through
// ShowMessage with no caption.
void SessionModelHost::ShowWarning(const std::string& text, const std::string& caption) {
  if (QtUi* ui = CurrentQtUi(); ui != nullptr && GetUi() == ui) {
    ui->Box(text, caption, kBoxOk | kIconExclamation);
  } else {
    ShowMessage(text, kBoxOk | kIconExclamation);
  }
}

// Replaces any earlier progress. If the UI hands back none, the later Step, Status and End calls
// do nothing. Off the UI thread QtUi returns a silent progress.
void SessionModelHost::ProgressBegin(int range, int title_string) {
  Ui* ui = GetUi();
  if (ui == nullptr) return;
  progress_ = ui->NewProgress();
  if (progress_) progress_->Begin(range, StringText(title_string));
}

void SessionModelHost::ProgressStep() {
  if (progress_) progress_->Step(1);
}

void SessionModelHost::ProgressStatus(const std::string& text) {
  if (progress_) progress_->SetStatus(text);
}

// Without a progress only the reset runs, so a repeated ProgressEnd is harmless.
void SessionModelHost::ProgressEnd() {
  if (progress_) progress_->Hide();
  progress_.reset();
}

// The module argument is dropped; the error is reported with this file and line.
void SessionModelHost::ReportError(const char* /*module*/, uint32_t code) { ::ReportError(__FILE__, __LINE__, code); }

const CModVer* SessionModelHost::ModelInForce() { return pultara::gui::ModelInForce(); }

// Registers host_ as the model's host and points the model's schedule at rules_, which lives
// exactly as long as the adapter.
ModelAdapter::ModelAdapter() {
  ModelHostSet(&host_);
  model_.schedule = &rules_;
}

// Unregisters only while host_ is still the host, so an adapter created later that replaced it
// stays registered.
ModelAdapter::~ModelAdapter() {
  if (ModelHostGet() == &host_) ModelHostSet(nullptr);
}

// Sets the global ::DialectWord, which is the model's word and not the session's.
void ModelAdapter::SetDialectWord(uint16_t dialect) { ::DialectWord = dialect; }

// A linear search of the group. Dialect 2 picks the English text and any other value the German
// one; an unknown id gives null. For example, with rows whose ids are 10 and 11, id 11 with
// dialect 2 returns rows[1].english.
const char* ModelAdapter::DialectText(int group, uint32_t id, uint16_t dialect) {
  int count = 0;
  const DialectRow* rows = DialectGroup(group, &count);
  for (int i = 0; i < count; ++i) {
    if (rows[i].id == id) return dialect == 2 ? rows[i].english : rows[i].german;
  }
  return nullptr;
}

int ModelAdapter::ParseReply(char* line, int query) { return model_.ParseReply(line, query); }

// kCategoryAll also clears the parser state and becomes QueryAll for the model; any other category
// is passed on unchanged.
void ModelAdapter::Reset(int category) {
  if (category == kCategoryAll) ParserStateClear();
  model_.Reset(category == kCategoryAll ? QueryAll : category);
}

void ModelAdapter::ClearCatalog() { model_.CatalogClear(); }

void ModelAdapter::ClearStateFlags() {
  model_.service_mode = 0;
  model_.stopped = 0;
  model_.synchronized = 0;
  model_.schedule_mode = 0;
}

// Without a schedule there is nothing to clear.
void ModelAdapter::ClearExceptionRules() {
  if (model_.schedule != nullptr) model_.schedule->Clear();
}

// A null label is stored as an empty one.
void ModelAdapter::SetStationLabel(const char* label) { model_.label = label != nullptr ? label : ""; }

// Any nonzero value is stored as 1.
void ModelAdapter::SetServiceMode(int on) { model_.service_mode = on != 0 ? 1 : 0; }

int ModelAdapter::AntennaCount() { return model_.antenna_count; }

// Only the first entry of transmit_frequency.
double ModelAdapter::TransmitFrequency() { return model_.transmit_frequency[0]; }

double ModelAdapter::StatusTemperature() { return model_.temperature; }

// The first zenith of the first antenna.
int ModelAdapter::FirstAntennaZenith() { return model_.antennas[0].zenith[0]; }

void ModelAdapter::SetAntennaKind(int kind) { model_.antenna_kind = static_cast<uint16_t>(kind); }

// Later sessions call this factory, so each gets its own adapter, and with it its own host and
// model.
void InstallModelAdapter() {
  SetSessionModelFactory([]() -> std::unique_ptr<SessionModel> { return std::make_unique<ModelAdapter>(); });
}

CModVer* SessionModVer(CAblauf* session) {
  if (session == nullptr) return nullptr;
  // Null for a session whose model is of any other type.
  auto* adapter = dynamic_cast<ModelAdapter*>(session->Model());
  return adapter != nullptr ? &adapter->Model() : nullptr;
}

}  // namespace pultara::gui
