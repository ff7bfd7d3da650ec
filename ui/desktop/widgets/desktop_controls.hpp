// Small buttons and handles of the desktop screens: FixedWidthButton (the
// home window's install notice), MenuButton (file manager tools),
// DraggableDivider (file manager column headers) and AnimatedRotationWidget
// (the password refresh button, one turn per click).
// Threading: GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

class FixedWidthButton : public QAbstractButton {
  Q_OBJECT
 public:
  FixedWidthButton(UiEngine& engine, const QString& label, std::function<void()> onClick, QWidget* parent = nullptr);
  QColor borderColor() const;
  QColor fillColor() const;
  // The label's size in pixels: 20, smaller in steps of 1 down to 12 until it fits.
  int labelPixelSize() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  bool hovered_ = false;
};

class MenuButton : public QAbstractButton {
  Q_OBJECT
 public:
  MenuButton(QColor color, QColor hoverColor, QWidget* child, const QString& tooltip, int spacing,
             std::function<void()> onClick, QWidget* parent = nullptr);
  QColor boxColor() const { return hovered_ ? hover_ : color_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QColor color_, hover_;
  int spacing_;
  bool hovered_ = false;
};

class DraggableDivider : public QWidget {
  Q_OBJECT
 public:
  DraggableDivider(std::function<void(double dx)> onMove, int thickness = 1, QColor color = QColor(0xB1, 0xAF, 0xAF, 0xC8),
                   int spacing = 0, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  std::function<void(double)> onMove_;
  int thickness_;
  QColor color_;
  std::optional<double> lastX_;
};

class AnimatedRotationWidget : public QAbstractButton {
  Q_OBJECT
 public:
  AnimatedRotationWidget(const QIcon& icon, std::function<void()> onClick, std::function<void(bool)> onHover,
                         QWidget* parent = nullptr);
  int turns() const { return turns_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  int turns_ = 0;
  double angle_ = 0;
  std::function<void(bool)> onHover_;
  QVariantAnimation spin_;
};

}  // namespace veltrano::ui
