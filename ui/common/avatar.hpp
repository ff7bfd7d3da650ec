// Avatars from peer and server texts: a "data:image/" text or an http(s)
// address. Both are outside input, so the bytes are capped at 1 MiB before
// decoding and the picture's size is read from its header first: over
// 4096 × 4096 nothing is decoded and the fallback shows.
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

// A square avatar, cropped to cover and clipped round; the fallback while
// loading and whenever there is no picture.
class AvatarView : public QWidget {
  Q_OBJECT
 public:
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
};

}  // namespace veltrano::ui
