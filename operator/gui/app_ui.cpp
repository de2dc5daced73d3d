/*
 * Windowed Ui built on Qt. g_qt_ui tracks the QtUi in force. Message boxes run at once on the UI
 * thread, and a call from any other thread is queued through context_ and answered without
 * waiting. Progress and connection dialogs are made only on the UI thread. The shared text helpers
 * decode texts as UTF-8 and fall back to Windows-1252 when that fails. TitleFitter, installed once
 * as an application-wide event filter, widens each dialog to its title the first time it is shown.
 * WaitCursor pairs the override cursor with an optional mouse grab.
 */
#include "operator/gui/app_ui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QCursor>
#include <QMessageBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>

#include "operator/core/strings.h"
#include "operator/gui/app_dialogs.h"

namespace pultara::gui {
namespace {

// Set by each QtUi constructor; a destructor clears it only while it still points at that object.
std::atomic<QtUi*> g_qt_ui{nullptr};

// False while no QCoreApplication exists, so every caller is then treated as off the UI thread.
bool OnUiThread() {
  return QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Given out off the UI thread: every call does nothing and Step reports 0.
class SilentProgress : public Progress {
 public:
  void Begin(int, const std::string&) override {}
  int Step(int) override { return 0; }
  void SetStatus(const std::string&) override {}
  void Hide() override {}
};

// Windows-1252 as far as Latin-1 differs from it in the printable range.
QString FromWindows1252(const std::string& text) {
  // Indexed by the byte value minus 0x80, for bytes 0x80 to 0x9F only.
  static const char16_t kHigh[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  QString out;
  // Each input byte becomes exactly one QChar, so the output length equals the input length.
  out.reserve(static_cast<qsizetype>(text.size()));
  // For example, byte 0x85 becomes kHigh[5]. Bytes below 0x80 and from 0xA0 up are taken as the
  // code point of the same value.
  for (unsigned char c : text) out.append(c >= 0x80 && c < 0xA0 ? QChar(kHigh[c - 0x80]) : QChar(c));
  return out;
}

}  // namespace

bool German() { return StringLanguage() == kLanguageGerman; }

// The language is checked on every call, so a change of language shows in texts built afterwards.
QString Tr(const char* german, const char* english) { return QString::fromUtf8(German() ? german : english); }

// The whole text is tried as UTF-8 first. A single invalid sequence anywhere switches the whole
// text to Windows-1252, so the two are never mixed.
QString DisplayText(const std::string& text) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (!utf8.hasError()) return decoded;
  return FromWindows1252(text);
}

// For example, 1254 gives "id1254".
QString ControlName(int id) { return QStringLiteral("id") + QString::number(id); }

int TitleWidth(const QString& title) {
  // Title bars use a bolder font than the dialogs: a tenth more, plus the icon and the
  // three buttons of a common title bar.
  const QFontMetrics metrics(QApplication::font());
  // The integer arithmetic truncates. For example, a title 200 pixels wide needs 200*11/10+120 =
  // 340.
  return metrics.horizontalAdvance(title) * 11 / 10 + 120;
}

namespace {

// Widens a dialog to its title on its first show. The spacer goes into the dialog's own
// layout: a layout of fixed size (and a message box, which sizes itself from its layout)
// would undo a minimum width set on the window.
class TitleFitter : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Always returns false, so the Show event still reaches the dialog. The zxTitleFitted property
  // limits the fitting to the first show of each dialog. QMessageBox is a QDialog, so message
  // boxes are fitted too.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog == nullptr || !dialog->isWindow() || dialog->property("zxTitleFitted").toBool()) return false;
    dialog->setProperty("zxTitleFitted", true);
    const int needed = TitleWidth(dialog->windowTitle());
    QLayout* layout = dialog->layout();
    // With no layout, a minimum width on the window is enough.
    if (layout == nullptr) {
      if (dialog->minimumWidth() < needed) dialog->setMinimumWidth(needed);
      return false;
    }
    const QMargins margins = layout->contentsMargins();
    // The spacer covers only the part inside the margins. For example, needed 340 with margins of
    // 11 and 11 gives a spacer of 318.
    const int inner = needed - margins.left() - margins.right();
    // No spacer when the layout is already wide enough, or when the margins alone take up the
    // whole width.
    if (layout->totalMinimumSize().width() >= needed || inner <= 0) return false;
    auto* spacer = new QSpacerItem(inner, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
      // A new last row spanning all columns, at least one column even for an empty grid.
      grid->addItem(spacer, grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
    } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
      box->addItem(spacer);
    } else {
      // Other layout types take no spacer; the window gets a minimum width instead.
      delete spacer;
      if (dialog->minimumWidth() < needed) dialog->setMinimumWidth(needed);
      return false;
    }
    // Recomputes the layout now, so the new minimum holds before the resize below.
    layout->invalidate();
    layout->activate();
    // An already visible size narrower than the title is widened; the height is kept.
    if (dialog->width() < needed) dialog->resize(needed, dialog->height());
    return false;
  }
};

}  // namespace

