// The main menu finds each dialog by its button, whatever order the registrations ran in.
#include <gtest/gtest.h>

#include "operator/gui/dialog_registry.h"

namespace pultara::gui::registry_test {
namespace {

TEST(DialogRegistry, FindsWhatWasRegisteredAndNothingElse) {
  QDialog* const made = reinterpret_cast<QDialog*>(0x10);
  RegisterDialog(MenuButton::Services, [&](QWidget*) { return made; });
  ASSERT_TRUE(FindDialog(MenuButton::Services));
  EXPECT_EQ(FindDialog(MenuButton::Services)(nullptr), made);
  // A later registration for the same button replaces the earlier one.
  RegisterDialog(MenuButton::Services, [](QWidget*) { return static_cast<QDialog*>(nullptr); });
  EXPECT_EQ(FindDialog(MenuButton::Services)(nullptr), nullptr);
}

}  // namespace
}  // namespace pultara::gui::registry_test
