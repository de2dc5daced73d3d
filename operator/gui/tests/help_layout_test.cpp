// Every dialog of the program in German and in English, on the offscreen platform: its help
// page comes up from the Help button and from F1 at any control; nothing is clipped (each
// text control's size hint fits its geometry, list columns fit their headings and the
// list); a screenshot of each is kept for looking at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "operator/gui/app_dialogs.h"
#include "operator/gui/app_main_menu.h"
#include "operator/gui/ctl_control.h"
#include "operator/gui/ctl_parameter_sets.h"
#include "operator/gui/ctl_services.h"
#include "operator/gui/dev_antenna.h"
#include "operator/gui/dev_dialogs.h"
#include "operator/gui/help.h"
#include "operator/gui/out_instant.h"
#include "operator/gui/out_output.h"
#include "operator/gui/out_output_antennas.h"
#include "operator/gui/out_ports.h"
#include "operator/gui/sched_dialogs.h"
#include "operator/gui/sched_rules.h"
#include "operator/gui/tests/ctl_fakes.h"

namespace pultara::gui::help_layout_test {
namespace {

// One dialog under test: its name goes into traces and screenshot file names, its topic is the
// page the help window must show, helpButton says whether a Help button must exist, and make
// builds the dialog on the fixture's model and hands ownership to the caller.
struct Case {
  const char* name;
  int topic;
  bool helpButton;  // the dialog has a Help button (else F1 only)
  std::function<QDialog*(CModVer& model)> make;
};

// Eight per-quantity masks handed to the instantaneous dialog in its case below; only the first
// four are nonzero.
const uint32_t kMasks[8] = {0, 1, 3, 7, 0, 0, 0, 0};

// Built anew on each call, and the factories run only when a test calls make, so texts fetched
// inside them (StringText, Tx) follow the language set just before.
std::vector<Case> Cases() {
  return {
      {"main_menu", kHelpMainMenu, true, [](CModVer&) { return new CHauptmenue("."); }},
      {"connection", kHelpConnection, true, [](CModVer&) { return new CAnmeldung; }},
      {"progress", kHelpProgress, false,
       [](CModVer&) {
         // With a status set, the clipping check and the screenshot see a filled status line
         // rather than an empty one.
         auto* p = new CFortschrittsanzeige;
         p->SetStatus(StringText(12));
         return p;
       }},
      {"about", kHelpAbout, false, [](CModVer&) { return new CUeberDialog; }},
      {"control", kHelpControl, true, [](CModVer&) { return new CSteuerBefehle; }},
      {"parameter_sets", kHelpParameterSets, true, [](CModVer&) { return new CParameterVerwaltung(nullptr, false); }},
      {"parameter_sets_network", 157, true, [](CModVer&) { return new CParameterVerwaltung(nullptr, true); }},
      {"services", kHelpServices, true, [](CModVer&) { return new CInformationen; }},
      {"output", kHelpOutput, true, [](CModVer&) { return new CAusgabenAllgemein; }},
      {"output_antennas", kHelpOutputAntennas, false,
       [](CModVer&) { return new CAusgabenJeAntenne6(Tx("Leistung", "Power"), 6, 5); }},
      {"instantaneous", kHelpInstant, true, [](CModVer&) { return new CMomentan(true, kMasks, 15, 7, 4); }},
      {"ports", kHelpPorts, true, [](CModVer&) { return new CParameterSchnittstellen; }},
      {"general", kHelpGeneral, true, [](CModVer&) { return new CParameterAllgemein; }},
      {"antennas", kHelpAntennas, true, [](CModVer& m) { return new CParameterJeAntenne(m, false); }},
      {"speakers", kHelpSpeakers, true, [](CModVer& m) { return new CParameterLautsprecher(m); }},
      {"frequencies", kHelpFrequencies, false, [](CModVer& m) { return new CParameterFrequenzen(m); }},
      {"rules", kHelpRules, true, [](CModVer&) { return new CAusnahmeVerwaltung; }},
      {"rule_edit", kHelpRuleEdit, true, [](CModVer&) { return new CAusnahmeBearbeitung(nullptr, NewRule, nullptr); }},
  };
}

// Gives the dialogs something to list: the default station, the catalog's parameter sets and one
// exception rule whose long name also tests the list columns for clipping.
struct AllDialogs : DialogTestBase {
  void SetUp() override {
    DialogTestBase::SetUp();
    LoadStation(model, "default");
    Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
    // Must be set before the exception lines are fed, so that they are parsed into this fixture's
    // rules.
    model.schedule = &rules;
    FeedLine(model, "- normalmode - default parameter set: Noon [2]", QueryExceptions);
    FeedLine(model,
             "[  0]: winter_exception_long_name     Noon                            [  2] 0000-00-00  Mo,Tu,We,Th,Fr,Sa,Su  06:30:00      604800",
             QueryExceptions);
  }
  void TearDown() override {
    // The model outlives this member, since it sits in the base part, so it must not keep pointing
    // at rules once they are destroyed.
    model.schedule = nullptr;
    // Leaves no visible help window behind, because HelpText reads only a visible one.
    if (QWidget* help = HelpWindow()) help->close();
    // The tests switch language in their loops; English is restored so later tests start in the
    // same language.
    SetStringLanguage(kLanguageEnglish);
    DialogTestBase::TearDown();
  }
  CAusnahmeListe rules;
};

// Short tag used in traces and screenshot file names.
const char* LanguageName(int language) { return language == kLanguageGerman ? "de" : "en"; }

// Empty when no help window exists or it is hidden, so an expected page only matches if the help
// really came up; the window must hold a text browser named "helpText", which is dereferenced
// without a check.
QString HelpText() {
  QWidget* help = HelpWindow();
  if (help == nullptr || !help->isVisible()) return QString();
  return help->findChild<QTextBrowser*>("helpText")->toPlainText();
}

TEST_F(AllDialogs, HelpButtonAndF1ShowTheDialogsPage) {
  for (int language : {kLanguageGerman, kLanguageEnglish}) {
    SetStringLanguage(language);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + " " + LanguageName(language));
      std::unique_ptr<QDialog> d(c.make(model));
      d->show();
      // The page's HTML is reduced to plain text, the same form toPlainText gives from the help
      // window, so the two compare directly.
      const QString page = QTextDocumentFragment::fromHtml(HelpPage(c.topic)).toPlainText();
      // A page of 40 characters or fewer is rejected, so an empty or stub page cannot pass the
      // equality checks below.
      ASSERT_GT(page.size(), 40);
      // The Help button is found by the object name ControlName gives for its id, and its presence
      // must match the case's helpButton flag.
      auto* button = d->findChild<QPushButton*>(ControlName(57670));
      EXPECT_EQ(button != nullptr, c.helpButton);
      if (button != nullptr) {
        // The ampersand marks the keyboard mnemonic, so the text is checked with it in each
        // language.
        EXPECT_EQ(button->text(), language == kLanguageGerman ? "&Hilfe" : "&Help");
        button->click();
        EXPECT_EQ(HelpText(), page);
        // Closed, with pending events run, so the F1 check below starts with no help window
        // showing.
        HelpWindow()->close();
        QCoreApplication::processEvents();
      }
      // F1 wherever the focus is: here the last control of the dialog.
      QList<QWidget*> controls = d->findChildren<QWidget*>();
      ASSERT_FALSE(controls.isEmpty());
      QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
      // Sent straight to the dialog's last child rather than through focus; Qt passes an ignored
      // key press up to the parent, so the dialog's F1 handling must work from any control.
      QCoreApplication::sendEvent(controls.back(), &f1);
      EXPECT_EQ(HelpText(), page);
      // The help window must be a child of the dialog that asked for it.
      EXPECT_EQ(HelpWindow()->parentWidget(), d.get()) << "the help window belongs to the dialog";
      HelpWindow()->close();
      QCoreApplication::processEvents();
    }
  }
}

