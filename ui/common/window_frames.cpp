#include "ui/common/window_frames.hpp"

#include <QCursor>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

namespace {
constexpr double kMinOverlap = 100.0;
constexpr double kMaxExtent = 6480.0;
constexpr int kStateDelayMs = 300;
constexpr int kSaveDebounceMs = 1000;

bool perPeer(WindowType t) { return t == WindowType::RemoteDesktop || t == WindowType::ViewCamera; }

QString frameKey(UiEngine& e, WindowType t) {
  const bool in = e.core().is_incoming_only();
  const bool out = e.core().is_outgoing_only();
  return windowFrameKey(t, in, out);
}
// Per peer of the window's tabs: its normal frame survives while the window
// is maximised or in full screen.
void saveSessionWindowPosition(UiEngine& e, const QString& key, int windowId, const LastWindowPosition& pos);
}  // namespace

std::optional<LastWindowPosition> LastWindowPosition::loadFromString(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  auto fail = [&](const QString& why) -> std::optional<LastWindowPosition> {
    qWarning().noquote() << "Failed to load LastWindowPosition \"" + text.left(256) + "\"" << why;
    return std::nullopt;
  };
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return fail(err.errorString());
  const QJsonObject o = doc.object();
  LastWindowPosition p;
  for (auto [key, field] : {std::pair{"width", &p.width}, {"height", &p.height}, {"offsetWidth", &p.offsetWidth},
                            {"offsetHeight", &p.offsetHeight}}) {
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) continue;
    if (!v.isDouble()) return fail(QStringLiteral("not a number: ") + key);
    *field = v.toDouble();
  }
  for (auto [key, field] : {std::pair{"isMaximized", &p.isMaximized}, {"isFullscreen", &p.isFullscreen}}) {
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) continue;
    if (!v.isBool()) return fail(QStringLiteral("not a truth value: ") + key);
    *field = v.toBool();
  }
  return p;
}

QString LastWindowPosition::toString() const {
  auto num = [](const std::optional<double>& d) { return d ? QString::number(*d) : QStringLiteral("null"); };
  auto flag = [](const std::optional<bool>& b) { return b ? QString(*b ? "true" : "false") : QStringLiteral("null"); };
  return QStringLiteral("{\"width\":%1,\"height\":%2,\"offsetWidth\":%3,\"offsetHeight\":%4,\"isMaximized\":%5,"
                        "\"isFullscreen\":%6}")
      .arg(num(width), num(height), num(offsetWidth), num(offsetHeight), flag(isMaximized), flag(isFullscreen));
}

QString windowFrameKey(WindowType type, bool incomingOnly, bool outgoingOnly) {
  const QString prefix = incomingOnly ? QStringLiteral("wm_incoming_") : outgoingOnly ? QStringLiteral("wm_outgoing_")
                                                                                      : QStringLiteral("wm_");
  return prefix + windowTypeName(type);
}

QSizeF fittedSize(std::optional<double> width, std::optional<double> height) {
  double w = width.value_or(1280), h = height.value_or(720);
  if (w < 1 || w > kMaxExtent) w = 1280;
  if (h < 1 || h > kMaxExtent) h = 720;
  return {w, h};
}

std::optional<QPointF> fittedOffset(std::optional<double> x, std::optional<double> y, QSizeF size,
                                    const QList<QRectF>& visibleFrames) {
  if (!x || !y) return std::nullopt;
  const double r = *x + size.width(), b = *y + size.height();
  if (!visibleFrames.isEmpty()) {
    for (const QRectF& f : visibleFrames) {
      const double dx = std::min(r, f.left() + f.width()) - std::max(*x, f.left());
      const double dy = std::min(b, f.top() + f.height()) - std::max(*y, f.top());
      if (dx >= std::min(kMinOverlap, size.width()) && dy >= std::min(kMinOverlap, size.height())) {
        return QPointF(*x, *y);
      }
    }
    return std::nullopt;
  }
  if (*x + kMinOverlap > 3840 || *y + kMinOverlap > 3840 || r - kMinOverlap < 0 || *y < 0) return std::nullopt;
  return QPointF(*x, *y);
}

