// The main menu opens its dialogs through this table: each dialog registers, under the
// button that opens it, a function that creates it. The main menu also hands out the model
// in force, of which every editing dialog makes its own copy.
#pragma once
#include <functional>

class QDialog;
class QWidget;
class CModVer;

namespace pultara::gui {

// The main menu's buttons that open a dialog.
enum class MenuButton {
  Control,
  OutputParameters,
  PortParameters,
  ParameterSets,
  Scheduler,
  DeviceParameters,
  Services,
};

// Creates the dialog (not yet shown) with the given parent.
using DialogOpener = std::function<QDialog*(QWidget* parent)>;

void RegisterDialog(MenuButton button, DialogOpener open);
// The registered opener, or an empty function when no dialog is registered for the button.
DialogOpener FindDialog(MenuButton button);

// For a registration at static initialisation: static DialogRegistration r(button, open);
struct DialogRegistration {
  DialogRegistration(MenuButton button, DialogOpener open) { RegisterDialog(button, std::move(open)); }
};

// The session's model in force (null before the first complete read).
CModVer* ModelInForce();
void SetModelInForce(CModVer* model);

}  // namespace pultara::gui
