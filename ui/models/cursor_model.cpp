#include "ui/models/cursor_model.hpp"

#include <QBuffer>
#include <QDebug>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <atomic>
#include <cmath>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {
namespace {

std::atomic<int> g_instances{0};

QByteArray toPng(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return {};
  return out;
}

CursorData makeBuiltIn(const QString& id, const QImage& img, double hotx, double hoty) {
  CursorData d;
  d.id = id;
  d.raster = img.convertToFormat(QImage::Format_RGBA8888);
  d.data = toPng(d.raster);
  d.width = d.scaledWidth = img.width();
  d.height = d.scaledHeight = img.height();
  d.hotxOrigin = d.hotx = hotx;
  d.hotyOrigin = d.hoty = hoty;
  return d;
}

QImage ringImage() {
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255), 4));
  p.drawEllipse(QPointF(16, 16), 11, 11);
  p.setPen(QPen(QColor(0, 0, 0), 2));
  p.drawEllipse(QPointF(16, 16), 11, 11);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0));
  p.drawEllipse(QPointF(16, 16), 2.5, 2.5);
  return img;
}

QImage forbiddenImage() {
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor red(0xD8, 0x1E, 0x06);
  p.setPen(QPen(red, 3));
  p.drawEllipse(QPointF(18, 18), 11, 11);
  p.drawLine(QPointF(10, 26), QPointF(26, 10));
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::white);
  const QPointF arrow[] = {{0, 0}, {0, 12}, {3, 9}, {6, 14}, {8, 13}, {5, 8}, {9, 8}};
  p.drawPolygon(arrow, 7);
  return img;
}

}  // namespace

const QImage& defaultCursorImage() {
  static const QImage img = ringImage();
  return img;
}

const CursorData& defaultCursor() {
  static const CursorData d = makeBuiltIn("-1", defaultCursorImage(), 16, 16);
  return d;
}

const CursorData& forbiddenCursor() {
  static const CursorData d = makeBuiltIn("-2", forbiddenImage(), 0, 0);
  return d;
}

QImage boxShrink(const QImage& src, int W, int H) {
  const QImage s = src.convertToFormat(QImage::Format_RGBA8888);
  QImage out(W, H, QImage::Format_RGBA8888);
  const int w = s.width(), h = s.height();
  for (int Y = 0; Y < H; ++Y) {
    const int y0 = static_cast<int>(static_cast<double>(h) / H * Y), y1 = static_cast<int>(static_cast<double>(h) / H * (Y + 1));
    uchar* dst = out.scanLine(Y);
    for (int X = 0; X < W; ++X) {
      const int x0 = static_cast<int>(static_cast<double>(w) / W * X), x1 = static_cast<int>(static_cast<double>(w) / W * (X + 1));
      double r = 0, g = 0, b = 0, a = 0;
      int n = 0;
      for (int yy = y0; yy < y1; ++yy) {
        const uchar* row = s.constScanLine(yy);
        for (int xx = x0; xx < x1; ++xx) {
          const uchar* px = row + xx * 4;
          r += px[0] * px[3];
          g += px[1] * px[3];
          b += px[2] * px[3];
          a += px[3];
          ++n;
        }
      }
      uchar* o = dst + X * 4;
      if (a == 0 || n == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
      } else {
        o[0] = static_cast<uchar>(r / a);
        o[1] = static_cast<uchar>(g / a);
        o[2] = static_cast<uchar>(b / a);
        o[3] = static_cast<uchar>(a / n);
      }
    }
  }
  return out;
}

double CursorData::limitScale(double s) {
  const bool valid = std::isfinite(s) && s > 0;
  double r = scale;
  if (valid) {
    const int side = std::max(width, height);
    r = side > 0 ? std::min(s, static_cast<double>(kMaxCursorRasterSide) / side) : s;
  }
  const bool rejected = !valid || r != s;
  if (rejected && !rejectedScaleLogged) {
    qWarning().noquote() << QStringLiteral("Cursor %1: rejected scale %2 for %3x%4; using %5 (maximum raster side %6).")
                                .arg(id)
                                .arg(s)
                                .arg(width)
                                .arg(height)
                                .arg(r)
                                .arg(kMaxCursorRasterSide);
  }
  rejectedScaleLogged = rejected;
  return r;
}