TEST(HelpPages, BothLanguagesForEveryTopicAndTheyDiffer) {
  TestApp();
  int count = 0;
  const int* topics = HelpTopics(&count);
  // HelpTopics fills in the count; at least 17 topics are expected.
  ASSERT_GE(count, 17);
  for (int i = 0; i < count; ++i) {
    // HelpPage follows the current language, so the language is set before each of the two
    // lookups.
    SetStringLanguage(kLanguageGerman);
    const QString german = HelpPage(topics[i]);
    SetStringLanguage(kLanguageEnglish);
    const QString english = HelpPage(topics[i]);
    EXPECT_FALSE(german.isEmpty()) << topics[i];
    EXPECT_FALSE(english.isEmpty()) << topics[i];
    EXPECT_NE(german, english) << topics[i];
  }
  // An id that is not a topic must give an empty page rather than some other page.
  EXPECT_TRUE(HelpPage(4711).isEmpty());
}

// A control whose text needs more room than it got is clipped.
std::string Clipped(QWidget* dialog) {
  // One line per offending control, with its sizes; an empty string means everything fits, and
  // that is what the test expects.
  std::string out;
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    // Controls on a hidden tab page are not visible to the dialog and are skipped, and so are
    // separate windows such as popups.
    if (!w->isVisibleTo(dialog) || w->isWindow()) continue;
    // Unnamed controls are reported by their class name.
    const QString name = w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
    auto complain = [&](const QString& what) { out += name.toStdString() + ": " + what.toStdString() + "\n"; };
    if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w)) {
      const QSize hint = w->sizeHint();
      auto* label = qobject_cast<QLabel*>(w);
      const bool wraps = label != nullptr && label->wordWrap();
      // A word-wrapping label can reflow into its width, so only non-wrapping ones must get their
      // full hint, in width and in height alike.
      if ((!wraps && hint.width() > w->width()) || (!wraps && hint.height() > w->height())) {
        complain(QString("hint %1x%2 in %3x%4").arg(hint.width()).arg(hint.height()).arg(w->width()).arg(w->height()));
      }
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Room for its text, or for four digits where it is empty.
      const QString text = edit->text().isEmpty() ? QString("8888") : edit->text();
      // Eight pixels of room for the frame: text 40 pixels wide needs 48, so an edit 45 pixels
      // wide is reported.
      const int need = edit->fontMetrics().horizontalAdvance(text) + 8;
      if (need > edit->width()) complain(QString("text needs %1 in %2").arg(need).arg(edit->width()));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      // The title plus 16 pixels must fit the group's width.
      const int need = group->fontMetrics().horizontalAdvance(group->title()) + 16;
      if (need > group->width()) complain(QString("title needs %1 in %2").arg(need).arg(group->width()));
    } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
      QHeaderView* header = tree->header();
      for (int i = 0; i < header->count(); ++i) {
        if (header->isSectionHidden(i)) continue;
        // Each visible column must fit its heading plus 12 pixels.
        const int need = header->fontMetrics().horizontalAdvance(tree->headerItem()->text(i)) + 12;
        if (need > header->sectionSize(i)) complain(QString("column %1 needs %2 in %3").arg(i).arg(need).arg(header->sectionSize(i)));
      }
      // A sideways scroll range means that the columns together are wider than the list.
      if (tree->horizontalScrollBar()->maximum() > 0) complain("needs sideways scrolling");
    }
  }
  return out;
}

