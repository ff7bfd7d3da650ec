// The remote toolbar's buttons and menu items: the square icon buttons (a
// rounded box in the button's colour, its hover colour under the pointer),
// the menu items that re-send the pointer position to the peer when a menu
// closes through them, the theme values they share, and the edge-thickness
// slider. Menus are the popup menus of the desktop widgets.
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QSlider>
#include <QString>
#include <QToolButton>
#include <functional>
#include <vector>

#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui {

class UiEngine;

struct ToolbarTheme {
  static QColor inactive() { return QColor(0x42, 0x42, 0x42); }
  static QColor inactiveHover() { return QColor(0x30, 0x30, 0x30); }
  static QColor active() { return QColor(0x2C, 0x8C, 0xFF); }
  static QColor activeHover() { return QColor(0x00, 0x71, 0xFF); }
  static QColor redAccent() { return QColor(0xFF, 0x52, 0x52); }
  static QColor red() { return QColor(0xF4, 0x43, 0x36); }
  static QColor borderColor();
  static constexpr int kMenuPaddingH = 6, kMenuPaddingV = 14, kMenuRadius = 7;
  // The toolbar's menus and their sub-menus: its inner spacing and border.
  static MenuConfig menuConfig();
};

// An icon button of the toolbar: `glyph` stands in for the SVG asset (whose
// path the button keeps as its "asset" property) and is drawn in white; a
// `picture` is drawn centred instead.
struct IconButtonSpec {
  QString asset, glyph, tooltip;
  QImage picture;
  QColor color = ToolbarTheme::active(), hoverColor = ToolbarTheme::activeHover();
  std::function<void()> onPressed;
  int hMargin = 2, vMargin = 6, width = 32;
};

class IconMenuButton : public QToolButton {
  Q_OBJECT
 public:
  IconMenuButton(UiEngine& engine, IconButtonSpec spec, QWidget* parent = nullptr);
  // The colour drawn now: the hover colour while the pointer is over it.
  QColor shownColor() const { return hover_ ? spec_.hoverColor : spec_.color; }
  QSize sizeHint() const override;
  // Draws `picture` instead of the glyph; the box takes its width.
  void setPicture(const QImage& picture);
  // Turned by clockwise quarter turns, box and all: an odd number swaps its
  // width and height.
  void setQuarterTurns(int turns);
  int quarterTurns() const { return turns_; }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  QSize unturnedSize() const;
  IconButtonSpec spec_;
  bool hover_ = false;
  int turns_ = 0;
};

// An icon button that opens a popup menu of the entries `entries` builds
// each time it opens; always in the active colours.
class IconSubmenuButton : public IconMenuButton {
  Q_OBJECT
 public:
  using Entries = std::function<std::vector<MenuEntry>()>;
  IconSubmenuButton(UiEngine& engine, QString asset, QString glyph, QString tooltip, Entries entries,
                    QWidget* overlay, QWidget* parent = nullptr);
  PopupMenu* menu() const { return menu_; }
  void openMenu();
  // Told the pointer's global position while it moves over the open menu.
  void setPointerTracker(std::function<void(QPoint global)> track) { track_ = std::move(track); }
  // Reads what the entries need from the core before a click opens the menu;
  // `ready` opens it (the answers come later).
  void setPrefetch(std::function<void(std::function<void()> ready)> prefetch) { prefetch_ = std::move(prefetch); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(QPoint)> track_;
  std::function<void(std::function<void()>)> prefetch_;
  Entries entries_;
  QPointer<QWidget> overlay_;
  QPointer<PopupMenu> menu_;
};

// The menu items; `dismiss` re-sends the pointer position to the peer
// (InputModel.refreshMousePos). No action: a disabled item.
MenuEntry menuButton(const QString& text, std::function<void()> action, std::function<void()> dismiss);
MenuEntry ckbMenuButton(const QString& text, std::optional<bool> value, std::function<void(bool)> onChanged,
                        std::function<void()> dismiss);
// Only an item that closes the menu re-sends the pointer position.
MenuEntry rdoMenuButton(const QString& text, bool selected, std::function<void()> onChosen, bool closesMenu,
                        std::function<void()> dismiss);

inline constexpr int kEdgeThicknessMin = 20, kEdgeThicknessMax = 150;

// The edge-thickness slider: 20 to 150 in steps of 1; its thumb is a 52 x 24
// box with the value and "px".
class EdgeThicknessControl : public QSlider {
  Q_OBJECT
 public:
  EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent = nullptr);
  QString thumbText() const;
  QRect thumbRect() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace veltrano::ui
