/*
 * Stores, recalls and deletes named parameter sets on the station and edits its program list of
 * sets. Build lays out the dialog once, and FillLists fills both lists from the model's catalog
 * and program_list. Each action follows the same path: check the connection, make sure the catalog
 * is known, check the name, ask the service-mode question, send one statement through Send, then
 * read the station again and call FillLists. The model is the session's model in force, or one the
 * dialog owns when there is none. PlaceColumns computes the tab stops that TabStopDelegate reads
 * when it paints the set list.
 */
#include "operator/gui/ctl_parameter_sets.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "operator/core/strings.h"
#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

// Longest name OnSave accepts, counted in characters of the line edit's QString, not in bytes of
// the std::string sent.
constexpr size_t kNameMax = 32;
// Most entries the shown program list may hold before OnAppend refuses another.
constexpr int kProgramMax = 10;

// Registers the dialog's factory for its menu button during static initialisation.
static DialogRegistration reg(MenuButton::ParameterSets, [](QWidget* parent) -> QDialog* {
  return new CParameterVerwaltung(parent);
});

// Only device generations 7 and 8 get the wide layout; a null model gives the narrow one.
bool WideLayout(const CModVer* model) {
  return model && (model->device_generation == 7 || model->device_generation == 8);
}

}  // namespace

// A nonzero Statement result counts as accepted. On refusal the reason is shown only when it is
// non-empty, so an empty reason fails silently.
bool CParameterVerwaltung::Send(const std::string& line) {
  std::string why;
  if (Session().Statement(line, &why) != 0) return true;
  // The station's own answer, over this dialog: not left for a later change to show.
  if (!why.empty()) Ask(QString::fromStdString(why), kBoxOk | kIconExclamation);
  return false;
}

// Draws a line of tab-separated fields on the stops its list keeps in "tabStops".
class TabStopDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kMargin = 3;
  using QStyledItemDelegate::QStyledItemDelegate;
  // Paints the item's background, selection and focus with the text removed, then draws each
  // tab-separated field at its stop. With stops {0, 80, 200}, "d\tn\ts" is drawn at left+3,
  // left+83 and left+203. Fields beyond the stop list are drawn at offset 0.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    const QStringList fields = plain.text.split('\t');
    // Without clearing, the style would also draw the unsplit line, tabs included, under the
    // placed fields.
    plain.text.clear();
    const QWidget* view = option.widget;
    view->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, view);
    // Empty until PlaceColumns has run, and then every field starts at the margin.
    const QList<int> stops = view->property("tabStops").value<QList<int>>();
    // save/restore keeps the changed pen from leaking into the view's later painting.
    painter->save();
    // The pen follows the selection state so the text stays readable on the highlight.
    painter->setPen(plain.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    for (int f = 0; f < fields.size(); ++f) {
      const int x = option.rect.left() + kMargin + (f < stops.size() ? stops[f] : 0);
      const QRect cell(x, option.rect.top(), option.rect.right() - x, option.rect.height());
      painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, fields[f]);
    }
    painter->restore();
  }
};

