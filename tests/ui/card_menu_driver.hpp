// A peer card's "more" menu driven as a user does: open it, read its entries,
// click one.
#pragma once

#include <QPushButton>
#include <QStringList>

#include "tests/ui/gui_wait.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui::testing {

// The entries' texts once the menu shows; empty when it never does.
inline QStringList openCardMenu(PeerCard& c) {
  c.moreButton()->click();
  QStringList out;
  if (guiUntil([&] { return c.menu() != nullptr; }))
    for (auto* b : c.menu()->findChildren<QPushButton*>()) out << b->text();
  return out;
}

// Opens the menu and clicks the entry reading `text`, or `text` after its
// glyph; false when there is none.
inline bool clickCardEntry(PeerCard& c, const QString& text) {
  openCardMenu(c);
  if (!c.menu()) return false;
  for (auto* b : c.menu()->findChildren<QPushButton*>())
    if (b->text().trimmed() == text || b->text().endsWith(" " + text)) {
      b->click();
      return true;
    }
  return false;
}

}  // namespace veltrano::ui::testing
