#include "ui/models/canvas_model.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {
namespace {

constexpr int kTickMs = 16;
double finiteOr0(double v) { return std::isfinite(v) ? v : 0; }

QJsonObject rectJson(const QRectF& r) {
  return {{"l", r.left()}, {"t", r.top()}, {"w", r.width()}, {"h", r.height()}};
}
QRectF rectOf(const QJsonObject& o) {
  return QRectF(o.value("l").toDouble(), o.value("t").toDouble(), o.value("w").toDouble(), o.value("h").toDouble());
}

}  // namespace

double ViewStyle::scale() const {
  if (style == QLatin1String("adaptive") && width != 0 && height != 0 && displayWidth != 0 && displayHeight != 0)
    return std::min(width / displayWidth, height / displayHeight);
  return 1;
}

bool ViewStyle::operator==(const ViewStyle& o) const {
  return style == o.style && std::lround(width * 100) == std::lround(o.width * 100) &&
         std::lround(height * 100) == std::lround(o.height * 100) && displayWidth == o.displayWidth &&
         displayHeight == o.displayHeight;
}

QString scrollStyleName(ScrollStyle s) {
  switch (s) {
    case ScrollStyle::scrollbar: return QStringLiteral("scrollbar");
    case ScrollStyle::scrolledge: return QStringLiteral("scrolledge");
    case ScrollStyle::scrollauto: break;
  }
  return QStringLiteral("scrollauto");
}

std::optional<ScrollStyle> scrollStyleFromString(const QString& s) {
  if (s == QLatin1String("scrollbar")) return ScrollStyle::scrollbar;
  if (s == QLatin1String("scrollauto")) return ScrollStyle::scrollauto;
  if (s == QLatin1String("scrolledge")) return ScrollStyle::scrolledge;
  return std::nullopt;
}

int clampCustomScalePercent(int p) { return std::clamp(p, 5, 1000); }

int parseCustomScalePercent(const std::optional<QString>& text) {
  bool ok = false;
  const int p = text ? text->trimmed().toInt(&ok) : 0;
  return clampCustomScalePercent(ok ? p : 100);
}

QJsonObject CanvasCoords::toJson() const {
  return {{"x", x},
          {"y", y},
          {"scale", scale},
          {"scrollX", scrollX},
          {"scrollY", scrollY},
          {"scrollStyle", scrollStyleName(scrollStyle)},
          {"size", QJsonObject{{"w", size.width()}, {"h", size.height()}}}};
}

CanvasCoords CanvasCoords::fromJson(const QJsonObject& o) {
  CanvasCoords c;
  c.x = o.value("x").toDouble(0);
  c.y = o.value("y").toDouble(0);
  c.scale = o.value("scale").toDouble(1);
  c.scrollX = o.value("scrollX").toDouble(0);
  c.scrollY = o.value("scrollY").toDouble(0);
  c.scrollStyle = scrollStyleFromString(o.value("scrollStyle").toString()).value_or(ScrollStyle::scrollauto);
  const QJsonObject s = o.value("size").toObject();
  c.size = QSizeF(s.value("w").toDouble(0), s.value("h").toDouble(0));
  return c;
}

QJsonObject RemoteWindowCoords::toJson() const {
  return {{"canvas", canvas.toJson()},
          {"cursor", QJsonObject{{"offset_x", cursor.x()}, {"offset_y", cursor.y()}}},
          {"windowRect", rectJson(windowRect)},
          {"remoteRect", rectJson(remoteRect)}};
}

RemoteWindowCoords RemoteWindowCoords::fromJson(const QJsonObject& o) {
  RemoteWindowCoords r;
  r.canvas = CanvasCoords::fromJson(o.value("canvas").toObject());
  const QJsonObject c = o.value("cursor").toObject();
  r.cursor = QPointF(c.value("offset_x").toDouble(), c.value("offset_y").toDouble());
  r.windowRect = rectOf(o.value("windowRect").toObject());
  r.remoteRect = rectOf(o.value("remoteRect").toObject());
  return r;
}

CanvasModel::CanvasModel(UiEngine& engine, FFI& ffi, FfiModel& model)
    : engine_(engine), ffi_(ffi), model_(model), ticker_(*engine.clock) {}

bool CanvasModel::cursorEmbedded() const {
  const auto d = model_.pi.tryGetDisplayIfNotAllDisplay();
  return d && d->cursorEmbedded;
}

QSizeF CanvasModel::getSize() const {
  // The view widget's size: the layout has taken the border and the tab bar away.
  const QSizeF s = windowSize ? windowSize() : QSizeF();
  return QSizeF(std::max(0.0, s.width()), std::max(0.0, s.height()));
}

int CanvasModel::getDisplayWidth() const {
  const auto r = model_.rect;
  return r ? static_cast<int>(r->width()) : 1080;
}