// The static pointer makes later calls do nothing. Without an application nothing is installed and
// a later call can still install. The application owns the filter.
void FitWindowTitles() {
  static TitleFitter* fitter = nullptr;
  if (fitter != nullptr || QCoreApplication::instance() == nullptr) return;
  fitter = new TitleFitter(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(fitter);
}

// Override cursors stack, so each WaitCursor pushes one. The mouse is grabbed only for a visible
// window.
app::WaitCursor::WaitCursor(QWidget* window) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (window != nullptr && window->isVisible()) {
    window->grabMouse();
    grabbed_ = window;
  }
}

// QPointer turns null if the window was destroyed in the meantime, and the release is then
// skipped; the restore pops the one cursor pushed.
app::WaitCursor::~WaitCursor() {
  if (grabbed_) grabbed_->releaseMouse();
  QApplication::restoreOverrideCursor();
}

// The most recently constructed QtUi becomes the one in force.
QtUi::QtUi() : context_(std::make_unique<QObject>()) { g_qt_ui.store(this); }

QtUi::~QtUi() {
  QtUi* self = this;
  // The compare-exchange leaves g_qt_ui alone when a newer QtUi has replaced this one.
  g_qt_ui.compare_exchange_strong(self, nullptr);
}

QtUi* CurrentQtUi() { return g_qt_ui.load(); }

void QtUi::SetAnswerer(Answerer answerer) {
  // answerer_ and refresh_ are written only under lock_ and read only from copies taken under it.
  std::lock_guard<std::mutex> hold(lock_);
  answerer_ = std::move(answerer);
}

void QtUi::SetRefreshTarget(std::function<void(int)> target) {
  std::lock_guard<std::mutex> hold(lock_);
  refresh_ = std::move(target);
}

int QtUi::MessageBox(const std::string& text, unsigned flags) { return Box(text, "", flags); }

int QtUi::Box(const std::string& text, const std::string& caption, unsigned flags) {
  if (OnUiThread()) return BoxHere(text, caption, flags);
  // Another thread (poll or reader) holds the session's request lock while it reports: it
  // must not wait for the UI thread, which may be waiting for that lock.
  QMetaObject::invokeMethod(
      context_.get(), [this, text, caption, flags] { BoxHere(text, caption, flags); }, Qt::QueuedConnection);
  // The caller gets its answer before the box is even shown: No for Yes/No and Yes/No/Cancel
  // boxes, OK for all others. The lambda holds copies of text and caption.
  const unsigned buttons = flags & 0x0F;
  return buttons == kBoxYesNo || buttons == kBoxYesNoCancel ? kIdNo : kIdOk;
}

