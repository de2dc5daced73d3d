/*
 * Runs one shared help window and routes F1 and Help buttons to it. SetHelpTopic stores a template
 * number as a dynamic property on a dialog and installs a single event filter on the application.
 * On F1, that filter walks from the focused widget up to its window and looks for that property.
 * ShowHelp reuses the window while it belongs to the same top-level window, or rebuilds it under
 * the new owner. It then loads HelpPage's HTML, falling back to a fixed sentence when the page is
 * empty. A QPointer tracks the window, so it reads null once the window, closed with
 * WA_DeleteOnClose, has been deleted.
 */
#include "operator/gui/help.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "operator/gui/app_ui.h"

namespace pultara::gui {
namespace {

constexpr const char* kTopicProperty = "pultaraHelpTopic";

QPointer<QDialog>& Window() {
  static QPointer<QDialog> window;
  return window;
}

// F1 reaches whichever control has the focus: one filter on the application finds the
// dialog it belongs to.
class F1Filter : public QObject {
 public:
  // Only an unmodified F1 is taken; Shift+F1 and the like pass through. The event is consumed only
  // when a topic is found, and the walk stops at the first window, so topics from outside the
  // dialog are never used.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_F1 || key->modifiers() != Qt::NoModifier) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
      const QVariant topic = w->property(kTopicProperty);
      if (topic.isValid()) {
        ShowHelp(w, topic.toInt());
        return true;
      }
      if (w->isWindow()) break;
    }
    return false;
  }
};

void InstallF1Filter() {
  static F1Filter* filter = nullptr;
  // The static pointer keeps the filter to one instance. Without an application nothing is
  // installed yet, and a later SetHelpTopic call tries again.
  if (filter != nullptr || QCoreApplication::instance() == nullptr) return;
  filter = new F1Filter;
  filter->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(filter);
}

}  // namespace

void SetHelpTopic(QDialog* dialog, int templateId) {
  dialog->setProperty(kTopicProperty, templateId);
  InstallF1Filter();
}

QPushButton* NewHelpButton(QDialog* dialog, int templateId) {
  SetHelpTopic(dialog, templateId);
  auto* button = new QPushButton(Tr("&Hilfe", "&Help"), dialog);
  button->setObjectName(ControlName(57670));
  // Not auto-default, so Enter in the dialog keeps triggering its default button instead of Help.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, dialog, [dialog, templateId] { ShowHelp(dialog, templateId); });
  return button;
}

void ShowHelp(QWidget* from, int templateId) {
  QWidget* owner = from != nullptr ? from->window() : nullptr;
  QPointer<QDialog>& window = Window();
  // close() with WA_DeleteOnClose only schedules the deletion, so the QPointer is cleared by hand;
  // otherwise the branch below would reuse a window that is about to be deleted. Being a child of
  // the caller's window is what lets it take input beside a modal dialog.
  if (window && window->parentWidget() != owner) {
    window->close();
    window = nullptr;
  }
  if (!window) {
    window = new QDialog(owner, Qt::Window);
    window->setObjectName("helpWindow");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(Tr("Pultara - Hilfe", "Pultara - Help"));
    auto* browser = new QTextBrowser(window);
    browser->setObjectName("helpText");
    auto* close = new QPushButton(Tr("&Schließen", "&Close"), window);
    QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(browser);
    layout->addWidget(close, 0, Qt::AlignRight);
    window->resize(560, 520);
  }
  // The same lookup serves a new window and a reused one, through the object name given above.
  auto* browser = window->findChild<QTextBrowser*>("helpText");
  QString page = HelpPage(templateId);
  if (page.isEmpty()) page = Tr("<p>Zu diesem Fenster gibt es keine Hilfe.</p>", "<p>There is no help for this window.</p>");
  browser->setHtml(page);
  window->setProperty("topic", templateId);
  window->show();
  window->raise();
  window->activateWindow();
}

QWidget* HelpWindow() { return Window().data(); }

}  // namespace pultara::gui