int CanvasModel::getDisplayHeight() const {
  const auto r = model_.rect;
  return r ? static_cast<int>(r->height()) : 720;
}

double CanvasModel::getSessionCustomScale() const {
  return percentToScale(parseCustomScalePercent(storedPercent_));
}

void CanvasModel::setStoredViewStyle(std::optional<QString> style, std::optional<QString> customPercent) {
  storedStyle_ = std::move(style);
  storedPercent_ = std::move(customPercent);
}

void CanvasModel::readStyles(std::function<void()> done) {
  const QByteArray sid = ffi_.sessionIdBytes();
  std::weak_ptr<bool> alive = alive_;
  reloadViewStyle(true, [this, alive, sid, done] {
    engine_.core().session_get_scroll_style(sid, [this, alive, sid, done](const std::optional<QString>& scroll) {
      if (alive.expired()) return;
      applyScrollStyle(scroll ? QVariant(*scroll) : QVariant());
      engine_.core().session_get_edge_scroll_edge_thickness(sid, [this, alive, done](std::optional<int> t) {
        if (alive.expired()) return;
        applyEdgeThickness(t ? QVariant(*t) : QVariant());
        if (done) done();
      });
    });
  });
}

void CanvasModel::reloadViewStyle(bool refreshMousePos, std::function<void()> done) {
  const QByteArray sid = ffi_.sessionIdBytes();
  std::weak_ptr<bool> alive = alive_;
  engine_.core().session_get_view_style(sid, [this, alive, sid, refreshMousePos, done](const std::optional<QString>& style) {
    if (alive.expired()) return;
    engine_.core().session_get_ux_option(sid, "custom_scale_percent", [this, alive, style, refreshMousePos, done](const std::optional<QString>& percent) {
      if (alive.expired()) return;
      setStoredViewStyle(style, percent);
      updateViewStyle(refreshMousePos);
      if (done) done();
    });
  });
}

void CanvasModel::updateViewStyle(bool refreshMousePos) {
  if (!storedStyle_) return;
  const QString style = *storedStyle_;
  size_ = getSize();
  const int dw = getDisplayWidth(), dh = getDisplayHeight();
  const ViewStyle next{style, size_.width(), size_.height(), dw, dh};
  const double ratio = devicePixelRatio ? devicePixelRatio() : 1.0;
  if (next == viewStyle_ && ratio == dpr_ && style != QLatin1String("custom")) return;
  if (style != viewStyle_.style) setScrollPercent(0, 0);
  viewStyle_ = next;
  scale_ = next.scale();
  if (style == QLatin1String("custom")) scale_ = getSessionCustomScale();
  dpr_ = ratio;
  if (style == QLatin1String("original")) {
    scale_ = 1 / ratio;
  } else if (style == QLatin1String("custom") && scale_ != 0) {
    scale_ = scale_ / ratio;
  }
  offsetFor(dw, dh);
  imageOverflow_ = x_ < 0 || y_ < 0;
  emit changed();
  if (refreshMousePos && refreshPointer) refreshPointer();
  // The relayout just moved the bars without a scroll notification.
  tryUpdateScrollStyle(0, style);
}

void CanvasModel::offsetFor(int dw, int dh) {
  x_ = (size_.width() - dw * scale_) / 2;
  y_ = (size_.height() - dh * scale_) / 2;
}

void CanvasModel::resetOffset() {
  offsetFor(getDisplayWidth(), getDisplayHeight());
  emit changed();
}

void CanvasModel::applyScrollStyle(const QVariant& v) {
  if (v.isNull()) {
    scrollStyle_ = ScrollStyle::scrollauto;
  } else if (auto s = scrollStyleFromString(v.toString())) {
    scrollStyle_ = *s;
  } else {
    qWarning().noquote() << "Unknown ScrollStyle string value: '" + v.toString() + "'";
    return;
  }
  if (scrollStyle_ != ScrollStyle::scrollauto) updateScrollPercent();
  emit changed();
}

void CanvasModel::applyEdgeThickness(const QVariant& v) {
  if (!v.isNull()) thickness_ = v.toInt();
}

void CanvasModel::updateEdgeScrollEdgeThickness(int v) {
  thickness_ = v;
  emit changed();
}

void CanvasModel::attachScrollBars(QScrollBar* h, QScrollBar* v) {
  h_ = h;
  v_ = v;
}

void CanvasModel::updateScrollPercent() {
  const auto frac = [](QScrollBar* b) {
    if (b == nullptr) return 0.0;
    const double before = std::max(b->value() - b->minimum(), 0);
    const double after = std::max(b->maximum() - b->value(), 0);
    const double total = before + b->pageStep() + after;
    return total > 0 ? before / total : 0.0;
  };
  setScrollPercent(frac(h_), frac(v_));
}

