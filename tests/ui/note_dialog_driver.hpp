// The end-of-session note dialog as a test meets it on screen: found through
// its note field wherever the session's page shows it, pressed by a button's
// object name.
#pragma once

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "ui/common/audit_dialogs.hpp"

namespace veltrano::ui::testing {

// The end-of-session note dialog on screen, pressed by its button name.
inline bool pressNoteDialog(const char* button) {
  for (QWidget* w : QApplication::allWidgets()) {
    auto* note = qobject_cast<NoteEdit*>(w);
    if (note == nullptr || !note->isVisible()) continue;
    for (QWidget* up = note->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (auto* b = up->findChild<QPushButton*>(button)) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
  }
  return false;
}

}  // namespace veltrano::ui::testing