QRect fitIntoArea(const QRect& frame, const QRect& area) {
  if (area.isEmpty()) return frame;
  QRect r(frame.topLeft(), frame.size().boundedTo(area.size()));
  r.moveLeft(std::clamp(r.left(), area.left(), area.right() + 1 - r.width()));
  r.moveTop(std::clamp(r.top(), area.top(), area.bottom() + 1 - r.height()));
  return r;
}

QRect closeControlArea(const QRect& frame) {
  return {frame.right() + 1 - kCloseControlZone.width(), frame.top(), kCloseControlZone.width(),
          kCloseControlZone.height()};
}

QRect awayFromPointer(const QRect& frame, QPoint pointer, const QRect& area) {
  if (!closeControlArea(frame).contains(pointer)) return frame;
  // Below the pointer, so a second click meant for a window that just went
  // lands on nothing of this one; where the screen ends, left of it.
  QRect r = fitIntoArea(frame.translated(0, pointer.y() - frame.top() + kCloseControlZone.height()), area);
  if (closeControlArea(r).contains(pointer))
    r = fitIntoArea(frame.translated(pointer.x() - frame.right() - kCloseControlZone.width(), 0), area);
  return r;
}

void placeAwayFromPointer(QWidget* w) {
  if (w == nullptr || w->isMaximized() || w->isFullScreen() || w->screen() == nullptr) return;
  const QRect r = awayFromPointer(w->geometry(), QCursor::pos(w->screen()), w->screen()->availableGeometry());
  if (r != w->geometry()) w->setGeometry(r);
}

QRect centredOnScreen(const QWidget* window, QSize size) {
  QRect r(QPoint(0, 0), size);
  const QScreen* sc = window != nullptr ? window->screen() : nullptr;
  if (sc == nullptr) return r;
  r.moveCenter(sc->availableGeometry().center());
  return fitIntoArea(r, sc->availableGeometry());
}

namespace {
// The available area of the screen that holds most of the frame; the
// window's own screen's when none holds any of it.
QRect areaFor(UiEngine& e, const QWidget* w, const QRect& frame) {
  QRect best;
  qint64 most = 0;
  for (const auto& s : e.host().screens()) {
    const QRect a = s.visibleFrame;
    const QRect in = a.intersected(frame);
    const qint64 area = static_cast<qint64>(in.width()) * in.height();
    if (area > most) {
      most = area;
      best = a;
    }
  }
  if (best.isEmpty() && w->screen() != nullptr) best = w->screen()->availableGeometry();
  return best;
}
}  // namespace

namespace {
// The first frame from `from` moved by whole steps of the close control's
// zone (fewest steps first; down before up, so the tab strip of a window it
// came from still shows above it; right before left) whose close control
// lies on none of `others'`. A step keeps its place and the frame gives up
// what would pass the area's edge, down to half of `size`.
QRect freeSpot(QPoint from, QSize size, int firstStep, const QList<QRect>& others, const QRect& area) {
  const int dx = kCloseControlZone.width(), dy = kCloseControlZone.height();
  const auto clear = [&others](const QRect& r) {
    return std::none_of(others.begin(), others.end(),
                        [&r](const QRect& o) { return closeControlArea(o).intersects(closeControlArea(r)); });
  };
  if (firstStep == 0) {
    const QRect r = fitIntoArea(QRect(from, size), area);
    if (clear(r)) return r;
  }
  for (int k = std::max(firstStep, 1); k <= 8; ++k) {
    for (const QPoint by : {QPoint(dx, dy), QPoint(-dx, dy), QPoint(dx, -dy), QPoint(-dx, -dy)}) {
      const QPoint at = from + by * k;
      QSize fits = size;
      if (!area.isEmpty()) {
        if (!area.contains(at)) continue;
        fits = size.boundedTo(QSize(area.right() + 1 - at.x(), area.bottom() + 1 - at.y()));
        if (fits.width() * 2 < size.width() || fits.height() * 2 < size.height()) continue;
      }
      const QRect r(at, fits);
      if (clear(r)) return r;
    }
  }
  if (!area.isEmpty()) size = size.boundedTo(area.size() - QSize(dx, dy)).expandedTo(QSize(1, 1));
  return fitIntoArea(QRect(from + QPoint(dx, dy), size), area);
}
}  // namespace

