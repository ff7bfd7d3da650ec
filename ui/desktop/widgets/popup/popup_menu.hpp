// The desktop popup menus: a frameless Qt::Popup exactly as wide as its
// widest entry, opening from its anchor and fitted into its overlay by
// popupMenuPosition; sub-menus open beside their item (flipped to the left
// at the edge without room). QMenu cannot follow this placement. Entries:
// buttons (a disabled one still closes the menu, without its action),
// switches with a trailing checkbox, sub-menus, dividers and widget rows (the
// custom scale controls); a checked mark leads check and radio items. Labels
// are plain text. A sub-menu opens after a short hover or on a press, and
// closes on a longer rest elsewhere in its parent or a press there; Escape
// closes the whole menu. The row under the pointer, or the one Up and Down
// reach, is highlighted; Return, Enter or Space presses it, Right opens its
// sub-menu and Left closes one. A menu taller than its screen scrolls.
// Threading: GUI thread only.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

struct MenuEntry {
  // toggle: a switch row, its value shown by a checkbox at the row's end.
  enum class Kind { button, subMenu, divider, widget, toggle };
  Kind kind = Kind::button;
  QString text;
  std::function<void()> action;
  bool enabled = true;
  bool dismissOnClicked = true;
  int indent = 0;  // more room left of the label, for a row that belongs to the one above
  std::function<void()> dismissCallback;
  std::vector<MenuEntry> entries;  // a sub-menu's
  std::optional<bool> checked;  // a check or radio item's mark; a toggle's value while no getter reads it
  // A toggle's value, read once when the menu is built and again after each
  // change (the shown value is what the getter reports, not what was asked).
  std::function<void(std::function<void(bool)> done)> getter;
  // A toggle's change; `done` runs once it is stored.
  std::function<void(bool value, std::function<void()> done)> setter;
  std::function<QWidget*(QWidget* parent)> widget;  // a widget entry's content
  // The label's colour (a red "Delete"); invalid: the menu's.
  QColor color;
  // Shown at the row's end: a hint text (a shortcut) or an icon glyph. With
  // `trailingAction` it is a button of its own, whose press runs that action
  // and then the entry's press (the entry's action tells the two apart).
  QString trailing;
  // Drawn at the row's end instead of `trailing`, in the trailing colour: an
  // icon no font has to carry.
  std::function<QPixmap(int side, QColor color)> trailingPicture;
  QColor trailingColor;  // invalid: the hint colour
  double trailingScale = 1.0;
  std::function<void()> trailingAction;
};

inline constexpr int kMenuItemHeight = 20;
inline constexpr int kMenuVerticalInset = 8;
inline constexpr int kMaxTrailingWidth = 160;  // a longer trailing text ends in an ellipsis
inline constexpr int kSubMenuOpenDelayMs = 200;
inline constexpr int kSubMenuCloseDelayMs = 400;

struct MenuConfig {
  std::optional<int> boxWidth;  // every row this wide; unset: the widest row's width
  std::optional<QMargins> inset;  // around the rows; unset: kMenuVerticalInset above and below
  QColor border;  // the frame's; invalid: the palette's
  int radius = 0;  // the corners'; the window is cut to them, as no compositor may blend them
};

class PopupMenu : public QFrame {
  Q_OBJECT
 public:
  // `overlay`: the widget whose area the menu is fitted into.
  PopupMenu(std::vector<MenuEntry> entries, QWidget* overlay, PopupMenu* parentMenu = nullptr, MenuConfig config = {});
  ~PopupMenu() override;
  // The clock of the sub-menu delays (the instance's; its sub-menus share it).
  void setClock(UiClock& clock) { clock_ = &clock; }
  // Shows the menu with its top-left at the anchor point of the overlay.
  void popupAt(QPointF anchor);
  // The menu's top-left in overlay coordinates.
  QPoint overlayPos() const;
  QPushButton* item(int index) const { return items_.at(static_cast<size_t>(index)); }
  int itemCount() const { return static_cast<int>(items_.size()); }  // dividers count, as null items
  // Opens the sub-menu of an entry at once (as a press on it does).
  void openSubMenu(int index);
  // The open sub-menu, or null.
  PopupMenu* subMenu() const;
  QCheckBox* toggleBox(int index) const;  // a toggle's checkbox
  QScrollArea* scrollArea() const { return scroll_; }
  // Closes this menu and the ones it came from.
  void dismissAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Toggle;
  void press(int index);
  void addTrailing(QPushButton* b, const MenuEntry& e, int index);
  void addToggle(QPushButton* b, const MenuEntry& e, int index);
  void changeToggle(int index, bool value);
  bool tryPop(const MenuEntry& e);
  void hoverTrigger(int index, bool entering);
  // The highlighted row: -1 for none; `byKey` when the keys put it there.
  bool navigable(int index) const;
  void setCurrent(int index, bool byKey);
  void stepCurrent(int by);  // the next navigable row down (1) or up (-1), round the ends
  void paintCurrent();
  void closeSubMenu();
  void cancelHoverTimer();
  // The pointer over `global` while this menu's sub-menu shows.
  void subHover(QPoint global);
  // A press at `global` that the open sub-menu did not take; false when it
  // lies outside this menu and those it came from.
  bool subPress(QPoint global);
  QRect globalListRect() const;
  QRect globalItemRect(int index) const;
  // The part of the overlay on its screen, in overlay coordinates.
  QRectF visibleOverlay(QPointF anchor) const;
  void fitHeight(QRectF visible);
  std::vector<MenuEntry> entries_;
  std::vector<QPushButton*> items_;
  std::vector<std::shared_ptr<Toggle>> toggles_;  // null for the other entries
  QPointer<QWidget> overlay_;
  PopupMenu* parent_;
  MenuConfig config_;
  UiClock* clock_;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QPointer<PopupMenu> sub_;
  int subIndex_ = -1;
  int current_ = -1;
  bool currentByKey_ = false;
  UiClock::TimerId hoverTimer_ = 0;
};

}  // namespace veltrano::ui
