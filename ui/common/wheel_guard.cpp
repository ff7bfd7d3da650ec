#include "ui/common/wheel_guard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace veltrano::ui {
namespace {

bool holdsFocus(const QWidget* w) {
  const QWidget* f = QApplication::focusWidget();
  return f != nullptr && (f == w || w->isAncestorOf(f));
}

class WheelGuard final : public QObject {
 public:
  explicit WheelGuard(QObject* parent) : QObject(parent) {}

  static void takeFocusByClickOnly(QWidget* w) {
    if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Every event of the process passes here: the cheap tests first.
    if ((event->type() != QEvent::Polish && event->type() != QEvent::Wheel) || !watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Polish) {
      // Before the first show: a wheel never hands such a control the focus.
      if (isWheelGuarded(w)) takeFocusByClickOnly(w);
      return false;
    }
    if (event->type() != QEvent::Wheel || !isWheelGuarded(w) || holdsFocus(w)) return false;
    // Ignored, the toolkit hands the wheel on to the parent (the page's
    // scroll area); eaten here, the control never sees it.
    event->ignore();
    return true;
  }
};

QPointer<WheelGuard>& installed() {
  static QPointer<WheelGuard> guard;
  return guard;
}

}  // namespace

bool isWheelGuarded(const QWidget* w) {
  if (w == nullptr || qobject_cast<const QScrollBar*>(w) != nullptr) return false;
  return qobject_cast<const QComboBox*>(w) != nullptr || qobject_cast<const QAbstractSpinBox*>(w) != nullptr ||
         qobject_cast<const QAbstractSlider*>(w) != nullptr;
}

void guardWheelOnValueControls() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr || installed()) return;
  installed() = new WheelGuard(app);
  app->installEventFilter(installed());
  // Controls made before the filter came have been polished already.
  for (QWidget* w : QApplication::allWidgets())
    if (isWheelGuarded(w)) WheelGuard::takeFocusByClickOnly(w);
}

}  // namespace veltrano::ui
