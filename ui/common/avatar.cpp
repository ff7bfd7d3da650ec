#include "ui/common/avatar.hpp"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

std::optional<QImage> decodeAvatarBytes(const QByteArray& bytes) {
  if (bytes.isEmpty() || bytes.size() > kMaxAvatarBytes) return std::nullopt;
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();  // from the header, nothing decoded yet
  if (!size.isValid() || size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide) return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> decodeDataAvatar(const QString& text) {
  const QString t = text.trimmed();
  if (!t.startsWith(QLatin1String("data:image/"))) return std::nullopt;
  // Base64 grows by 4/3: a longer text cannot hold a picture within the cap.
  if (t.size() > kMaxAvatarBytes / 3 * 4 + 256) return std::nullopt;
  const qsizetype comma = t.indexOf(QLatin1Char(','));
  if (comma <= 0) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(t.mid(comma + 1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decodeAvatarBytes(*decoded);
}

bool isOnApiServer(const QString& url, const QString& apiServer) {
  const QUrl u(url.trimmed()), api(apiServer.trimmed());
  if (!u.isValid() || !api.isValid() || api.host().isEmpty()) return false;
  const auto port = [](const QUrl& x) { return x.port(x.scheme() == QLatin1String("https") ? 443 : 80); };
  return (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) && u.scheme() == api.scheme() &&
         u.host().compare(api.host(), Qt::CaseInsensitive) == 0 && port(u) == port(api) && u.userInfo().isEmpty();
}

AvatarFetch::AvatarFetch(UiEngine& engine, const QString& url, OwnHttpRoute* own)
    : http_(std::make_unique<HttpService>(engine, own)) {
  QPointer<AvatarFetch> self(this);
  engine.core().main_get_api_server([self, url](const QString& api) {
    if (!self) return;
    if (!isOnApiServer(url, api)) {
      qWarning().noquote() << "An avatar off the API server is not fetched";
      self->finish(std::nullopt);
      return;
    }
    HttpRequest req;
    req.url = url.trimmed();
    self->http_->sendRequest(
        req,
        [self](HttpResult r) {
          if (!self) return;
          self->finish(r.ok() && r->statusCode == 200 ? decodeAvatarBytes(r->body) : std::nullopt);
        },
        static_cast<std::size_t>(kMaxAvatarBytes));
  });
}

AvatarFetch::~AvatarFetch() = default;

void AvatarFetch::finish(std::optional<QImage> image) {
  finished_ = true;
  image_ = std::move(image);
  emit done();
}

AvatarView::AvatarView(std::shared_ptr<AvatarFetch> fetch, int size, QWidget* fallback, std::optional<double> radius,
                       QWidget* parent)
    : QWidget(parent), fallback_(fallback), radius_(radius.value_or(size / 2.0)), fetch_(std::move(fetch)) {
  setFixedSize(size, size);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  if (fallback_ != nullptr) l->addWidget(fallback_);
  if (fetch_ && !fetch_->finished()) {
    connect(fetch_.get(), &AvatarFetch::done, this, [this] { show(fetch_->image()); });
    return;
  }
  auto image = fetch_ ? fetch_->image() : std::nullopt;
  QTimer::singleShot(0, this, [this, image] { show(image); });
}

AvatarView::AvatarView(UiEngine& engine, const QString& text, int size, QWidget* fallback, OwnHttpRoute* own,
                       std::optional<double> radius, QWidget* parent)
    : QWidget(parent), fallback_(fallback), radius_(radius.value_or(size / 2.0)) {
  setFixedSize(size, size);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  if (fallback_ != nullptr) l->addWidget(fallback_);
  const QString t = text.trimmed();
  if (t.startsWith(QLatin1String("http://")) || t.startsWith(QLatin1String("https://"))) {
    http_ = std::make_unique<HttpService>(engine, own);
    HttpRequest req;
    req.url = t;
    http_->sendRequest(
        req,
        [this](HttpResult r) {
          if (!r.ok() || r->statusCode != 200) {
            show(std::nullopt);
            return;
          }
          show(decodeAvatarBytes(r->body));
        },
        static_cast<std::size_t>(kMaxAvatarBytes));
    return;
  }
  auto image = decodeDataAvatar(t);
  QTimer::singleShot(0, this, [this, image] { show(image); });
}

AvatarView::~AvatarView() = default;

void AvatarView::show(std::optional<QImage> image) {
  image_ = image ? *image : QImage();
  if (fallback_ != nullptr) fallback_->setVisible(image_.isNull());
  update();
  emit loaded(!image_.isNull());
}

void AvatarView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(rect(), radius_, radius_);
  p.setClipPath(clip);
  const QImage cover = image_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  p.drawImage(QPoint((width() - cover.width()) / 2, (height() - cover.height()) / 2), cover);
}

}  // namespace veltrano::ui
