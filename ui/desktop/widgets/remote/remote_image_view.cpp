#include "ui/desktop/widgets/remote/remote_image_view.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <cmath>

#include "ui/common/host_window.hpp"
#include "ui/common/pixelbuffer_registry.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/texture_model.hpp"

namespace veltrano::ui {
namespace {

constexpr int kBarThickness = 12;
constexpr int kBarsLingerMs = 600;  // how long the bars stay after the last scroll

// Paints the remote cursor over the image; never takes the mouse.
class CursorLayer final : public QWidget {
 public:
  CursorLayer(QWidget* parent, std::function<void(QPainter&)> paint) : QWidget(parent), paint_(std::move(paint)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("remote_cursor_layer");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_(p);
  }

 private:
  std::function<void(QPainter&)> paint_;
};


}  // namespace

RemoteImageSurface::RemoteImageSurface(QWidget* parent) : QWidget(parent) {
  setObjectName("remote_image");
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void RemoteImageSurface::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  if (paintBody) {
    paintBody(p, e->region());  // it paints its own background
  } else {
    p.fillRect(rect(), Qt::black);
  }
}

void RemoteImageSurface::enterEvent(QEnterEvent*) {
  if (onEnter) onEnter();
}

void RemoteImageSurface::leaveEvent(QEvent*) {
  if (onLeave) onLeave();
}

void RemoteImageSurface::mousePressEvent(QMouseEvent*) {
  if (onPointerDown) onPointerDown();
}

void RemoteImageSurface::focusInEvent(QFocusEvent*) {
  if (onFocus) onFocus(true);
}

void RemoteImageSurface::focusOutEvent(QFocusEvent*) {
  if (onFocus) onFocus(false);
}

RemoteImageView::RemoteImageView(RemoteViewModels models, QWidget* parent)
    : QWidget(parent),
      m_(models),
      ring_(std::make_unique<CursorData>(defaultCursor())),
      forbidden_(std::make_unique<CursorData>(forbiddenCursor())) {
  setObjectName("remote_image_view");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  surface_ = new RemoteImageSurface(this);
  surface_->paintBody = [this](QPainter& p, const QRegion& region) { paintSurface(p, region); };
  surface_->setMouseTracking(true);
  surface_->installEventFilter(this);
  hbar_ = new QScrollBar(Qt::Horizontal, this);
  hbar_->setObjectName("remote_hscroll");
  vbar_ = new QScrollBar(Qt::Vertical, this);
  vbar_->setObjectName("remote_vscroll");
  hbar_->hide();
  vbar_->hide();
  for (QScrollBar* b : {hbar_, vbar_}) {
    connect(b, &QScrollBar::valueChanged, this, [this, b] {
      m_.canvas.updateScrollPercent();
      barState(b).shown = true;
      relayout();
      barIdle(b);
    });
    b->installEventFilter(this);
    connect(b, &QScrollBar::sliderReleased, this, [this, b] { barIdle(b); });
  }
  cursorLayer_ = new CursorLayer(this, [this](QPainter& p) { paintCursor(p); });
  connect(&m_.image, &ImageModel::changed, this, [this] { onFrame(); });
  connect(&m_.canvas, &CanvasModel::changed, this, [this] { relayout(); });
  connect(&m_.cursor, &CursorModel::changed, this, [this] {
    cursorLayer_->update();
    updateMouseCursor();
  });
  m_.canvas.windowSize = [this] { return QSizeF(size()); };
  m_.canvas.devicePixelRatio = [this] { return devicePixelRatioF(); };
  relayout();
}

RemoteImageView::~RemoteImageView() {
  for (const BarState* b : {&hBar_, &vBar_})
    if (b->hideTimer != 0) m_.engine.clock->cancel(b->hideTimer);
  m_.ffi.frameScaler().setTarget(std::nullopt);
  m_.canvas.attachScrollBars(nullptr, nullptr);
  m_.canvas.windowSize = nullptr;
  m_.canvas.devicePixelRatio = nullptr;
}

void RemoteImageView::installInputRegion(QObject* filter) {
  surface_->installEventFilter(filter);
  // The regions take the pointer's moves; the view looks at them first.
  surface_->installEventFilter(this);
}

void RemoteImageView::setCursorOverImage(bool over) {
  over_ = over;
  updateMouseCursor();
}

void RemoteImageView::setShowRemoteCursor(bool show) {
  showRemoteCursor_ = show;
  cursorLayer_->update();
}

bool RemoteImageView::textureRender() const {
  return m_.image.useTextureRender() || m_.ffiModel.pi.currentDisplay == -1;
}

double RemoteImageView::paintScale() const {
  const double scale = m_.canvas.scale();
  const auto shown = m_.ffiModel.pi.getCurDisplays();
  if (!camera_ && m_.ffiModel.pi.platform == QLatin1String("Linux") && !shown.isEmpty())
    return scale / std::max(shown[0].scale, 1.0);
  return scale;
}

void RemoteImageView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Several layouts in one turn give one view-style update after it.
  const double ratio = devicePixelRatioF();
  if (e->size() != lastSize_ || ratio != lastRatio_) {
    lastSize_ = e->size();
    lastRatio_ = ratio;
    if (!sizeUpdateScheduled_) {
      sizeUpdateScheduled_ = true;
      QTimer::singleShot(0, this, [this] {
        sizeUpdateScheduled_ = false;
        m_.canvas.updateViewStyle();
        if (onViewSize) onViewSize(lastSize_);
        relayout();
      });
    }
  }
  relayout();
}

