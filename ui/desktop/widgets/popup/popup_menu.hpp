// The desktop popup menus: a frameless Qt::Popup exactly as wide as its
// widest entry, opening from its anchor and fitted into its overlay by
// popupMenuPosition; sub-menus open beside their item (flipped to the left
// at the right edge). QMenu cannot follow this placement. Entries: buttons
// (a disabled one still closes the menu, without its action), sub-menus,
// dividers and widget rows (the custom scale controls); a checked mark leads
// check and radio items. Labels are plain text.
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <optional>
#include <vector>

namespace veltrano::ui {

struct MenuEntry {
  enum class Kind { button, subMenu, divider, widget };
  Kind kind = Kind::button;
  QString text;
  std::function<void()> action;
  bool enabled = true;
  bool dismissOnClicked = true;
  std::function<void()> dismissCallback;
  std::vector<MenuEntry> entries;  // a sub-menu's
  std::optional<bool> checked;  // a check or radio item's mark
  std::function<QWidget*(QWidget* parent)> widget;  // a widget entry's content
  // The label's colour (a red "Delete"); invalid: the menu's.
  QColor color;
  // Shown at the row's end: a hint text (a shortcut) or an icon glyph. With
  // `trailingAction` it is a button of its own, whose press runs that action
  // and then the entry's press (the entry's action tells the two apart).
  QString trailing;
  QColor trailingColor;  // invalid: the hint colour
  double trailingScale = 1.0;
  std::function<void()> trailingAction;
};

inline constexpr int kMenuItemHeight = 20;
inline constexpr int kMenuVerticalInset = 8;
inline constexpr int kMaxTrailingWidth = 160;  // a longer trailing text ends in an ellipsis

class PopupMenu : public QFrame {
  Q_OBJECT
 public:
  // `overlay`: the widget whose area the menu is fitted into.
  PopupMenu(std::vector<MenuEntry> entries, QWidget* overlay, PopupMenu* parentMenu = nullptr);
  ~PopupMenu() override;
  // Shows the menu with its top-left at the anchor point of the overlay.
  void popupAt(QPointF anchor);
  // The menu's top-left in overlay coordinates.
  QPoint overlayPos() const;
  QPushButton* item(int index) const { return items_.at(static_cast<size_t>(index)); }
  int itemCount() const { return static_cast<int>(items_.size()); }  // dividers count, as null items
  void openSubMenu(int index);
  PopupMenu* subMenu() const { return sub_; }
  // Closes this menu and the ones it came from.
  void dismissAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void press(int index);
  void addTrailing(QPushButton* b, const MenuEntry& e, int index);
  std::vector<MenuEntry> entries_;
  std::vector<QPushButton*> items_;
  QPointer<QWidget> overlay_;
  PopupMenu* parent_;
  QPointer<PopupMenu> sub_;
};

}  // namespace veltrano::ui
