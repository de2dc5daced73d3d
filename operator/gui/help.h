// The program's help: one page per dialog in German and English (what the dialog is for,
// what each field means and its limits), shown in a help window from a dialog's Help
// button (57670) and by F1 anywhere in the dialog. A page is named by the dialog's
// template number.
#pragma once
#include <QString>

class QDialog;
class QPushButton;
class QWidget;

namespace pultara::gui {

// Template numbers that have a page.
constexpr int kHelpMainMenu = 127;
constexpr int kHelpParameterSets = 129;  // also the network form, 157
constexpr int kHelpPorts = 130;
constexpr int kHelpOutput = 131;
constexpr int kHelpOutputAntennas = 132;
constexpr int kHelpGeneral = 133;
constexpr int kHelpAntennas = 134;
constexpr int kHelpConnection = 135;
constexpr int kHelpControl = 138;
constexpr int kHelpProgress = 143;
constexpr int kHelpServices = 146;
constexpr int kHelpAbout = 148;
constexpr int kHelpSpeakers = 149;
constexpr int kHelpInstant = 152;
constexpr int kHelpFrequencies = 158;
constexpr int kHelpRuleEdit = 177;
constexpr int kHelpRules = 178;

// The page of a template in the interface language (HTML); empty when it has none.
QString HelpPage(int templateId);
// Every template number with a page.
const int* HelpTopics(int* count);

// F1 in the dialog (or any of its controls) shows the dialog's page.
void SetHelpTopic(QDialog* dialog, int templateId);
// The Help button (id57670, "&Hilfe" / "&Help") of the dialog, which also sets its topic;
// the caller places it.
QPushButton* NewHelpButton(QDialog* dialog, int templateId);

// Shows the page in the help window, which belongs to the window of `from` (so that it
// takes input beside a modal dialog).
void ShowHelp(QWidget* from, int templateId);
// The help window while it is open, else null (tests).
QWidget* HelpWindow();

}  // namespace pultara::gui