bool RemoteImageView::eventFilter(QObject* o, QEvent* e) {
  if (o == surface_) {
    if (e->type() == QEvent::Enter) trackCursorDisplay(static_cast<QEnterEvent*>(e)->position());
    if (e->type() == QEvent::MouseMove) {
      const QPointF at = static_cast<QMouseEvent*>(e)->position();
      trackCursorDisplay(at);
      revealBarsNear(surface_->mapTo(this, at));
    }
  } else if (o == hbar_ || o == vbar_) {
    auto* bar = static_cast<QScrollBar*>(o);
    if (e->type() == QEvent::Enter) {
      barState(bar).hovered = true;
      revealBar(bar);
    } else if (e->type() == QEvent::Leave) {
      barState(bar).hovered = false;
      barIdle(bar);
    }
  }
  return QWidget::eventFilter(o, e);
}

RemoteImageView::BarState& RemoteImageView::barState(const QObject* bar) {
  return bar == static_cast<const QObject*>(hbar_) ? hBar_ : vBar_;
}

void RemoteImageView::revealBarsNear(QPointF p) {
  if (hBar_.over && !hBar_.shown && p.y() >= height() - kBarThickness) revealBar(hbar_);
  if (vBar_.over && !vBar_.shown && p.x() >= width() - kBarThickness) revealBar(vbar_);
}

void RemoteImageView::revealBar(QScrollBar* bar) {
  barState(bar).shown = true;
  showBars();
  barIdle(bar);
}

void RemoteImageView::barIdle(QScrollBar* bar) {
  BarState& b = barState(bar);
  if (b.hideTimer != 0) m_.engine.clock->cancel(b.hideTimer);
  b.hideTimer = m_.engine.clock->after(kBarsLingerMs, [this, bar] {
    BarState& s = barState(bar);
    s.hideTimer = 0;
    if (s.hovered || bar->isSliderDown()) return;
    s.shown = false;
    showBars();
  });
}

void RemoteImageView::showBars() {
  hbar_->setVisible(scrollLayout_ && hBar_.over && hBar_.shown);
  vbar_->setVisible(scrollLayout_ && vBar_.over && vBar_.shown);
}

RemoteImageView::FrameShape RemoteImageView::frameShape() const {
  const QImage* img = m_.image.image();
  const auto& part = m_.image.imagePart();
  return {img != nullptr, textureRender(), img == nullptr ? QSize() : part ? part->source : img->size()};
}

void RemoteImageView::onFrame() {
  if (frameShape() != laidOut_) {
    relayout();
    return;
  }
  // Only the picture's pixels change: the widgets above it are repainted
  // where they let it show through, the cursor stays as it is.
  QRegion dirty(surface_->rect());
  if (hiddenAbove) dirty -= hiddenAbove().translated(-surface_->pos());
  surface_->update(dirty);
}