QRect besideFrame(const QRect& source, QSize size, QList<QRect> others, const QRect& area) {
  if (!others.contains(source)) others << source;
  return freeSpot(source.topLeft(), size, 1, others, area);
}

QRect clearOfCloseControls(const QRect& frame, const QList<QRect>& others, const QRect& area) {
  return freeSpot(frame.topLeft(), frame.size(), 0, others, area);
}

void placeBesideOtherWindows(UiEngine& e, QWidget* w, std::optional<int> sourceWindowId) {
  if (w == nullptr || w->isMaximized() || w->isFullScreen()) return;
  QList<QRect> others;
  QList<int> ids = e.host().subWindowIds();
  ids.prepend(0);
  for (int id : ids) {
    QWidget* o = e.host().window(id);
    if (o != nullptr && o != w && o->isVisible() && !others.contains(o->geometry())) others << o->geometry();
  }
  QWidget* source = sourceWindowId ? e.host().window(*sourceWindowId) : nullptr;
  const bool beside = source != nullptr && source != w && source->isVisible();
  const QRect from = beside ? source->geometry() : w->geometry();
  const QRect area = areaFor(e, w, from);
  const QRect r = beside ? besideFrame(from, w->size(), others, area) : clearOfCloseControls(from, others, area);
  if (r != w->geometry()) w->setGeometry(r);
}

void placeSessionWindow(UiEngine& e, int id, WindowType type, const QVariantMap& args) {
  QWidget* w = e.host().window(id);
  if (w == nullptr) return;
  const bool byScreen = args.contains(QStringLiteral("screen_rect"));
  if (perPeer(type)) {
    if (byScreen) return;  // it goes full screen on that screen
    std::optional<int> display;
    if (args.contains(QStringLiteral("display"))) display = args.value(QStringLiteral("display")).toInt();
    restoreWindowPosition(e, type, id, args.value(QStringLiteral("id")).toString(), display);
  } else {
    restoreWindowPosition(e, type, id);
  }
  std::optional<int> source;
  if (args.contains(QStringLiteral("tab_window_id"))) source = args.value(QStringLiteral("tab_window_id")).toInt();
  placeBesideOtherWindows(e, w, source);
  placeAwayFromPointer(w);
}

QRectF fullscreenTargetFrame(const QRectF& screen) { return {screen.left() + 30, screen.top() + 30, 600, 400}; }

std::optional<QRectF> parseParamScreenRect(const QVariantMap& args) {
  const QVariant v = args.value(QStringLiteral("screen_rect"));
  if (!v.isValid() || v.isNull()) return std::nullopt;
  const QVariantMap m = v.toMap();
  const double l = m.value("l").toDouble(), t = m.value("t").toDouble();
  return QRectF(QPointF(l, t), QPointF(m.value("r").toDouble(), m.value("b").toDouble()));
}