namespace {

// The object name from the id lets Control<...>(this, id) find the button later; autoDefault off
// keeps Enter in the name field from pressing it.
QPushButton* Button(QWidget* parent, int id, const char* german, const char* english) {
  auto* b = new QPushButton(Tx(german, english), parent);
  b->setObjectName(ControlName(id));
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CParameterVerwaltung::CParameterVerwaltung(QWidget* parent, bool wide) : QDialog(parent) { Build(wide); }

// The layout follows the model in force at the time of construction.
CParameterVerwaltung::CParameterVerwaltung(QWidget* parent) : QDialog(parent) { Build(WideLayout(ModelInForce())); }

CParameterVerwaltung::~CParameterVerwaltung() = default;

// The model must be chosen before anything reads it, and FillLists runs last because it needs
// every control built.
void CParameterVerwaltung::Build(bool wide) {
  model_ = ModelInForce();
  if (!model_) {
    own_ = std::make_unique<CModVer>();
    model_ = own_.get();
  }
  setObjectName(wide ? "id157" : "id129");
  setWindowTitle(Tx("Gespeicherte Parametereinstellungen", "Parameter Storage"));
  setModal(true);

  auto* setsBox = new QGroupBox(Tx("Parametersätze:", "Parameter Sets:"), this);
  auto* sg = new QGridLayout(setsBox);
  // The headings sit on the same stops as the fields below them (PlaceColumns).
  auto* headings = new QWidget;
  dateHeading_ = new QLabel(Tx("Datum", "Date"), headings);
  nameHeading_ = new QLabel("Name", headings);
  headings->setMinimumHeight(dateHeading_->sizeHint().height());
  sg->addWidget(headings, 0, 0, 1, 4);
  sets_ = new QListWidget;
  sets_->setObjectName("id1047");
  // Parented to the list, so it is deleted with it.
  sets_->setItemDelegate(new TabStopDelegate(sets_));
  sets_->setMinimumWidth(wide ? 480 : 360);
  sg->addWidget(sets_, 1, 0, 1, 4);
  name_ = new QLineEdit;
  name_->setObjectName("id1050");
  sg->addWidget(name_, 2, 0, 1, 4);
  sg->addWidget(Button(this, 1002, "&Speichern", "&Save"), 3, 0);
  sg->addWidget(Button(this, 1003, "&Laden", "&Load"), 3, 1);
  sg->addWidget(Button(this, 1005, "L&öschen", "&Delete"), 3, 2);
  // The start time per set and the scheduler switch are laid out but always hidden.
  auto* startLabel = new QLabel(Tx("Startzeit", "Starting time"), this);
  startLabel->setObjectName("id1208");
  startTime_ = new QLineEdit(this);
  startTime_->setObjectName("id1204");
  sg->addWidget(startLabel, 4, 0);
  sg->addWidget(startTime_, 4, 1);
  sg->addWidget(Button(this, 1205, "S&tartzeit setzen", "Se&t starting time"), 4, 2);
  sg->addWidget(Button(this, 1206, "Startzeit lös&chen", "&Clear starting time"), 4, 3);
  sg->addWidget(Button(this, 1210, "Zeitautomatik deaktivieren", "   Stop   scheduler"), 5, 0);

  auto* programBox = new QGroupBox(Tx("Programmliste:", "Program List:"), this);
  auto* pg = new QVBoxLayout(programBox);
  program_ = new QListWidget;
  program_->setObjectName("id1048");
  // MultiSelection: each click toggles an entry, and OnRemove drops every selected one.
  program_->setSelectionMode(QAbstractItemView::MultiSelection);
  pg->addWidget(program_);
  auto* append = Button(this, 1037, "Hinzufügen", "&Append");
  auto* remove = Button(this, 1036, "&Entfernen", "&Remove");
  pg->addWidget(append);
  pg->addWidget(remove);
  // Only hidden: the program widgets still exist, so FillLists and the handlers keep working on
  // them.
  if (wide) programBox->hide();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* exit = Button(this, 2, "&Zurück", "E&xit");
  buttons->addWidget(exit);
  buttons->addWidget(NewHelpButton(this, wide ? 157 : kHelpParameterSets));
  auto* top = new QHBoxLayout;
  top->addWidget(setsBox);
  top->addWidget(programBox);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(top);
  outer->addLayout(buttons);

  // FillLists blocks this signal while it refills, so clearing and setting the current item do not
  // run OnSelect.
  connect(sets_, &QListWidget::currentRowChanged, this, &CParameterVerwaltung::OnSelect);
  connect(Control<QPushButton>(this, 1002), &QPushButton::clicked, this, &CParameterVerwaltung::OnSave);
  connect(Control<QPushButton>(this, 1003), &QPushButton::clicked, this, &CParameterVerwaltung::OnLoad);
  connect(Control<QPushButton>(this, 1005), &QPushButton::clicked, this, &CParameterVerwaltung::OnDelete);
  connect(append, &QPushButton::clicked, this, &CParameterVerwaltung::OnAppend);
  connect(remove, &QPushButton::clicked, this, &CParameterVerwaltung::OnRemove);
  connect(exit, &QPushButton::clicked, this, &QDialog::accept);

  FillLists();
}

// Each column is as wide as its widest text, heading included, plus a gap of three average
// characters. With a date width of 90, a name width of 120 and a gap of 21, the stops are {0, 111,
// 252}. The start-time column has no heading and only widens the list.
void CParameterVerwaltung::PlaceColumns() {
  const QFontMetrics fm = sets_->fontMetrics();
  int date = fm.horizontalAdvance(dateHeading_->text());
  int name = fm.horizontalAdvance(nameHeading_->text());
  int start = 0;
  for (int i = 0; i < sets_->count(); ++i) {
    const QStringList fields = sets_->item(i)->text().split('\t');
    date = std::max(date, fm.horizontalAdvance(fields.value(0)));
    name = std::max(name, fm.horizontalAdvance(fields.value(1)));
    start = std::max(start, fm.horizontalAdvance(fields.value(2)));
  }
  const int gap = fm.averageCharWidth() * 3;
  const QList<int> stops = {0, date + gap, date + gap + name + gap};
  sets_->setProperty("tabStops", QVariant::fromValue(stops));
  // The list frame plus the delegate's margin, so the headings start exactly where the painted
  // fields do.
  const int margin = sets_->frameWidth() + TabStopDelegate::kMargin;
  dateHeading_->move(margin + stops[0], 0);
  nameHeading_->move(margin + stops[1], 0);
  dateHeading_->adjustSize();
  nameHeading_->adjustSize();
  // Wide enough for every line: no sideways scrolling.
  sets_->setMinimumWidth(std::max(sets_->minimumWidth(), stops[2] + start + 2 * margin +
                                                              sets_->verticalScrollBar()->sizeHint().width()));
  // The delegate reads the stops at paint time, so the visible lines must be repainted.
  sets_->viewport()->update();
}

void CParameterVerwaltung::FillLists() {
  QSignalBlocker block(sets_);
  sets_->clear();
  program_->clear();
  // The placeholder has no flags, so it cannot be selected, and it has no slot data.
  if (!model_->IsRead(QueryCatalog)) {
    // The last read of the list failed: an empty list would say the station has no sets.
    auto* unknown = new QListWidgetItem("???");
    unknown->setFlags(Qt::NoItemFlags);
    sets_->addItem(unknown);
  }
  // Null entries are skipped. The entry whose slot equals set_in_force_origin fills the name and
  // start fields and becomes the current row.
  for (int i = 0; i < model_->CatalogCount(); ++i) {
    const CatalogEntry* e = model_->CatalogAt(i);
    if (!e) continue;
    auto* item = new QListWidgetItem(QString::fromStdString(e->date_time + "\t" + e->name + "\t" + e->start_time));
    item->setData(Qt::UserRole, e->slot);
    sets_->addItem(item);
    if (e->slot == model_->set_in_force_origin) {
      name_->setText(QString::fromStdString(e->name));
      startTime_->setText(QString::fromStdString(e->start_time));
      sets_->setCurrentItem(item);
    }
  }
  // program_list is read as whitespace-separated slot numbers. Reading stops at the first word
  // that gives 0 (a zero or a non-number) or at a slot with no catalog name, so "3 5 x 7" shows 3
  // and 5 only.
  std::istringstream words(model_->program_list);
  std::string word;
  while (words >> word) {
    const long slot = std::atol(word.c_str());
    if (slot == 0) break;
    const std::string name = model_->CatalogName(static_cast<uint16_t>(slot));
    if (name.empty()) break;
    auto* item = new QListWidgetItem(QString::fromStdString(name));
    item->setData(Qt::UserRole, static_cast<int>(slot));
    program_->addItem(item);
  }
  // Hidden on every fill, whatever the layout.
  for (int id : {1208, 1204, 1205, 1206, 1210}) Control<QWidget>(this, id)->hide();
  const bool online = !Session().Offline();
  for (int id : {1002, 1005, 1003, 1037, 1036}) {
    Control<QWidget>(this, id)->setEnabled(online);
    Control<QWidget>(this, id)->setProperty(kNeedsConnection, true);  // a lost connection disables it
  }
  // Runs after filling, so the stops fit the texts just added.
  PlaceColumns();
}

// Name and start time come from the catalog by the slot stored in the item, not from the item's
// text.
void CParameterVerwaltung::OnSelect() {
  QListWidgetItem* item = sets_->currentItem();
  if (!item) return;
  const auto slot = static_cast<uint16_t>(item->data(Qt::UserRole).toInt());
  name_->setText(QString::fromStdString(model_->CatalogName(slot)));
  startTime_->setText(QString::fromStdString(model_->CatalogStartTime(slot)));
}

bool CParameterVerwaltung::CatalogKnown() {
  if (model_->IsRead(QueryCatalog)) return true;
  // The sets are unknown after a read that failed: a name can be neither checked nor
  // offered. The list is read once more; when it still does not come nothing is sent.
  Session().ReadAll(2);
  FillLists();
  if (model_->IsRead(QueryCatalog)) return true;
  Ask(Tx("Die Liste der Parametersätze konnte nicht vom Messsystem gelesen werden; es wurde nichts "
         "gesendet.\n\nBitte versuchen Sie es erneut.",
         "The list of parameter sets could not be read from the measuring system; nothing was "
         "sent.\n\nPlease try again."),
      kBoxOk | kIconExclamation);
  return false;
}

// The text as typed, with no trimming; OnSave rejects blanks rather than stripping them.
std::string CParameterVerwaltung::Name() const { return name_->text().toStdString(); }

// Unlike FillLists this scans every word; a word that is not a number reads as 0.
bool CParameterVerwaltung::InProgramList(uint16_t slot) const {
  std::istringstream words(model_->program_list);
  std::string word;
  while (words >> word) {
    if (std::atol(word.c_str()) == slot) return true;
  }
  return false;
}

// The catalog is re-read and the lists refilled after the statement whether or not the station
// accepted it.
void CParameterVerwaltung::OnSave() {
  if (!Session().CheckConnection()) return;
  if (!CatalogKnown()) return;
  const std::string name = Name();
  const size_t length = static_cast<size_t>(name_->text().length());
  // An apostrophe is refused because the name is sent between single quotes.
  if (length < 1 || length > kNameMax || name.find('\'') != std::string::npos) {
    Ask(Str(85), kBoxOk);
    return;
  }
  // The field is emptied, so the operator must type the name again.
  if (name.find(' ') != std::string::npos) {
    Ask("Parameter name must not contain any 'blank' characters!\n\n\t\tPlease correct!", kBoxOk | kIconExclamation,
        "Parameter name BLANK dialog");
    name_->clear();
    return;
  }
  const uint16_t slot = model_->CatalogIndexByName(name);
  // A set that appears in the program list may not be overwritten.
  if (slot != CatalogNoSlot && InProgramList(slot)) {
    Ask(Str(77), kBoxOk);
    return;
  }
  if (!ServiceModeQuestion(*model_)) return;
  // Message 84 asks about a new name and 79 about an existing one.
  const int question = slot == CatalogNoSlot ? 84 : 79;
  if (Ask(QString::fromStdString(StringFormat(question, {name})), kBoxYesNo) != kIdYes) return;
  // The wait cursor lasts until the handler returns, covering the send and the re-read.
  WaitCursor wait;
  Send(Word(36) + " '" + name + "'");
  Session().ReadAll(2);
  FillLists();
}

// The name must already be in the catalog. A refused load re-reads and refills; an accepted one
// re-reads everything, retrying once on a nonzero result.
void CParameterVerwaltung::OnLoad() {
  if (!Session().CheckConnection()) return;
  if (!CatalogKnown()) return;
  const std::string name = Name();
  if (model_->CatalogIndexByName(name) == CatalogNoSlot) {
    Ask(QString::fromStdString(StringFormat(83, {name})), kBoxOk);
    return;
  }
  if (!ServiceModeQuestion(*model_)) return;
  WaitCursor wait;
  if (!Send(Word(37) + " '" + name + "'")) {
    Session().ReadAll(2);
    FillLists();
    return;
  }
  // Everything changed with the set. A read that failed leaves the values unknown (the
  // dialogs show them so): it is tried once more.
  if (Session().ReadAll(-1) != 0) Session().ReadAll(-1);
  // The lists show what the reads brought: the sets, or unknown when they did not come;
  // the name stays the one loaded.
  FillLists();
  // FillLists puts in the name of the set_in_force_origin entry, so the loaded name is put back
  // after it.
  name_->setText(QString::fromStdString(name));
  // The program list stays empty until the next FillLists.
  program_->clear();
}

// Unknown names and sets in the program list are refused before the yes/no question (message 78).
void CParameterVerwaltung::OnDelete() {
  if (!Session().CheckConnection()) return;
  if (!CatalogKnown()) return;
  const std::string name = Name();
  const uint16_t slot = model_->CatalogIndexByName(name);
  if (slot == CatalogNoSlot) {
    Ask(QString::fromStdString(StringFormat(83, {name})), kBoxOk);
    return;
  }
  if (InProgramList(slot)) {
    Ask(Str(77), kBoxOk);
    return;
  }
  if (!ServiceModeQuestion(*model_)) return;
  if (Ask(QString::fromStdString(StringFormat(78, {name})), kBoxYesNo) != kIdYes) return;
  WaitCursor wait;
  Send(Word(38) + " '" + name + "'");
  Session().ReadAll(2);
  FillLists();
}

// Sends the whole new list: the shown slots in order, then the new one. With 3 and 5 shown and
// slot 7, the statement is Word(39) + " = 3 5 7". The limit is checked on the shown count.
void CParameterVerwaltung::OnAppend() {
  if (!Session().CheckConnection()) return;
  if (!CatalogKnown()) return;
  const std::string name = Name();
  const uint16_t slot = model_->CatalogIndexByName(name);
  if (slot == CatalogNoSlot) {
    Ask(QString::fromStdString(StringFormat(83, {name})), kBoxOk);
    return;
  }
  if (program_->count() >= kProgramMax) {
    Ask(QString::fromStdString(StringFormat(82, {std::to_string(kProgramMax)})), kBoxOk);
    return;
  }
  if (!ServiceModeQuestion(*model_)) return;
  WaitCursor wait;
  std::string line = Word(39) + " =";
  for (int i = 0; i < program_->count(); ++i) line += " " + std::to_string(program_->item(i)->data(Qt::UserRole).toInt());
  line += " " + std::to_string(slot);
  Send(line);
  Session().ReadAll(2);
  FillLists();
}

// Sends the unselected slots that remain: with 3, 5, 7 and only 5 selected, the statement is
// Word(39) + " = 3 7". When all are selected, KeywordText(0, 4) is sent instead of an empty list.
// The catalog is not checked because the slots come from the items.
void CParameterVerwaltung::OnRemove() {
  if (!Session().CheckConnection()) return;
  if (program_->selectedItems().isEmpty()) return;
  if (!ServiceModeQuestion(*model_)) return;
  WaitCursor wait;
  std::string line = Word(39) + " =";
  if (program_->selectedItems().size() == program_->count()) {
    line += std::string(" ") + KeywordText(0, 4);
  } else {
    for (int i = 0; i < program_->count(); ++i) {
      if (!program_->item(i)->isSelected()) line += " " + std::to_string(program_->item(i)->data(Qt::UserRole).toInt());
    }
  }
  Send(line);
  Session().ReadAll(2);
  FillLists();
}

}  // namespace pultara::gui