void RemoteImageView::relayout() {
  laidOut_ = frameShape();
  const QSize vs = size();
  cursorLayer_->setGeometry(rect());
  cursorLayer_->raise();
  if (vs.width() <= 0 || vs.height() <= 0) {
    surface_->hide();
    hbar_->hide();
    vbar_->hide();
    scrollLayout_ = hBar_.over = vBar_.over = false;
    return;
  }
  surface_->show();
  const ScrollStyle style = m_.canvas.scrollStyle();
  scrollLayout_ = m_.canvas.imageOverflow() && style != ScrollStyle::scrollauto;
  if (!scrollLayout_) {
    m_.canvas.attachScrollBars(nullptr, nullptr);
    hBar_.over = vBar_.over = false;
    hbar_->hide();
    vbar_->hide();
    surface_->setGeometry(rect());
  } else {
    const double scale = m_.canvas.scale();
    const QSize content(static_cast<int>(std::lround(m_.canvas.getDisplayWidth() * scale)),
                        static_cast<int>(std::lround(m_.canvas.getDisplayHeight() * scale)));
    const bool hOver = vs.width() < content.width(), vOver = vs.height() < content.height();
    const auto setup = [](QScrollBar* b, bool over, int view, int extent) {
      const QSignalBlocker block(b);
      b->setRange(0, over ? extent - view : 0);
      b->setPageStep(view);
    };
    setup(hbar_, hOver, vs.width(), content.width());
    setup(vbar_, vOver, vs.height(), content.height());
    m_.canvas.attachScrollBars(hOver ? hbar_ : nullptr, vOver ? vbar_ : nullptr);
    const int x = hOver ? -hbar_->value() : (vs.width() - content.width()) / 2;
    const int y = vOver ? -vbar_->value() : (vs.height() - content.height()) / 2;
    surface_->setGeometry(QRect(QPoint(x, y), content));
    hbar_->setGeometry(0, vs.height() - kBarThickness, vs.width() - (vOver ? kBarThickness : 0), kBarThickness);
    vbar_->setGeometry(vs.width() - kBarThickness, 0, kBarThickness, vs.height());
    hBar_.over = hOver;
    vBar_.over = vOver;
    showBars();
    hbar_->raise();
    vbar_->raise();
  }
  const double s = paintScale();
  m_.ffi.frameScaler().setTarget(!textureRender() && s > 0 ? shownPart(framePainter(s)) : std::nullopt,
                                 std::max(0, m_.ffiModel.pi.currentDisplay));
  surface_->update();
  cursorLayer_->update();
  updateMouseCursor();
}

ImagePainter RemoteImageView::framePainter(double s) const {
  ImagePainter painter;
  painter.image = m_.image.image();
  painter.part = m_.image.imagePart();
  painter.scale = s;
  if (!scrollLayout_) {
    painter.x = m_.canvas.x() / s;
    painter.y = m_.canvas.y() / s;
  }
  return painter;
}

std::optional<ShownPart> RemoteImageView::shownPart(const ImagePainter& painter) const {
  if (painter.image == nullptr || painter.image->isNull() || std::isnan(painter.x) || std::isnan(painter.y))
    return std::nullopt;
  // What the view shows of the surface: all of it in the fit layout, the
  // part within the view in the scroll layout.
  const QRect visible = surface_->rect().intersected(rect().translated(-surface_->pos()));
  const QPointF origin(std::trunc(painter.x) * painter.scale, std::trunc(painter.y) * painter.scale);
  return shownPartFor(painter.size(), painter.scale, origin, visible, surface_->devicePixelRatioF());
}

