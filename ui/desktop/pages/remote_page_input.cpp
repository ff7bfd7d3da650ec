#include "ui/desktop/pages/remote_page_input.hpp"

#include <QDebug>
#include <QJsonDocument>

#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_input/input_regions.hpp"
#include "ui/desktop/widgets/remote_input/soft_keyboard_field.hpp"
#include "ui/desktop/widgets/remote_input/touch_region.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"

namespace veltrano::ui {

RemotePageInput::RemotePageInput(RemotePage& page) : QObject(page.widget()) {
  FfiModel& model = page.ffiModel();
  shortcuts_ = std::make_unique<ShortcutModel>(model);
  input_ = std::make_unique<InputModel>(model, *shortcuts_, localHardwareKeyboard(model.engine(), pressed_));
  CanvasModel* canvas = &page.canvasModel();
  RemoteImageView* view = &page.view();
  // The pointer is mapped back through the origin and scale the picture is
  // painted with, read at the moment of the event: the exact inverse.
  input_->canvas = [canvas, view] {
    CanvasSnapshot s;
    const QPointF at = view->imageOrigin();
    s.x = at.x();
    s.y = at.y();
    s.scale = canvas->scale();
    s.scrollX = canvas->scrollX();
    s.scrollY = canvas->scrollY();
    s.scrollAuto = true;  // the origin already holds the centring and the scroll
    s.size = QSizeF(view->size());
    return s;
  };
  canvas_ = canvas;
  // The picture moved under a resting pointer: the peer's pointer follows
  // to what is under it now. A pointer outside the picture has nothing to
  // point at there.
  canvas->refreshPointer = [in = input_.get()] {
    if (in->pointerInside) in->refreshMousePos();
  };
  input_->useEdgeScroll = [canvas] { return canvas->scrollStyle() == ScrollStyle::scrolledge; };
  input_->canvasEdgeScroll = [canvas](double x, double y) { canvas->edgeScrollMouse(x, y); };
  input_->canvasFollowMouse = [canvas](double x, double y) { canvas->moveDesktopMouse(x, y); };
  FfiModel* fm = &model;
  input_->updateLocalCursor = [canvas, fm] {
    if (!fm->viewOnly && fm->keyboard()) canvas->activateLocalCursor();
  };
  input_->peerControl = peerControlOf(page.cursorModel());
  UiEngine* e = &model.engine();
  // The other session windows answer for themselves: the main window's
  // method handler answers at once and cannot wait for their queued answers.
  input_->collectRemoteWindows = [e](InputModel::WindowsCollected done) {
    const int own = e->ownWindowId();
    QList<int> ids = e->host().subWindowIds();
    ids.removeAll(own);
    auto others = std::make_shared<std::vector<RemoteWindowCoords>>();
    auto pending = std::make_shared<qsizetype>(ids.size());
    auto finish = [e, own, done, others] {
      QWidget* w = e->host().window(own);
      if (w == nullptr || !w->isVisible()) {
        qInfo().noquote() << "Failed to get frame of window " + QString::number(own) + ", it may be hidden";
        done(std::move(*others), std::nullopt);
        return;
      }
      done(std::move(*others), QRectF(w->frameGeometry()));
    };
    if (ids.isEmpty()) {
      finish();
      return;
    }
    for (int id : ids) {
      e->host().invokeMethod(id, "remote_window_coords", QString(), own, [others, pending, finish](const QVariant& v) {
        const QJsonDocument d = QJsonDocument::fromJson(v.toString().toUtf8());
        if (d.isObject()) others->push_back(RemoteWindowCoords::fromJson(d.object()));
        if (--*pending == 0) finish();
      });
    }
  };

  bindSessionInput(model, *input_, *shortcuts_);
  registerSessionShortcutActions(*shortcuts_, model, {nullptr, &page.toolbar(), input_.get(), {}, {}, {}, {}, {}});
  QWidget* surface = page.view().imageSurface();
  // A camera picture never drives the peer: no keys, and its pointer region only moves the canvas.
  if (page.isViewCamera()) {
    auto* pointer = new CameraRawPointerMouseRegion(*input_, surface);
    pointer->onPointerDown = [&page] { page.onPointerDown(); };
    page.view().installInputRegion(pointer);
  } else {
    page.view().installInputRegion(new RawKeyFilter(*input_, pressed_, surface));
    auto* pointer = new RawPointerMouseRegion(*input_, surface);
    // The region takes the press: the page's pointer-down step runs first.
    pointer->onPointerDown = [&page] { page.onPointerDown(); };
    page.view().installInputRegion(pointer);
  }
  touch_ = new RawTouchGestureDetectorRegion(model, *input_, surface, page.isViewCamera());
  page.view().installInputRegion(touch_);
  softKeyboard_ = new SoftKeyboardField(model.engine(), *input_, model.calls(), page.widget());
}

RemotePageInput::~RemotePageInput() {
  canvas_->refreshPointer = nullptr;
  delete softKeyboard_;  // it types through the input model
  input_->dispose();
  shortcuts_->clear();
}

void installRemotePageInput(RemotePage& page) { new RemotePageInput(page); }

}  // namespace veltrano::ui
