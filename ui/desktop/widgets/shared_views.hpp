// Small views several screens share: the unread-count badge (alone or on an
// icon's top-right corner), the platform icon, the error banner, the account
// network-error view, the powered-by line, the application icon, the
// connection page title, a radio row, a bar that reports drags, and the
// colour helpers for icons and disabled texts.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QPointF>
#include <functional>
#include <optional>

#include "ui/common/file_pictures.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {

class UiEngine;
class UserModel;

// A red circle with the count in white; hidden, taking no space, below 1 (no
// count counts as 0). It follows the count.
QLabel* unreadMessageCountBuilder(Reactive<int>* count, int size = 16, int fontSize = 10, QWidget* parent = nullptr);
// The icon with a badge of size 12 (font 8) pinned to its top-right corner.
QWidget* unreadTopRightBuilder(Reactive<int>* count, QWidget* icon, QWidget* parent = nullptr);
// The platform's white picture at size × size (its "asset" property names it
// "assets/<mac|linux|android|win>.svg"); an empty platform an empty box.
QString platformImageAsset(const QString& platform);
QLabel* getPlatformImage(const QString& platform, int size = 50, QWidget* parent = nullptr);

// A sign of the address book drawn at the height of the label's text, named `name`.
QLabel* signLabel(SignPicture kind, QColor color, const QString& name, QWidget* parent = nullptr);
// The information sign before a wrapped plain text in `color`; the text's label is named `name`.
QWidget* infoLine(const QString& text, QColor color, const QString& name, QWidget* parent = nullptr);

// The account error view: "network_error_tip" unless the server itself
// answered with an error, "Retry" (refreshes the user) and the last error as
// plain, selectable red text. It follows the user model.
QWidget* netWorkErrorWidget(UiEngine& engine, UserModel& user, QWidget* parent = nullptr);
// The powered-by line of custom clients; none (nullptr) when the built-in
// option "hide-powered-by-me" is "Y". A click opens url.
QLabel* loadPowered(UiEngine& engine, const QString& url, QWidget* parent = nullptr);
// "assets/icon.png" at size × size, else "assets/icon.svg" (the property
// "asset" names the one shown).
QLabel* loadIcon(int size, QWidget* parent = nullptr);
// The title row of the connection box: "Control Remote Desktop" on one line,
// its font shrunk to fit down to 12 px, and a help icon with "id_input_tip".
QWidget* getConnectionPageTitle(UiEngine& engine, QWidget* parent = nullptr);

// A bar that reports the pointer's drag steps to onPanUpdate (the delta since
// the last step); it prefers the full width and 56 px of height.
class CustomAppBar : public QWidget {
  Q_OBJECT
 public:
  CustomAppBar(std::function<void(QPointF delta)> onPanUpdate, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void(QPointF)> onPanUpdate_;
  std::optional<QPointF> last_;
};

// The icon's shape painted in the colour (source-in); without a colour the
// icon as it is.
QPixmap svgColor(const QPixmap& icon, std::optional<QColor> color);
// None while enabled; else the palette's text colour at 60 % opacity.
std::optional<QColor> disabledTextColor(const QPalette& palette, bool enabled);

}  // namespace veltrano::ui