TEST_F(AllDialogs, NothingIsClippedInEitherLanguage) {
  // Screenshots go to a fixed folder in the temporary directory; create_directories does nothing
  // if it already exists.
  const std::filesystem::path shots = std::filesystem::temp_directory_path() / "pultara_screenshots";
  std::filesystem::create_directories(shots);
  for (int language : {kLanguageGerman, kLanguageEnglish}) {
    SetStringLanguage(language);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + " " + LanguageName(language));
      std::unique_ptr<QDialog> d(c.make(model));
      d->show();
      QCoreApplication::processEvents();
      // Every tab of the dialog: each must fit as it is shown.
      QList<QTabBar*> tabs = d->findChildren<QTabBar*>();
      // Only the first tab bar is stepped through; a dialog without tabs gets a single pass.
      const int pages = tabs.isEmpty() ? 1 : tabs.front()->count();
      for (int t = 0; t < pages; ++t) {
        if (!tabs.isEmpty()) tabs.front()->setCurrentIndex(t);
        // Lets the newly selected page be laid out before it is measured.
        QCoreApplication::processEvents();
        EXPECT_EQ(Clipped(d.get()), "") << "tab " << t;
        // For example "output_de_1.png" for the second tab of the output dialog in German, and
        // "about_en.png" for a dialog without tabs.
        const std::string file = std::string(c.name) + "_" + LanguageName(language) +
                                 (pages > 1 ? "_" + std::to_string(t) : "") + ".png";
        // grab renders the dialog as shown, and the file must save.
        EXPECT_TRUE(d->grab().save(QString::fromStdString((shots / file).string())));
      }
    }
  }
}

// Changing tabs keeps the antenna dialog's size.
TEST_F(AllDialogs, AntennaDialogKeepsItsHeightAcrossTabs) {
  for (int language : {kLanguageGerman, kLanguageEnglish}) {
    SetStringLanguage(language);
    CParameterJeAntenne d(model, false);
    d.show();
    QCoreApplication::processEvents();
    auto* tabs = d.findChild<QTabBar*>();
    ASSERT_NE(tabs, nullptr);
    // The size after the first show, on tab 0, is the reference, so the loop starts at tab 1.
    const QSize first = d.size();
    for (int t = 1; t < tabs->count(); ++t) {
      tabs->setCurrentIndex(t);
      QCoreApplication::processEvents();
      EXPECT_EQ(d.size(), first) << "tab " << t;
    }
  }
}

}  // namespace
}  // namespace pultara::gui::help_layout_test