void restoreWindowPosition(UiEngine& e, WindowType type, std::optional<int> windowId, std::optional<QString> peerId,
                           std::optional<int> display) {
  if (!e.core().main_get_env(QStringLiteral("DISABLE_VELTRANO_RESTORE_WINDOW_POSITION")).isEmpty()) {
    return;
  }
  if (type != WindowType::Main && !windowId) {
    qWarning() << "Error: windowId cannot be null when saving positions for sub window";
    return;
  }
  const QString key = frameKey(e, type);
  QString text;
  bool peerFrame = false;
  if (perPeer(type) && windowId && peerId) {
    text = e.core().main_get_peer_ux_option_sync(*peerId, key);
    peerFrame = !text.isEmpty();
  }
  if (!peerFrame) text = e.core().get_local_ux_option(key);
  auto pos = LastWindowPosition::loadFromString(text);
  if (!pos) {
    qInfo() << "No window position saved, trying to center the window.";
    return;
  }
  if (perPeer(type)) {
    auto shift = [&](double by) {
      if (pos->offsetWidth) *pos->offsetWidth += by;
      if (pos->offsetHeight) *pos->offsetHeight += by;
    };
    if (!peerFrame && windowId) shift(*windowId * kNewWindowOffset);
    if (display) shift(*display * kNewWindowOffset);
  }
  const QSizeF size = fittedSize(pos->width, pos->height);
  QList<QRectF> frames;
  for (const auto& s : e.host().screens()) frames.push_back(s.visibleFrame);
  const auto offset = fittedOffset(pos->offsetWidth, pos->offsetHeight, size, frames);
  const bool maximized = pos->isMaximized.value_or(false), fullscreen = pos->isFullscreen.value_or(false);
  qInfo().noquote() << QStringLiteral("restore lpos: %1/%2, offset:%3/%4, isMaximized: %5, isFullscreen: %6")
                           .arg(size.width())
                           .arg(size.height())
                           .arg(offset ? offset->x() : -1)
                           .arg(offset ? offset->y() : -1)
                           .arg(maximized)
                           .arg(fullscreen);
  const int id = type == WindowType::Main ? 0 : *windowId;
  QWidget* w = e.host().window(id);
  if (w == nullptr) return;
  // A stored frame is clamped to the screen it is on, never trusted to fit.
  auto fitted = [&e, w](const QRect& frame) { return fitIntoArea(frame, areaFor(e, w, frame)); };
  QPointer<QWidget> guard(w);
  if (type != WindowType::Main) {
    const QRect frame = offset ? fitted(QRectF(*offset, size).toRect()) : centredOnScreen(w, w->size());
    if (fullscreen) {
      QTimer::singleShot(kStateDelayMs, &e, [&e, id] {
        if (id == e.ownWindowId()) {
          e.stateGlobal().setFullscreen(true);
        } else {
          e.host().invokeMethod(id, QStringLiteral("set_fullscreen"), QStringLiteral("true"), e.ownWindowId());
        }
      });
      return;
    }
    w->setGeometry(frame);
    if (maximized) {
      QTimer::singleShot(kStateDelayMs, &e, [guard] {
        if (guard) guard->showMaximized();
      });
    }
    return;
  }
  // A one-sided build's main window is never maximised by a stored frame;
  // an incoming-only one keeps the size its Home pane gives it.
  const bool in = e.core().is_incoming_only(), out = e.core().is_outgoing_only();
  if (!maximized && !(in && !out)) w->resize(size.toSize());
  w->setGeometry(offset ? fitted(QRect(offset->toPoint(), w->size())) : centredOnScreen(w, w->size()));
  if (maximized && !in && !out) w->showMaximized();
}