void CanvasModel::tryUpdateScrollStyle(int delayMs, std::optional<QString> style) {
  if (scrollStyle_ == ScrollStyle::scrollauto) return;
  if (!style) style = storedStyle_;
  if (style != QLatin1String("original") && style != QLatin1String("custom")) return;
  setScrollPercent(0, 0);
  std::weak_ptr<bool> alive = alive_;
  engine_.clock->after(delayMs, [this, alive] {
    if (!alive.expired()) updateScrollPercent();
  });
}

void CanvasModel::setScrollPercent(double x, double y) {
  scrollX_ = finiteOr0(x);
  scrollY_ = finiteOr0(y);
}

void CanvasModel::moveDesktopMouse(double x, double y) {
  // Before the first picture lays the view out the size is unset (-1 x -1).
  if (!(size_.width() > 0) || !(size_.height() > 0)) return;
  const double dw = getDisplayWidth(), dh = getDisplayHeight(), k = scale_;
  const double W = size_.width(), H = size_.height();
  const double dx = dw * k > W ? std::trunc(x - dw * k * (x / W) - x_) : 0;
  const double dy = dh * k > H ? std::trunc(y - dh * k * (y / H) - y_) : 0;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  x_ += dx;
  y_ += dy;
  if (dx != 0 || dy != 0) emit changed();
}

void CanvasModel::activateLocalCursor() { RemoteCursorMovedState::trySet(engine_, ffi_.id(), false); }

void CanvasModel::rearmEdgeScroll() { edgeState_ = EdgeScrollState::armed; }

void CanvasModel::disableEdgeScroll() {
  edgeState_ = EdgeScrollState::inactive;
  cancelEdgeScroll();
}

void CanvasModel::cancelEdgeScroll() { ticker_.stop(); }

QPointF CanvasModel::edgeScrollVector(double x, double y) const {
  const double W = size_.width(), H = size_.height(), t = thickness_;
  const double ex = x < t ? x - t : (x >= W - t ? x - (W - t) : 0);
  const double ey = y < t ? y - t : (y >= H - t ? y - (H - t) : 0);
  const auto clampAxis = [](QScrollBar* b, double e) {
    const double pos = b ? b->value() : 0, max = b ? b->maximum() : 0;
    return std::clamp(e, -pos, std::max(max - pos, -pos));
  };
  return QPointF(clampAxis(h_, ex), clampAxis(v_, ey));
}

void CanvasModel::edgeScrollMouse(double x, double y) {
  const double W = size_.width(), H = size_.height(), t = thickness_;
  if (edgeState_ == EdgeScrollState::inactive || !(W > 0) || !(H > 0) || (h_ == nullptr && v_ == nullptr)) return;
  if (edgeState_ == EdgeScrollState::armed) {
    if (x >= t && y >= t && x < W - t && y < H - t) edgeState_ = EdgeScrollState::active;
    return;
  }
  const QPointF v = edgeScrollVector(x, y);
  if (v.isNull()) {
    ticker_.stop();
    return;
  }
  const auto bump = [](double c) { return c == 0 ? 0.0 : std::round(-c + (c < 0 ? 0.5 : -0.5)); };
  if (bumpAvailable_) {
    const QVariant ok = engine_.host().platformCall(QStringLiteral("bumpMouse"),
                                                    {{"dx", bump(v.x())}, {"dy", bump(v.y())}});
    if (ok.toBool()) {
      performEdgeScroll(v);
      return;
    }
    bumpAvailable_ = false;
  }
  fallbackVector_ = v;
  if (!ticker_.active()) {
    firstTick_ = true;
    ticker_.start(kTickMs, [this] { tick(); });
  }
}

void CanvasModel::tick() {
  const qint64 now = engine_.clock->nowMs();
  if (firstTick_) {
    firstTick_ = false;
    lastTick_ = now;
    return;
  }
  performEdgeScroll(fallbackVector_ * static_cast<double>(now - lastTick_) * 0.1 / 16.666666666666668);
  lastTick_ = now;
}

void CanvasModel::performEdgeScroll(QPointF delta) {
  const auto axis = [](QScrollBar* b, double d, double& frac) {
    if (b == nullptr) return;
    const double max = b->maximum();
    const double pos = std::clamp(b->value() + d, 0.0, std::max(max, 0.0));
    frac = finiteOr0(pos / max * 100);
    b->setValue(static_cast<int>(std::lround(pos)));
  };
  axis(h_, delta.x(), scrollX_);
  axis(v_, delta.y(), scrollY_);
  emit changed();
}

CanvasCoords CanvasModel::coords() const {
  CanvasCoords c;
  c.x = x_;
  c.y = y_;
  c.scale = scale_;
  c.scrollX = scrollX_;
  c.scrollY = scrollY_;
  c.scrollStyle = scrollStyle_;
  c.size = size_;
  return c;
}

}  // namespace veltrano::ui
