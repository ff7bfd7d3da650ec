// The remote cursor of one session: the shape the peer shows (by id), the
// shapes seen so far as images and as PNG rasters for native cursors, the
// remote position and the shown display's origin, and the protection of the
// peer's own mouse use. Native cursors go into a per-window registry of
// QCursor(QPixmap, hot spot) keyed by shape, size and model.
// Lifecycle: one per session page, gone with it at session close (a late
// answer finds it gone). Threading: GUI thread; times on the engine's clock.
#pragma once

#include <QByteArray>
#include <QCursor>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;

// The largest cursor side a peer may send, and the largest native raster.
inline constexpr int kMaxCursorSide = 512;
inline constexpr int kMaxCursorRasterSide = 512;
inline constexpr int kMinCursorRasterSide = 12;
inline constexpr int kMaxCachedCursorImages = 64;
// Shapes switched away from that still hold their pixels: a peer cycling
// through fresh ids must not grow the session's memory without end.
inline constexpr int kMaxRetainedCursorPixels = 64;
// A remote position beyond this (either axis) is no position.
inline constexpr double kMaxCursorCoordinate = 1e6;
inline constexpr int kConnGraceSeconds = 2;
inline constexpr int kPeerControlProtectMs = 1000;

struct CursorData {
  QString peerId, id;
  QImage raster;  // RGBA8888 source pixels; null once released
  double scale = 1.0;
  QByteArray data;  // the shape as PNG at `scale`; empty once released
  double hotxOrigin = 0, hotyOrigin = 0, hotx = 0, hoty = 0;
  int width = 0, height = 0, scaledWidth = 0, scaledHeight = 0;
  bool rejectedScaleLogged = false;

  // The scale a request gets: finite and above 0, capped so that no raster
  // side passes kMaxCursorRasterSide; an invalid request keeps the current
  // scale. A rejection is logged once until a valid request.
  double limitScale(double s);
  // Rescales the PNG for `s`; the scale used.
  double checkUpdateScale(double s);
  QString key(double s);
};

// Alpha-weighted box shrink of an RGBA8888 image to w x h.
QImage boxShrink(const QImage& rgba, int w, int h);

// The built-in shapes: "-1" a ring with a centre dot (hot spot at its
// centre), "-2" the forbidden sign (hot spot 0, 0).
const CursorData& defaultCursor();
const CursorData& forbiddenCursor();
const QImage& defaultCursorImage();

// The native cursors of one window, by key.
class CustomCursorRegistry {
 public:
  void add(const QString& key, const QByteArray& png, int w, int h, double hotx, double hoty);
  void remove(const QString& key) { cursors_.erase(key); }
  std::optional<QCursor> cursor(const QString& key) const;
  size_t size() const { return cursors_.size(); }

 private:
  std::map<QString, QCursor> cursors_;
};

class CursorModel : public QObject {
  Q_OBJECT
 public:
  CursorModel(UiEngine& engine, FFI& ffi, FfiModel& model);
  ~CursorModel() override;

  const QString& id() const { return id_; }
  void setId(const QString& id);
  void updateCursorId();
  // A cursor image item of the stream [3, id, hotx, hoty, width, height, bytes].
  void onCursorItem(const QVariantList& item);
  void updateCursorData(const QString& id, double hotx, double hoty, int width, int height, const QByteArray& colors);
  // "cursor_position" {x, y}; a position that is no finite number within
  // ±kMaxCursorCoordinate is dropped.
  void updateCursorPosition(const QJsonObject& event);
  void restorePixels(const QString& id);
  // "cursor_data": the peer shows the shape of `id`, which the core keeps.
  void onShapeKept(const QString& id);

  // The shown shape's image (null: none; the page then paints the ring).
  const QImage* image();
  QPointF offset() const { return {x_, y_}; }
  double hotx() const { return hotx_; }
  double hoty() const { return hoty_; }
  QPointF displayOrigin() const { return origin_; }
  CursorData* currentData() { return current_; }
  bool controlRegained() const { return controlRegained_; }
  void setControlRegained(bool v) { controlRegained_ = v; }
  bool isConnIn2Secs();
  bool isPeerControlProtected() const;
  const std::optional<QString>& unavailableId() const { return unavailable_; }
  // The cached shape of `id` (none: never fetched).
  CursorData* shapeData(const QString& id);

  void updateDisplayOrigin(double x, double y, bool updateCursorPos = true);
  void initializeCursorAndCanvas();
  void disposeImages();

  // A native cursor of `shape` (none: the shown one) at `scale`; nullopt
  // means "let the widget below decide".
  std::optional<QCursor> buildCursorOfCache(CustomCursorRegistry& reg, CursorData* shape, double scale);
  QString nativeKey(CursorData& shape, double scale);

  // The mouse move the display-origin change sends (input model hook).
  std::function<void(double x, double y)> sendMouseMove;
  // The canvas offset reset of a display-origin change.
  std::function<void()> resetCanvasOffset;

 signals:
  void changed();

 private:
  struct CachedImage {
    QString id;
    QImage image;
    double hotx = 0, hoty = 0;
  };
  bool updateCurData();
  void evictImages();
  void markUnavailable(const QString& id);
  bool updateCache(const QByteArray& colors, const QImage& image, const QString& id, int w,
                   double hotx, double hoty, int h);
  std::vector<CachedImage>::iterator findImage(const QString& id);
  void switchedAway(CursorData& shape);
  void registered(CursorData& shape);

  UiEngine& engine_;
  FFI& ffi_;
  FfiModel& model_;
  std::optional<QImage> image_;
  std::vector<CachedImage> images_;  // oldest first
  CursorData* current_ = nullptr;
  std::map<QString, std::unique_ptr<CursorData>> data_;
  std::set<QString> registeredKeys_, restoring_, registeredIds_;
  std::vector<QString> retained_;  // oldest first, at most kMaxRetainedCursorPixels
  double x_ = -10000, y_ = -10000;
  QString id_ = QStringLiteral("-1");
  double hotx_ = 0, hoty_ = 0;
  QPointF origin_;
  std::optional<qint64> firstPositionMs_;
  bool controlRegained_ = true;
  qint64 lastPeerMoveMs_;
  int instance_;
  std::optional<QString> unavailable_, shownKey_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
