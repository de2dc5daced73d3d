// Small helpers the dialogs share: controls named by their id, a control shown or hidden by
// its id, and the session's connection state as the dialogs see it.
#pragma once
#include <QString>
#include <QWidget>

#include "operator/core/session.h"
#include "operator/gui/app_ui.h"

namespace pultara::gui {

// Gives the widget its control id as object name (tests and Control<T> find it by that).
template <typename W>
W* Named(W* w, int id) {
  w->setObjectName(ControlName(id));
  return w;
}

inline void Show(QWidget* dialog, int id, bool on) {
  if (QWidget* w = dialog->findChild<QWidget*>(ControlName(id))) w->setVisible(on);
}

// Without a session (tests) the dialogs count as online.
inline bool Offline() {
  pultara::CAblauf* session = pultara::TheAblauf.load();
  return session != nullptr && session->offline.load() != 0;
}

// The session shows string 1 and refuses while the connection is lost.
inline bool ConnectionOk() {
  pultara::CAblauf* session = pultara::TheAblauf.load();
  return session == nullptr || session->CheckConnection() != 0;
}

}  // namespace pultara::gui