// The answerer is copied under the lock and called after releasing it, so neither the answerer nor
// the modal box runs with lock_ held.
int QtUi::BoxHere(const std::string& text, const std::string& caption, unsigned flags) {
  Answerer answerer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    answerer = answerer_;
  }
  if (answerer) return answerer(text, caption, flags);

  QMessageBox box(QApplication::activeWindow());
  // An empty caption shows the program's name.
  box.setWindowTitle(caption.empty() ? QString(kProgramName) : DisplayText(caption));
  box.setText(DisplayText(text));
  // Bits 4 to 7 choose the icon; any value not listed leaves the box without one.
  switch (flags & 0xF0) {
    case kIconError: box.setIcon(QMessageBox::Critical); break;
    case kIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kIconExclamation: box.setIcon(QMessageBox::Warning); break;
    case 0x40: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  struct Choice {
    QMessageBox::StandardButton button;
    int id;
  };
  std::vector<Choice> choices;
  // Bits 0 to 3 choose the buttons; any other value gives a single OK.
  switch (flags & 0x0F) {
    case kBoxAbortRetryIgnore:
      choices = {{QMessageBox::Abort, kIdAbort}, {QMessageBox::Retry, kIdRetry}, {QMessageBox::Ignore, kIdIgnore}};
      break;
    case kBoxYesNoCancel:
      choices = {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}, {QMessageBox::Cancel, kIdCancel}};
      break;
    case kBoxYesNo: choices = {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}}; break;
    default: choices = {{QMessageBox::Ok, kIdOk}}; break;
  }
  QMessageBox::StandardButtons buttons;
  for (const Choice& c : choices) buttons |= c.button;
  box.setStandardButtons(buttons);
  // Bits 8 to 11 index into choices to pick the default button, and an index past the end falls
  // back to the first. For example, 1 in those bits on a Yes/No box makes No the default.
  const size_t initial = (flags >> 8) & 0x0F;
  box.setDefaultButton(choices[initial < choices.size() ? initial : 0].button);
  const auto chosen = static_cast<QMessageBox::StandardButton>(box.exec());
  for (const Choice& c : choices) {
    if (c.button == chosen) return c.id;
  }
  // Closed without a button: Cancel where there is one, else the box's only answer.
  return (flags & 0x0F) == kBoxYesNoCancel ? kIdCancel : choices.back().id;
}

std::unique_ptr<Progress> QtUi::NewProgress() {
  // Off the UI thread the operation gets a progress that shows nothing.
  if (!OnUiThread()) return std::make_unique<SilentProgress>();
  // A top-level window: its owner is the operation, not another window.
  return std::make_unique<CFortschrittsanzeige>();
}

bool QtUi::ConnectionDialog(ConnectionFields& fields) {
  // Off the UI thread no dialog is shown and the answer is false. fields changes only when the
  // dialog is accepted.
  if (!OnUiThread()) return false;
  CAnmeldung dialog(QApplication::activeWindow());
  dialog.SetFields(fields);
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.TakeFields(&fields);
  return true;
}

void QtUi::PostRefresh(int kind) {
  // Queued even when called on the UI thread, so the notice always arrives later. The target is
  // copied when the call runs, so the target set most recently then receives it.
  QMetaObject::invokeMethod(
      context_.get(),
      [this, kind] {
        std::function<void(int)> target;
        {
          std::lock_guard<std::mutex> hold(lock_);
          target = refresh_;
        }
        if (target) target(kind);
      },
      Qt::QueuedConnection);
}

// Queued to the UI thread. Two rules apply to every push button: one marked kNeedsConnection is
// disabled, and one named id1 is disabled when its window carries kOkNeedsConnection.
void QtUi::ConnectionLost() {
  PostWork([] {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* ok = qobject_cast<QPushButton*>(w);
      if (ok == nullptr) continue;
      if (ok->property(kNeedsConnection).toBool()) ok->setEnabled(false);
      if (ok->objectName() != ControlName(1)) continue;
      if (ok->window()->property(kOkNeedsConnection).toBool()) ok->setEnabled(false);
    }
  });
}

void QtUi::PostWork(std::function<void()> work) {
  // Calls bound to context_ are dropped once it is destroyed together with the QtUi, so none runs
  // on a destroyed object.
  QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace pultara::gui
