#include "ui/desktop/widgets/shared_views.hpp"

#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/common/core_bridge.hpp"
#include "ui/common/file_pictures.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/user_model.hpp"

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

QLabel* signLabel(SignPicture kind, QColor color, const QString& name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setPixmap(signPicture(kind, l->fontMetrics().height(), color));
  return l;
}

QWidget* infoLine(const QString& text, QColor color, const QString& name, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(signLabel(SignPicture::info, color, name + "-icon", w), 0, Qt::AlignTop);
  auto* t = plainTextLabel(text, name, w);
  t->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  t->setWordWrap(true);
  row->addWidget(t, 1);
  return w;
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

QWidget* netWorkErrorWidget(UiEngine& engine, UserModel& user, QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName("networkError");
  auto* col = new QVBoxLayout(view);
  col->setAlignment(Qt::AlignCenter);
  QLabel* tip = plainTextLabel(translate(engine, "network_error_tip"), "networkErrorTip", view);
  tip->setAlignment(Qt::AlignCenter);
  tip->setWordWrap(true);
  auto* retry = new QPushButton(translate(engine, "Retry"), view);
  retry->setObjectName("Retry");
  QLabel* error = plainTextLabel({}, "networkErrorText", view);
  error->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error->setStyleSheet("color: red; font-size: 11pt;");
  error->setWordWrap(true);
  error->setAlignment(Qt::AlignCenter);
  col->addWidget(tip, 0, Qt::AlignCenter);
  col->addWidget(retry, 0, Qt::AlignCenter);
  col->addWidget(error, 0, Qt::AlignCenter);
  QPointer<UserModel> u(&user);
  QObject::connect(retry, &QPushButton::clicked, view, [u] {
    if (u) u->refreshCurrentUser();
  });
  auto refresh = [tip, error, u] {
    if (!u) return;
    tip->setVisible(!u->serverReportedError());
    error->setText(u->networkError().left(kMaxMsgTextChars));  // server text: plain and capped
  };
  refresh();
  QObject::connect(&user, &UserModel::changed, view, refresh);
  return view;
}

QLabel* loadPowered(UiEngine& engine, const QString& url, QWidget* parent) {
  if (isBuildinOptionOn(engine, "hide-powered-by-me")) return nullptr;
  auto* line = new QLabel(parent);
  line->setObjectName("poweredBy");
  line->setTextFormat(Qt::PlainText);
  line->setText(translate(engine, "powered_by_me"));
  QFont f = line->font();
  f.setPointSize(9);
  f.setUnderline(true);
  line->setFont(f);
  QColor c = line->palette().color(QPalette::WindowText);
  c.setAlphaF(0.5);
  line->setStyleSheet(QString("color: %1; margin-top: 6px;").arg(c.name(QColor::HexArgb)));
  line->setCursor(Qt::PointingHandCursor);
  line->setMinimumWidth(0);
  line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // clipped when too long
  UiEngine* e = &engine;
  class Tap : public QObject {
   public:
    Tap(QObject* parent, std::function<void()> run) : QObject(parent), run_(std::move(run)) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonRelease) run_();
      return false;
    }

   private:
    std::function<void()> run_;
  };
  line->installEventFilter(new Tap(line, [e, url] { launchUrl(*e, url); }));
  return line;
}

QLabel* loadIcon(int size, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setObjectName("appIcon");
  icon->setFixedSize(size, size);
  // From the program's resources, never from the working directory.
  icon->setProperty("asset", "assets/icon.svg");
  icon->setPixmap(QIcon(QStringLiteral(":/assets/icon.svg")).pixmap(size, size));
  return icon;
}

namespace {

// One line whose font shrinks, down to 12 px, until the text fits.
class ShrinkingTitle : public QLabel {
 public:
  ShrinkingTitle(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    QFont f = font();
    f.setPixelSize(kTitleSize);
    setFont(f);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    QFont f = font();
    int px = kTitleSize;
    for (; px > kMinSize; --px) {
      f.setPixelSize(px);
      if (QFontMetrics(f).horizontalAdvance(text()) <= width()) break;
    }
    f.setPixelSize(px);
    if (f != font()) setFont(f);
  }

 private:
  static constexpr int kTitleSize = 22;
  static constexpr int kMinSize = 12;
};

// The "?" beside the title: drawn from the palette at paint time, so a theme
// switch while the page is up keeps it visible.
class HelpMark final : public QWidget {
 public:
  explicit HelpMark(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.5);
    p.setPen(QPen(c, 1));
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("?"));
  }
};

}  // namespace

QWidget* getConnectionPageTitle(UiEngine& engine, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("connectionPageTitle");
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* title = new ShrinkingTitle(translate(engine, "Control Remote Desktop"), row);
  title->setObjectName("connection-title");
  lay->addWidget(title, 1);
  auto* help = new HelpMark(row);
  help->setObjectName("connectionTitleHelp");
  help->setAccessibleName(translate(engine, "id_input_tip"));
  help->setToolTip(plainToolTip(translate(engine, "id_input_tip")));
  lay->addWidget(help);
  return row;
}

CustomAppBar::CustomAppBar(std::function<void(QPointF)> onPanUpdate, QWidget* parent)
    : QWidget(parent), onPanUpdate_(std::move(onPanUpdate)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CustomAppBar::sizeHint() const {
  return {parentWidget() != nullptr ? parentWidget()->width() : QWidget::sizeHint().width(), 56};
}

void CustomAppBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) last_ = event->globalPosition();
}

void CustomAppBar::mouseMoveEvent(QMouseEvent* event) {
  if (!last_) return;
  const QPointF now = event->globalPosition();
  const QPointF delta = now - *last_;
  last_ = now;
  if (onPanUpdate_) onPanUpdate_(delta);
}

void CustomAppBar::mouseReleaseEvent(QMouseEvent*) { last_.reset(); }

QPixmap svgColor(const QPixmap& icon, std::optional<QColor> color) {
  if (!color) return icon;
  QPixmap out = icon;
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), *color);
  return out;
}

std::optional<QColor> disabledTextColor(const QPalette& palette, bool enabled) {
  if (enabled) return std::nullopt;
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(0.6);
  return c;
}

}  // namespace veltrano::ui
