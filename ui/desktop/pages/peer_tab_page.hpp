// The lower part of the connection page: the tab bar of the five peer tabs
// (click to switch, drag to reorder, right-click to show or hide tabs), the
// header tools (search, refresh, select, view and sort menus, web console,
// tags panel) or, in multi-selection mode, the selection bar; and under it
// the current tab's list.
// Lifecycle: lives with the connection page. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>

#include "ui/models/peer_tab_model.hpp"

class QTabBar;
class QStackedWidget;
class QLineEdit;
class QToolButton;
class QLabel;

namespace veltrano::ui {

class UiEngine;
class PopupMenu;
class PeersView;
class RefreshWidget;
struct HomeModels;

class PeerTabPage final : public QWidget {
  Q_OBJECT
 public:
  PeerTabPage(UiEngine& engine, HomeModels& models, QWidget* parent = nullptr);

  QTabBar* tabBar() const { return bar_; }
  PeersView* view(int tab) const { return views_[static_cast<size_t>(tab)]; }
  QWidget* pane(int tab) const { return panes_[static_cast<size_t>(tab)]; }
  QLineEdit* searchField() const { return search_; }
  QToolButton* searchButton() const { return searchButton_; }
  QToolButton* searchCloseButton() const { return searchClose_; }
  QToolButton* viewButton() const { return view_; }
  QToolButton* sortButton() const { return sort_; }
  RefreshWidget* abRefreshButton() const { return refreshAb_; }
  RefreshWidget* groupRefreshButton() const { return refreshGroup_; }
  QToolButton* webConsoleButton() const { return webConsole_; }
  QToolButton* toggleTagsButton() const { return toggleTags_; }
  bool hideAbTagsPanel() const { return hideAbTags_; }
  // The view and sort menus while open.
  PopupMenu* viewMenu() const { return viewMenu_; }
  PopupMenu* sortMenu() const { return sortMenu_; }
  QToolButton* selectButton() const { return select_; }
  QWidget* multiSelectionBar() const { return multiBar_; }
  PopupMenu* visibilityMenu() const { return visMenu_; }
  void handleTabSelection(int index);
  void openVisibilityMenu(QPointF at);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sync();
  void rebuildTabBar();
  void openViewMenu();
  void openSortMenu(QPoint at);
  void toggleTags();
  void runCurrentLoad();
  bool showWebConsole() const;
  // The constructor's steps.
  void readStoredLook();
  QWidget* buildHeader();
  QWidget* buildSearchBox(QWidget* parent);
  QWidget* buildMultiBar();
  QWidget* buildPanes();
  void connectHeader();
  void connectMultiBar();
  // The selection bar's actions.
  QStringList selectedIds() const;
  void addSelectedToFavorites();
  void deleteSelected();
  void addSelectedToAb();
  void editSelectedTags();

  UiEngine& engine_;
  HomeModels& models_;
  QTabBar* bar_;
  QStackedWidget* stack_;
  std::array<QWidget*, kPeerTabCount> panes_{};
  std::array<PeersView*, kPeerTabCount> views_{};
  QWidget *header_, *multiBar_;
  QWidget* searchBox_;
  QLineEdit* search_;
  QToolButton *searchButton_, *searchClose_, *webConsole_, *toggleTags_, *select_, *view_, *sort_, *selectAll_, *favs_, *delete_, *addToAb_, *editTags_;
  QLabel* count_;
  RefreshWidget *refreshAb_, *refreshGroup_;
  QPointer<PopupMenu> visMenu_, viewMenu_, sortMenu_;
  QPoint tapDown_;  // in window coordinates
  bool visibleFixed_ = false, syncing_ = false, hideAbTags_ = false;
  bool shownOnce_ = false;  // the views load their lists themselves when made
};

}  // namespace veltrano::ui
