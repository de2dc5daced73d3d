/*
 * Keeps the table from menu buttons to dialog openers behind a mutex, and the model in force in an
 * atomic pointer. RegisterDialog may run from static initialisers in other files, so the mutex and
 * the map are built on their first call. FindDialog hands back a copy of the opener, made while
 * the lock is held.
 */
#include "operator/gui/dialog_registry.h"

#include <atomic>
#include <map>
#include <mutex>

namespace pultara::gui {
namespace {

// Function-local statics: registrations run during static initialisation, in any order.
std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}
std::map<MenuButton, DialogOpener>& Table() {
  static std::map<MenuButton, DialogOpener> table;
  return table;
}
std::atomic<CModVer*> g_model{nullptr};

}  // namespace

void RegisterDialog(MenuButton button, DialogOpener open) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Table()[button] = std::move(open);
}

DialogOpener FindDialog(MenuButton button) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Table().find(button);
  return it == Table().end() ? DialogOpener() : it->second;
}

CModVer* ModelInForce() { return g_model.load(); }
void SetModelInForce(CModVer* model) { g_model.store(model); }

}  // namespace pultara::gui