void RemoteImageView::paintSurface(QPainter& p, const QRegion& region) {
  const double s = paintScale();
  if (textureRender() || s <= 0) {
    p.fillRect(surface_->rect(), Qt::black);
    if (textureRender()) paintTextures(p, textureOffset(), surface_->size());
    return;
  }
  const ImagePainter painter = framePainter(s);
  // The opaque frame is the one copy into the backing store: black goes
  // only where it leaves the view uncovered.
  const QRegion bare = QRegion(surface_->rect()).subtracted(QRegion(painter.covered()));
  for (const QRect& r : bare) p.fillRect(r, Qt::black);
  const auto part = shownPart(painter);
  // The next frames are scaled for this part as they arrive; a part the
  // shown picture was not scaled for (a resize, a zoom, a scroll, a frame
  // scaled while the view changed) is scaled anew, never shown at a size
  // the view no longer has.
  m_.ffi.frameScaler().setTarget(part, std::max(0, m_.ffiModel.pi.currentDisplay));
  const QImage* picture = part ? m_.image.scaledPicture(*part) : nullptr;
  const auto draw = [&] { picture ? paintShownPart(p, *picture, *part) : painter.paint(p); };
  // Several rectangles (a frame repainted around the toolbar) are drawn into
  // one at a time: within a plain rectangle the picture is a straight copy,
  // not a blend span by span on the paint engine's worker threads.
  if (region.rectCount() <= 1) {
    draw();
    return;
  }
  for (const QRect& r : region) {
    p.save();
    p.setClipRect(r);
    draw();
    p.restore();
  }
}

std::vector<RemoteImageView::TextureTarget> RemoteImageView::textureTargets(QPointF offset) const {
  std::vector<TextureTarget> out;
  const auto r = m_.ffiModel.displaysRectShown();
  if (!r) return out;
  const auto& pi = m_.ffiModel.pi;
  const auto shown = pi.getCurDisplays();
  const double scale = m_.canvas.scale();
  const bool linux = !camera_ && pi.platform == QLatin1String("Linux");
  for (int i = 0; i < shown.size(); ++i) {
    const Display& d = shown[i];
    const double e = linux ? scale / std::max(d.scale, 1.0) : scale;
    out.push_back({pi.currentDisplay == -1 ? i : pi.currentDisplay,
                   QRectF((d.x - r->left()) * scale + offset.x(), (d.y - r->top()) * scale + offset.y(), d.width * e,
                          d.height * e),
                   linux ? std::max(d.scale, 1.0) : 1.0});
  }
  return out;
}

QPointF RemoteImageView::imageOrigin() const {
  return scrollLayout_ ? QPointF(surface_->pos()) : QPointF(m_.canvas.x(), m_.canvas.y());
}

QPointF RemoteImageView::textureOffset() const {
  return scrollLayout_ ? QPointF() : QPointF(m_.canvas.x(), m_.canvas.y());
}

void RemoteImageView::paintTextures(QPainter& p, QPointF offset, QSizeF box) {
  if (box.isEmpty()) return;
  PixelbufferRegistry* reg = m_.engine.host().pixelbufferTextures();
  const bool smooth = m_.canvas.viewStyle().style != QLatin1String("original");
  for (const TextureTarget& t : textureTargets(offset)) {
    m_.textures.ensureControl(t.control);
    const int id = m_.textures.textureId(t.control);
    if (reg == nullptr || id == -1) continue;
    QPointer<QWidget> s(surface_);
    reg->setListener(id, [s] {
      if (s) s->update();
    });
    reg->paint(id, p, t.rect, smooth);
  }
}

void RemoteImageView::trackCursorDisplay(QPointF pos) {
  const auto& pi = m_.ffiModel.pi;
  if (camera_ || pi.platform != QLatin1String("Linux") || pi.currentDisplay != -1 || !textureRender()) return;
  for (const TextureTarget& t : textureTargets(textureOffset())) {
    if (!t.rect.contains(pos)) continue;
    if (t.displayScale != currentDisplayScale_) {
      currentDisplayScale_ = t.displayScale;
      updateMouseCursor();
    }
    return;
  }
}