void saveWindowPosition(UiEngine& e, WindowType type, std::optional<int> windowId, bool flush) {
  if (type != WindowType::Main && !windowId) {
    qWarning() << "Error: windowId cannot be null when saving positions for sub window";
    return;
  }
  const int id = type == WindowType::Main ? 0 : *windowId;
  QWidget* w = e.host().window(id);
  if (w == nullptr || (type != WindowType::Main && !w->isVisible())) {
    qWarning().noquote() << "Failed to get frame of window" << id << ", it may be hidden";
    return;
  }
  const bool fullscreen = e.stateGlobal().isFullscreen();
  const bool maximized = type == WindowType::Main && e.core().is_incoming_only() ? false : w->isMaximized();
  LastWindowPosition p;
  if (fullscreen || maximized) {
    const QString key = frameKey(e, type);
    if (auto pre = LastWindowPosition::loadFromString(
            e.core().get_local_ux_option(key))) {
      if (pre->offsetWidth && pre->offsetHeight) {
        p.offsetWidth = pre->offsetWidth;
        p.offsetHeight = pre->offsetHeight;
      }
      if (pre->width && pre->height) {
        p.width = pre->width;
        p.height = pre->height;
      }
    }
  } else {
    const QRect g = w->geometry();
    p.width = g.width();
    p.height = g.height();
    p.offsetWidth = g.x();
    p.offsetHeight = g.y();
  }
  p.isMaximized = maximized;
  p.isFullscreen = fullscreen;
  const bool changed = !e.lastPosition || !(*e.lastPosition == p);
  const bool pending = e.frameSave.active();
  if (!changed && !pending) return;
  e.lastPosition = p;
  auto actual = [&e, type, windowId] {
    if (!e.lastPosition) return;
    const QString key = frameKey(e, type);
    const LastWindowPosition last = *e.lastPosition;
    qInfo().noquote() << "Saving frame:" << windowId.value_or(0) << ":" << last.toString();
    e.core().set_local_ux_option(key, last.toString());
    if (perPeer(type) && windowId) saveSessionWindowPosition(e, key, *windowId, last);
  };
  if (flush) {
    e.frameSave.cancel();
    actual();
    return;
  }
  if (!changed) return;
  e.frameSave.cancel();
  e.frameSave.clock = e.clock;
  e.frameSave.id = e.clock->after(kSaveDebounceMs, [&e, actual] {
    e.frameSave.id = 0;
    actual();
  });
}

namespace {
void saveSessionWindowPosition(UiEngine& e, const QString& key, int windowId, const LastWindowPosition& pos) {
  const bool normal = !pos.isMaximized.value_or(false) && !pos.isFullscreen.value_or(false);
  QPointer<UiEngine> engine(&e);
  e.host().invokeMethod(windowId, QStringLiteral("get_remote_list"), {}, e.ownWindowId(),
                        [engine, key, pos, normal](const QVariant& answer) {
                          if (!engine || !answer.isValid() || answer.isNull()) return;
                          for (const QString& peer : answer.toString().split(',', Qt::SkipEmptyParts)) {
                            LastWindowPosition p = pos;
                            if (!normal) {
                              const auto stored = LastWindowPosition::loadFromString(
                                  engine->core().main_get_peer_ux_option_sync(peer, key));
                              if (stored) {
                                p.width = stored->width ? stored->width : pos.width;
                                p.height = stored->height ? stored->height : pos.height;
                                p.offsetWidth = stored->offsetWidth ? stored->offsetWidth : pos.offsetWidth;
                                p.offsetHeight = stored->offsetHeight ? stored->offsetHeight : pos.offsetHeight;
                              }
                            }
                            engine->core().main_set_peer_ux_option_sync(peer, key, p.toString());
                          }
                        });
}
}  // namespace

void tryMoveToScreenAndSetFullscreen(UiEngine& e, std::optional<QRectF> screen) {
  if (!screen) return;
  QWidget* w = e.window();
  if (w == nullptr) return;
  const QRect target = fullscreenTargetFrame(*screen).toRect();
  const QRect cur = w->geometry();
  if (e.stateGlobal().isFullscreen() && cur.left() <= target.left() && cur.top() <= target.top() &&
      cur.width() >= 600 && cur.height() >= 400) {
    return;
  }
  w->setGeometry(target);
  QTimer::singleShot(kStateDelayMs, &e, [&e] { e.stateGlobal().setFullscreen(true); });
}

}  // namespace veltrano::ui
