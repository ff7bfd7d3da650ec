// DesktopTab: the window's events (focus, minimise, zoom, moves) and its
// close sequence (the main window hides, a session window clears its tabs
// and hides, both after leaving full screen).
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QPointer>

#include "ui/common/window_controls.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"

Q_DECLARE_LOGGING_CATEGORY(lcTabbar)

namespace veltrano::ui {
namespace {

constexpr int kFullScreenTickMs = 30;
constexpr int kFullScreenMaxTicks = 30;
constexpr int kCloseAfterFullScreenMs = 700;

}  // namespace

void DesktopTab::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) handleWindowEvent(isActiveWindow() ? "focus" : "blur");
}

void DesktopTab::closeEvent(QCloseEvent* event) {
  event->ignore();  // windows hide; the close sequence decides
  closeWindow();
}

void DesktopTab::handleWindowEvent(const QString& name) {
  StateGlobal* s = &engine_.stateGlobal();
  if (name == "close") {
    closeWindow();
    return;
  }
  if (name == "focus") {
    s->setFocused(true);
  } else if (name == "blur") {
    s->setFocused(false);
  } else if (name == "minimize") {
    s->isMinimized = true;
    s->setMaximized(false);
  } else if (name == "restore") {
    s->isMinimized = false;
  } else if (name == "maximize" || name == "unmaximize") {
    s->isMinimized = false;
    s->setMaximized(name == "maximize");
    saveFrame(false);
    rebuild();
  } else if (name == "moved" || name == "resized") {
    saveFrame(false);
  }
}

void DesktopTab::saveFrame(bool flush) {
  const auto t = controller_.tabType();
  if (t == DesktopTabType::main) {
    saveWindowPosition(engine_, WindowType::Main, std::nullopt, flush);
  } else if (t != DesktopTabType::cm && t != DesktopTabType::install && engine_.currentWindowType && engine_.currentWindowId) {
    saveWindowPosition(engine_, *engine_.currentWindowType, engine_.currentWindowId, flush);
  }
}

void DesktopTab::closeWindow() {
  saveFrame(true);
  WindowControls* w = &windowControls(engine_);
  if (isMainType()) {
    auto hide = [this, w] {
      if (engine_.manager().activeWindows().contains(0)) engine_.manager().unregisterActiveWindow(0);
      if (w->isFullScreen()) {
        w->setFullScreen(false);
        fullScreenWait([w] { w->hide(); });
      } else {
        w->hide();
      }
    };
    // The connection manager's page closes every connection and ends the
    // process on its window's close: hidden alone, the peer would keep control.
    if (controller_.tabType() == DesktopTabType::cm && options_.onWindowCloseButton) {
      QPointer<DesktopTab> self = this;
      options_.onWindowCloseButton([self, hide](std::optional<bool> answer) {
        if (self && (!answer || *answer)) hide();
      });
      return;
    }
    hide();
    return;
  }
  auto proceed = [this, w] {
    if (w->isFullScreen()) {
      w->setFullScreen(false);
      engine_.stateGlobal().setFullscreen(false, false);
      fullScreenWait([this] { closeSessionWindow(); });
    } else {
      closeSessionWindow();
    }
  };
  if (!options_.onWindowCloseButton) {
    proceed();
    return;
  }
  QPointer<DesktopTab> self = this;
  options_.onWindowCloseButton([self, proceed](std::optional<bool> answer) {
    if (!self || (answer && !*answer)) return;
    proceed();
  });
}

void DesktopTab::closeSessionWindow() {
  if (controller_.length() > 0) {
    qCInfo(lcTabbar) << "close not empty multiwindow from taskbar";
    controller_.clear();
  }
  windowControls(engine_).hide();
  if (engine_.currentWindowId) {
    engine_.manager().call(WindowType::Main, "hide", QVariantMap{{"id", *engine_.currentWindowId}});
  }
}

void DesktopTab::fullScreenWait(std::function<void()> closeStep) {
  fullScreenTicks_ = 0;
  fullScreenTimer_.start(kFullScreenTickMs, [this, closeStep] {
    ++fullScreenTicks_;
    const bool still = windowControls(engine_).isFullScreen();
    if (!still || fullScreenTicks_ >= kFullScreenMaxTicks) {
      fullScreenTimer_.stop();
      closeDelay_ = engine_.clock->after(kCloseAfterFullScreenMs, [this, closeStep] {
        closeDelay_ = 0;
        closeStep();
      });
    }
  });
}

}  // namespace veltrano::ui