void RemoteImageView::paintCursor(QPainter& p) {
  cursorRect_ = QRect();
  auto moved = RemoteCursorMovedState::find(m_.engine, m_.ffi.id());
  if (!showRemoteCursor_ || !moved.ok() || !moved.value()->value() || m_.canvas.cursorEmbedded()) return;
  const QImage* img = m_.cursor.image();
  double hx = m_.cursor.hotx(), hy = m_.cursor.hoty();
  if (img == nullptr) {
    img = &defaultCursorImage();
    hx = img->width() / 2.0;
    hy = img->height() / 2.0;
  }
  const double scale = m_.canvas.scale();
  const QPointF c = scrollLayout_ ? QPointF(surface_->pos()) : QPointF(m_.canvas.x(), m_.canvas.y());
  const QPointF mp = m_.cursor.offset(), o = m_.cursor.displayOrigin();
  auto zoomState = PeerBoolOption::find(m_.engine, m_.ffi.id());
  const bool zoom = zoomState.ok() && zoomState.value()->value();
  ImagePainter painter;
  painter.image = img;
  if (zoom || m_.canvas.viewStyle().style == QLatin1String("original")) {
    painter.scale = scale;
    painter.x = mp.x() - o.x() - hx + c.x() / scale;
    painter.y = mp.y() - o.y() - hy + c.y() / scale;
  } else {
    painter.scale = 1;
    painter.x = (mp.x() - o.x() - hx) * scale + c.x();
    painter.y = (mp.y() - o.y() - hy) * scale + c.y();
  }
  if (!std::isfinite(painter.x) || !std::isfinite(painter.y)) return;
  const double ps = painter.scale;
  cursorRect_ = QRect(static_cast<int>(std::trunc(painter.x) * ps), static_cast<int>(std::trunc(painter.y) * ps),
                      static_cast<int>(std::lround(img->width() * ps)), static_cast<int>(std::lround(img->height() * ps)));
  painter.paint(p);
}

double RemoteImageView::cursorScaleForDisplay(double v) const {
  const auto& pi = m_.ffiModel.pi;
  const auto shown = pi.getCurDisplays();
  if (pi.currentDisplay == -1 || shown.isEmpty()) return v;
  const double ds = std::max(shown[0].scale, 1.0);
  if (pi.platform == QLatin1String("Mac OS")) return v * ds;
  if (pi.platform == QLatin1String("Linux")) return v / ds;
  return v;
}

double RemoteImageView::desktopCursorScale() const {
  const double ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  auto zoomState = PeerBoolOption::find(m_.engine, m_.ffi.id());
  const bool zoom = zoomState.ok() && zoomState.value()->value();
  const QString& style = m_.canvas.viewStyle().style;
  const QString& platform = m_.ffiModel.pi.platform;
  const bool zoomed = zoom && style != QLatin1String("original");
  if (!zoom && platform == QLatin1String("Mac OS") && (style == QLatin1String("adaptive") || style == QLatin1String("custom")))
    return 1;
  if (platform == QLatin1String("Linux") && m_.ffiModel.pi.currentDisplay == -1)
    return zoomed ? m_.canvas.scale() / currentDisplayScale_ : 1 / currentDisplayScale_ / ratio;
  return zoomed ? cursorScaleForDisplay(m_.canvas.scale()) : cursorScaleForDisplay(1) / ratio;
}

void RemoteImageView::updateMouseCursor() {
  if (!over_) {
    surface_->unsetCursor();
    return;
  }
  auto& hooks = m_.ffiModel.hooks;
  if (m_.canvas.cursorEmbedded() || (hooks.inRelativeMouseMode && hooks.inRelativeMouseMode())) {
    surface_->setCursor(Qt::BlankCursor);
    return;
  }
  auto keyboard = KeyboardEnabledState::find(m_.engine, m_.ffi.id());
  auto moved = RemoteCursorMovedState::find(m_.engine, m_.ffi.id());
  const double scale = desktopCursorScale();
  if (!keyboard.ok() || keyboard.value()->value()) {
    if (moved.ok() && moved.value()->value()) {
      surface_->setCursor(Qt::BlankCursor);
      return;
    }
    CursorData* shape = m_.cursor.currentData() ? m_.cursor.currentData() : ring_.get();
    if (auto c = m_.cursor.buildCursorOfCache(m_.cursors, shape, scale)) {
      surface_->setCursor(*c);
    } else {
      surface_->unsetCursor();
    }
    return;
  }
  if (auto c = m_.cursor.buildCursorOfCache(m_.cursors, forbidden_.get(), scale)) surface_->setCursor(*c);
}

}  // namespace veltrano::ui
