// The views floating over a remote page's picture: the quality monitor,
// whose clicks and wheel turns go through to the picture under it, and the
// Android action bar.
#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/draggable.hpp"
#include "ui/desktop/widgets/remote/mobile_actions.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/quality_monitor_model.hpp"

namespace veltrano::ui {

void RemotePage::checkShowQualityMonitor() {
  std::weak_ptr<bool> alive = alive_;
  model_->calls().getToggleOption("show-quality-monitor", [this, alive](std::optional<bool> v) {
    if (!alive.expired()) quality_->setShow(v.value_or(false));
  });
}

void RemotePage::updateMobileActions() {
  const bool wanted = imageReady_ && model_->pi.platform == QLatin1String("Android");
  if (wanted && mobileActions_ == nullptr) {
    DraggableMobileActions::Actions a;
    const auto input = [this]() -> InputModel* {
      auto* in = root_->findChild<RemotePageInput*>();
      return in ? &in->input() : nullptr;
    };
    a.back = [input] { if (InputModel* i = input()) i->onMobileBack(); };
    a.home = [input] { if (InputModel* i = input()) i->onMobileHome(); };
    a.recent = [input] { if (InputModel* i = input()) i->onMobileApps(); };
    a.hide = [this] { dialogs_->setMobileActionsOverlayVisible(false); };
    mobileActions_ = new DraggableMobileActions(engine_, std::move(a), overlay_);
  }
  if (mobileActions_ == nullptr) return;
  mobileActions_->setVisible(wanted && dialogs_->mobileActionsVisible());
  placeFloatingViews();
}

void RemotePage::placeFloatingViews() {
  // Bottom to top: the image, the monitor, the Android bar, the toolbar
  // layer (a blocked middle layer raises itself over them all).
  if (mobileActions_ != nullptr) {
    if (mobileActions_->isVisible()) mobileActions_->place(canvas_->scale());
    mobileActions_->stackUnder(toolbarLayer_);
  }
  qualityMonitor_->adjustSize();
  qualityMonitor_->move(overlay_->width() - 10 - qualityMonitor_->width(), 10);
  qualityMonitor_->stackUnder(mobileActions_ != nullptr ? static_cast<QWidget*>(mobileActions_) : toolbarLayer_);
}

bool RemotePage::forwardMonitorInput(QEvent* e) {
  QWidget* surface = view_->imageSurface();
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      const QPointF at = surface->mapFromGlobal(m->globalPosition());
      QMouseEvent mapped(m->type(), at, m->globalPosition(), m->button(), m->buttons(), m->modifiers());
      forwardingMonitorInput_ = true;
      QApplication::sendEvent(surface, &mapped);
      forwardingMonitorInput_ = false;
      return true;
    }
    case QEvent::Wheel: {
      auto* w = static_cast<QWheelEvent*>(e);
      QWheelEvent mapped(surface->mapFromGlobal(w->globalPosition()), w->globalPosition(), w->pixelDelta(),
                         w->angleDelta(), w->buttons(), w->modifiers(), w->phase(), w->inverted());
      forwardingMonitorInput_ = true;
      QApplication::sendEvent(surface, &mapped);
      forwardingMonitorInput_ = false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace veltrano::ui