double CursorData::checkUpdateScale(double s) {
  double r = limitScale(s);
  const int side = std::max(width, height);
  if (r != 1 && side > 0) r = std::max(r, static_cast<double>(kMinCursorRasterSide) / side);
  const int nw = static_cast<int>(std::ceil(width * r)), nh = static_cast<int>(std::ceil(height * r));
  if (nw != scaledWidth || nh != scaledHeight) {
    if (raster.isNull()) {
      data.clear();
      return r;
    }
    const QImage scaled = r < 1 ? boxShrink(raster, nw, nh)
                                : raster.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    data = toPng(scaled);
    scaledWidth = nw;
    scaledHeight = nh;
  }
  scale = r;
  hotx = width > 0 ? hotxOrigin * scaledWidth / width : 0;
  hoty = height > 0 ? hotyOrigin * scaledHeight / height : 0;
  return r;
}

QString CursorData::key(double s) {
  const double r = checkUpdateScale(s);
  return QStringLiteral("%1_%2_%3_%4_%5_%6")
      .arg(peerId, id)
      .arg(std::llround(width * r * 1e7))
      .arg(std::llround(height * r * 1e7))
      .arg(static_cast<int>(std::ceil(width * r)))
      .arg(static_cast<int>(std::ceil(height * r)));
}

void CustomCursorRegistry::add(const QString& key, const QByteArray& png, int w, int h, double hotx, double hoty) {
  QPixmap pm;
  if (!pm.loadFromData(png, "PNG")) return;
  if (pm.width() != w || pm.height() != h) pm = pm.scaled(w, h);
  cursors_[key] = QCursor(pm, static_cast<int>(hotx), static_cast<int>(hoty));
}

