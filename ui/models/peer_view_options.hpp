// The peer lists' stored look: the card style, the sort order, the last tab
// chosen and whether the address book's tag panel is hidden.
// Lifecycle: a handle on the engine's core; copy freely while the engine lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <functional>

namespace veltrano::ui {

class UiEngine;

class PeerViewOptions {
 public:
  explicit PeerViewOptions(UiEngine& engine) : engine_(&engine) {}

  // The stored texts as the core keeps them; the page checks them.
  QString cardLook();
  QString sortOrder();
  bool tagsPanelHidden();
  void storeCardLook(int look);
  void storeSortOrder(const QString& sort);
  void storeTabIndex(int tab);
  // "Y" hides the panel; `done` once stored.
  void storeTagsPanel(const QString& value, std::function<void()> done);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
