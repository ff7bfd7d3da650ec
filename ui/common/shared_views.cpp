#include "ui/common/shared_views.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QPointer>
#include <QResizeEvent>
#include <QToolButton>
#include <memory>

#include "ui/common/file_pictures.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"

namespace veltrano::ui {

QLabel* unreadMessageCountBuilder(Reactive<int>* count, int size, int fontSize, QWidget* parent) {
  auto* badge = new QLabel(parent);
  badge->setObjectName("unreadCount");
  badge->setTextFormat(Qt::PlainText);
  badge->setAlignment(Qt::AlignCenter);
  badge->setMinimumSize(size, size);
  badge->setFixedHeight(size);
  badge->setStyleSheet(QString("#unreadCount { background: red; color: white; border-radius: %1px; font-size: %2px; }")
                           .arg(size / 2)
                           .arg(fontSize));
  auto show = [badge](int n) {
    badge->setText(QString::number(n));
    badge->setVisible(n >= 1);
  };
  show(count ? count->value() : 0);
  if (count) {
    QPointer<QLabel> alive(badge);
    count->listen([alive, show](const int& n) {
      if (alive) show(n);
    });
  }
  return badge;
}

namespace {

// Keeps the badge at the icon's top-right corner.
class TopRightBadge : public QWidget {
 public:
  TopRightBadge(Reactive<int>* count, QWidget* icon, QWidget* parent) : QWidget(parent), icon_(icon) {
    icon_->setParent(this);
    badge_ = unreadMessageCountBuilder(count, 12, 8, this);
    setMinimumSize(icon_->sizeHint());
  }
  QSize sizeHint() const override { return icon_->sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    icon_->setGeometry(rect());
    badge_->adjustSize();
    badge_->move(width() - badge_->width(), 0);
    badge_->raise();
  }

 private:
  QWidget* icon_;
  QLabel* badge_;
};

}  // namespace

QWidget* unreadTopRightBuilder(Reactive<int>* count, QWidget* icon, QWidget* parent) {
  if (icon == nullptr) {
    auto* chat = new QLabel(QStringLiteral("\u2709"));
    chat->setProperty("asset", "assets/chat.svg");
    icon = chat;
  }
  return new TopRightBadge(count, icon, parent);
}

QString platformImageAsset(const QString& platform) {
  if (platform.isEmpty()) return {};
  if (platform == QLatin1String("Mac OS")) return "assets/mac.svg";
  if (platform == QLatin1String("Linux")) return "assets/linux.svg";
  if (platform == QLatin1String("Android")) return "assets/android.svg";
  return "assets/win.svg";
}

QLabel* getPlatformImage(const QString& platform, int size, QWidget* parent) {
  auto* image = new QLabel(parent);
  image->setObjectName("platformImage");
  image->setFixedSize(size, size);
  const QString asset = platformImageAsset(platform);
  image->setProperty("asset", asset);
  // Drawn here: the build ships no picture files.
  if (!asset.isEmpty()) image->setPixmap(platformPicture(platformPictureOf(platform), size));
  return image;
}

QWidget* buildErrorBanner(UiEngine& engine, std::function<void()> onClose, Reactive<QString>& error,
                          Reactive<bool>& loading, QWidget* parent) {
  auto* banner = new QWidget(parent);
  banner->setObjectName("errorBanner");
  banner->setAttribute(Qt::WA_StyledBackground);
  banner->setStyleSheet(
      QString("#errorBanner { background: %1; }").arg(MyTheme::current().color.errorBannerBackground.name(QColor::HexArgb)));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(0, 0, 0, 14);
  row->addStretch(1);
  auto* info = new QLabel(QStringLiteral("\u24D8"), banner);
  info->setStyleSheet("color: #F95151");
  row->addWidget(info);
  QLabel* text = plainTextLabel(QString(), "errorText", banner);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text);
  auto* close = new QToolButton(banner);
  close->setObjectName("closeError");
  close->setText(QStringLiteral("\u2715"));
  QObject::connect(close, &QToolButton::clicked, banner, [onClose] {
    if (onClose) onClose();
  });
  row->addWidget(close);
  row->addStretch(1);
  UiEngine* e = &engine;
  auto refresh = [e, banner, text, &error, &loading] {
    const QString shown = translate(*e, error.value()).left(kMaxMsgTextChars);
    text->setText(shown);
    text->setToolTip(plainToolTip(shown));
    banner->setVisible(!loading.value() && !error.value().isEmpty());
  };
  refresh();
  QPointer<QWidget> alive(banner);
  error.listen([alive, refresh](const QString&) {
    if (alive) refresh();
  });
  loading.listen([alive, refresh](const bool&) {
    if (alive) refresh();
  });
  return banner;
}

}  // namespace veltrano::ui