std::optional<QCursor> CustomCursorRegistry::cursor(const QString& key) const {
  auto it = cursors_.find(key);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

CursorModel::CursorModel(UiEngine& engine, FFI& ffi, FfiModel& model)
    : engine_(engine), ffi_(ffi), model_(model), instance_(++g_instances) {
  lastPeerMoveMs_ = engine_.clock->nowMs() - 3000 * 1000;
}

CursorModel::~CursorModel() = default;

std::vector<CursorModel::CachedImage>::iterator CursorModel::findImage(const QString& id) {
  return std::find_if(images_.begin(), images_.end(), [&](const CachedImage& c) { return c.id == id; });
}

void CursorModel::setId(const QString& id) {
  if (id != id_) unavailable_.reset();
  id_ = id;
}

void CursorModel::updateCursorId() {
  if (!updateCurData()) restorePixels(id_);
}

CursorData* CursorModel::shapeData(const QString& id) {
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second.get();
}

namespace {
void releasePixels(CursorData& shape) {
  shape.raster = QImage();
  shape.data.clear();
}
}  // namespace

void CursorModel::switchedAway(CursorData& shape) {
  std::erase(retained_, shape.id);
  if (registeredIds_.count(shape.id)) {
    releasePixels(shape);  // the native cursor stands for it now
    return;
  }
  retained_.push_back(shape.id);
  while (retained_.size() > static_cast<std::size_t>(kMaxRetainedCursorPixels)) {
    const QString oldest = retained_.front();
    retained_.erase(retained_.begin());
    if (oldest == id_) continue;
    if (CursorData* d = shapeData(oldest)) releasePixels(*d);
  }
}

void CursorModel::registered(CursorData& shape) {
  registeredIds_.insert(shape.id);
  std::erase(retained_, shape.id);
  if (shape.id != id_ && shapeData(shape.id) == &shape) releasePixels(shape);
}

bool CursorModel::updateCurData() {
  CursorData* const previous = current_;
  auto d = data_.find(id_);
  const bool hadData = d != data_.end();
  if (hadData || unavailable_ == id_) current_ = hadData ? d->second.get() : nullptr;
  if (previous != nullptr && previous != current_) switchedAway(*previous);
  auto it = findImage(id_);
  const bool hadImage = it != images_.end();
  if (hadImage) {
    CachedImage c = std::move(*it);
    images_.erase(it);
    image_ = c.image;
    hotx_ = c.hotx;
    hoty_ = c.hoty;
    images_.push_back(std::move(c));
  } else if (unavailable_ == id_) {
    image_.reset();
  }
  evictImages();
  emit changed();
  return hadImage || hadData;
}

void CursorModel::evictImages() {
  auto shown = ShowRemoteCursorState::find(engine_, ffi_.id());
  const int limit = shown.ok() && shown.value()->value() ? kMaxCachedCursorImages : 1;
  int excess = static_cast<int>(images_.size()) - limit;
  for (auto it = images_.begin(); it != images_.end() && excess > 0;) {
    if (it->id != id_) {
      it = images_.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
}

void CursorModel::markUnavailable(const QString& id) {
  if (id != id_) return;
  unavailable_ = id;
  updateCurData();
}

void CursorModel::onCursorItem(const QVariantList& item) {
  if (item.size() < 7) return;
  const QString id = item[1].toString();
  const double hotx = item[2].toDouble(), hoty = item[3].toDouble();
  const qlonglong w = item[4].toLongLong(), h = item[5].toLongLong();
  const QByteArray colors = item[6].toByteArray();
  setId(id);
  updateCursorData(id, hotx, hoty, static_cast<int>(std::clamp<qlonglong>(w, -1, kMaxCursorSide + 1)),
                   static_cast<int>(std::clamp<qlonglong>(h, -1, kMaxCursorSide + 1)), colors);
}

void CursorModel::updateCursorData(const QString& id, double hotx, double hoty, int w, int h,
                                   const QByteArray& colors) {
  if (unavailable_ == id) unavailable_.reset();
  // A shape of the wrong length or size is never decoded.
  if (w <= 0 || h <= 0 || w > kMaxCursorSide || h > kMaxCursorSide ||
      colors.size() != static_cast<qsizetype>(w) * h * 4 || !std::isfinite(hotx) || !std::isfinite(hoty)) {
    qWarning().noquote() << QStringLiteral("Cursor %1: %2x%3 with %4 bytes is no shape").arg(id).arg(w).arg(h).arg(colors.size());
    markUnavailable(id);
    return;
  }
  QImage image(reinterpret_cast<const uchar*>(colors.constData()), w, h, w * 4, QImage::Format_RGBA8888);
  image = image.copy();
  if (!updateCache(colors, image, id, w, hotx, hoty, h)) {
    markUnavailable(id);
    return;
  }
  auto old = findImage(id);
  if (old != images_.end()) images_.erase(old);
  images_.push_back({id, image, hotx, hoty});
  updateCurData();
  if (id != id_) {
    if (CursorData* shape = shapeData(id)) switchedAway(*shape);
  }
}

bool CursorModel::updateCache(const QByteArray& colors, const QImage& image, const QString& id, int w,
                              double hotx, double hoty, int h) {
  (void)colors;
  auto d = std::make_unique<CursorData>();
  d->peerId = ffi_.id();
  d->id = id;
  d->raster = image;
  d->data = toPng(image);
  if (d->data.isEmpty()) return false;
  d->hotxOrigin = d->hotx = hotx;
  d->hotyOrigin = d->hoty = hoty;
  d->width = d->scaledWidth = w;
  d->height = d->scaledHeight = h;
  auto& slot = data_[id];
  if (slot) {
    std::erase(retained_, id);  // the old entry's pixels go with it
    if (current_ == slot.get()) current_ = nullptr;
  }
  slot = std::move(d);
  return true;
}

void CursorModel::restorePixels(const QString& id) {
  if (id != id_ || unavailable_ == id || restoring_.count(id)) return;
  bool ok = false;
  id.toULongLong(&ok);
  if (!ok) {  // the built-in ids are never kept by the core
    markUnavailable(id);
    return;
  }
  restoring_.insert(id);
  std::weak_ptr<bool> alive = alive_;
  engine_.core().session_get_cursor_shape(ffi_.sessionIdBytes(), id, [this, alive, id](const QVariant& answer) {
    if (alive.expired()) return;
    restoring_.erase(id);
    const QVariantList l = answer.toList();
    if (l.size() != 5) {
      markUnavailable(id);
      qInfo().noquote() << "Cursor " + id + " is not kept by the core";
      return;
    }
    const qlonglong w = l[2].toLongLong(), h = l[3].toLongLong();
    updateCursorData(id, l[0].toDouble(), l[1].toDouble(), static_cast<int>(std::clamp<qlonglong>(w, -1, kMaxCursorSide + 1)),
                     static_cast<int>(std::clamp<qlonglong>(h, -1, kMaxCursorSide + 1)), l[4].toByteArray());
  });
}

void CursorModel::onShapeKept(const QString& id) {
  // The peer shows this shape now; its pixels are the core's to give.
  setId(id);
  if (unavailable_ == id) unavailable_.reset();
  if (findImage(id) != images_.end() || data_.count(id)) {
    updateCurData();
    return;
  }
  restorePixels(id);
}

const QImage* CursorModel::image() {
  if (findImage(id_) == images_.end() && data_.count(id_)) restorePixels(id_);
  return image_ ? &*image_ : nullptr;
}

bool CursorModel::isConnIn2Secs() {
  const qint64 now = engine_.clock->nowMs();
  if (!firstPositionMs_) {
    firstPositionMs_ = now;
    return true;
  }
  return (now - *firstPositionMs_) / 1000 < kConnGraceSeconds;
}

bool CursorModel::isPeerControlProtected() const {
  return engine_.clock->nowMs() - lastPeerMoveMs_ < kPeerControlProtectMs;
}

void CursorModel::updateCursorPosition(const QJsonObject& e) {
  bool okx = false, oky = false;
  const QJsonValue vx = e.value("x"), vy = e.value("y");
  const double x = vx.isString() ? vx.toString().toDouble(&okx) : (okx = vx.isDouble(), vx.toDouble());
  const double y = vy.isString() ? vy.toString().toDouble(&oky) : (oky = vy.isDouble(), vy.toDouble());
  const auto bad = [](bool ok, double v) { return !ok || !std::isfinite(v) || std::abs(v) > kMaxCursorCoordinate; };
  if (bad(okx, x) || bad(oky, y)) return;
  if (!isConnIn2Secs()) {
    controlRegained_ = false;
    lastPeerMoveMs_ = engine_.clock->nowMs();
  }
  x_ = x;
  y_ = y;
  RemoteCursorMovedState::trySet(engine_, ffi_.id(), true);
  emit changed();
}

void CursorModel::updateDisplayOrigin(double x, double y, bool updateCursorPos) {
  origin_ = QPointF(x, y);
  if (updateCursorPos) {
    x_ = x + 1;
    y_ = y + 1;
    if (sendMouseMove) sendMouseMove(x, y);
  }
  if (resetCanvasOffset) resetCanvasOffset();
  emit changed();
}

void CursorModel::initializeCursorAndCanvas() {
  const auto r = model_.rect;
  updateDisplayOrigin(r ? r->left() : 0, r ? r->top() : 0);
}

void CursorModel::disposeImages() { images_.clear(); }

QString CursorModel::nativeKey(CursorData& shape, double scale) {
  QString key = QString::number(instance_) + "_" + shape.key(scale);
  if (!registeredKeys_.count(key)) registeredIds_.erase(shape.id);
  return key;
}

std::optional<QCursor> CursorModel::buildCursorOfCache(CustomCursorRegistry& reg, CursorData* shape, double scale) {
  const auto shownCursor = [&]() -> std::optional<QCursor> {
    return shownKey_ ? reg.cursor(*shownKey_) : std::nullopt;
  };
  if (shape == nullptr) return shownCursor();
  const QString key = nativeKey(*shape, scale);
  if (!reg.cursor(key)) {
    if (shape->data.isEmpty()) {
      restorePixels(shape->id);
      return shownCursor();
    }
    qInfo().noquote() << QStringLiteral("Register custom cursor with key %1 (%2,%3)").arg(key).arg(shape->hotx).arg(shape->hoty);
    reg.add(key, shape->data, shape->scaledWidth, shape->scaledHeight, shape->hotx, shape->hoty);
    registeredKeys_.insert(key);
    registered(*shape);
  }
  if (shape->id != QLatin1String("-2")) shownKey_ = key;
  return reg.cursor(key);
}

}  // namespace veltrano::ui
