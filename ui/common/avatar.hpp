// Avatars from peer and server texts: a "data:image/" text or an http(s)
// address. Both are outside input, so the bytes are capped at 1 MiB (a
// fetch is cut off once its body passes that) and the picture's size is
// read from its header first: over 4096 × 4096 nothing is decoded and the
// fallback shows. A peer's address is fetched only from the configured API
// server, and once (AvatarFetch), however often its views are rebuilt.
// Threading: GUI thread.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace veltrano::ui {

class UiEngine;
class OwnHttpRoute;
class HttpService;

inline constexpr qsizetype kMaxAvatarBytes = qsizetype{1} << 20;
inline constexpr int kMaxAvatarSide = 4096;

// The picture of encoded bytes within the caps; none otherwise.
std::optional<QImage> decodeAvatarBytes(const QByteArray& bytes);
// The picture of a "data:image/...,<base64>" text; none for anything else or
// over the caps (the text's length is checked before any decoding).
std::optional<QImage> decodeDataAvatar(const QString& text);

// Whether an avatar address is on the API server's origin (its scheme, host
// and port); never for an empty API server.
bool isOnApiServer(const QString& url, const QString& apiServer);

// One avatar address fetched once: it asks the core for the API server and
// fetches only an address on it; views share it and are told when it ends.
class AvatarFetch : public QObject {
  Q_OBJECT
 public:
  AvatarFetch(UiEngine& engine, const QString& url, OwnHttpRoute* own = nullptr);
  ~AvatarFetch() override;
  bool finished() const { return finished_; }
  const std::optional<QImage>& image() const { return image_; }

 signals:
  void done();

 private:
  void finish(std::optional<QImage> image);
  std::unique_ptr<HttpService> http_;
  bool finished_ = false;
  std::optional<QImage> image_;
};

// A square avatar, cropped to cover and clipped round; the fallback while
// loading and whenever there is no picture.
class AvatarView : public QWidget {
  Q_OBJECT
 public:
  // The picture of a shared fetch (none: only the fallback).
  AvatarView(std::shared_ptr<AvatarFetch> fetch, int size, QWidget* fallback, std::optional<double> radius = std::nullopt,
             QWidget* parent = nullptr);
  // `own` is the HTTP layer's own route for http(s) avatars (may be null).
  AvatarView(UiEngine& engine, const QString& text, int size, QWidget* fallback, OwnHttpRoute* own = nullptr,
             std::optional<double> radius = std::nullopt, QWidget* parent = nullptr);
  ~AvatarView() override;
  bool hasImage() const { return !image_.isNull(); }

 signals:
  void loaded(bool hasImage);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void show(std::optional<QImage> image);
  QImage image_;
  QWidget* fallback_;
  double radius_;
  std::unique_ptr<HttpService> http_;
  std::shared_ptr<AvatarFetch> fetch_;
};

}  // namespace veltrano::ui
