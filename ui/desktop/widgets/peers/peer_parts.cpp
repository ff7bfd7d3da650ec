#include "ui/desktop/widgets/peers/peer_parts.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "ui/common/foreign_text.hpp"
#include "ui/common/id_formatter.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/models/ab_model.hpp"

namespace veltrano::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = capPeerText(text);
  relayout();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  relayout();
}

void ElidedLabel::relayout() {
  const int w = width() > 0 ? width() : 10000;
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, w);
  if (shown != text()) setText(shown);
}

OnlineDot::OnlineDot(UiEngine& engine, bool online, int rightSpacing, QWidget* parent)
    : QWidget(parent), engine_(engine), online_(online) {
  setObjectName(QStringLiteral("online-dot"));
  setFixedSize(6 + rightSpacing, 6);
  setToolTip(translate(engine, online ? QStringLiteral("Online") : QStringLiteral("Offline")));
}

void OnlineDot::setOnline(bool online) {
  if (online == online_) return;
  online_ = online;
  setToolTip(translate(engine_, online ? QStringLiteral("Online") : QStringLiteral("Offline")));
  update();
}

void OnlineDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  p.drawEllipse(QRectF(0, 0, 6, 6));
}

TagDots::TagDots(QList<QColor> colors, int radius, QWidget* parent) : QWidget(parent), radius_(radius) {
  setObjectName(QStringLiteral("tag-dots"));
  std::reverse(colors.begin(), colors.end());
  colors_ = std::move(colors);
  setFixedSize(static_cast<int>(colors_.size()) * (radius_ + 1) + radius_ + 2, 2 * radius_ + 1);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TagDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.translate(width(), 0);  // the painter's origin is the right end
  const double r = radius_;
  for (int k = 0; k < colors_.size(); ++k) {
    const double x = -(k + 1) * (r + 1), y = r;
    p.setBrush(colors_[k]);
    if (k == colors_.size() - 1) {
      p.drawEllipse(QPointF(x, y), r, r);
      continue;
    }
    // A crescent: this circle minus the part its left neighbour covers.
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addEllipse(QPointF(x, y), r, r);
    QPainterPath cut;
    cut.addEllipse(QPointF(x - r, y), r, r);
    p.drawPath(path.subtracted(cut));
  }
}

PlatformBlock::PlatformBlock(const Peer& peer, int width, int iconSize, QWidget* parent)
    : QWidget(parent), color_(str2color(peer.id + peer.platform, 0x7F)),
      icon_(getPlatformImage(peer.platform, iconSize, this)) {
  setObjectName(QStringLiteral("platform-block"));
  setFixedWidth(width);
  setToolTip(plainToolTip(capPeerText(peer.platform)));
}

void PlatformBlock::resizeEvent(QResizeEvent*) {
  // Centred, unless the owner lays the icon out with its other lines.
  if (layout() == nullptr) icon_->move((width() - icon_->width()) / 2, (height() - icon_->height()) / 2);
}

void PlatformBlock::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), color_);
}

QString capPeerText(const QString& text) { return foreignText(text, kMaxPeerTextLength); }

QString peerTitle(const Peer& peer) { return capPeerText(peer.alias.isEmpty() ? formatID(peer.id) : peer.alias); }

QString peerSecondLine(const Peer& peer, bool hideUser) {
  if (hideUser) return capPeerText(peer.hostname);
  const QString at = !peer.username.isEmpty() && !peer.hostname.isEmpty() ? QStringLiteral("@") : QString();
  return capPeerText(peer.username + at + peer.hostname);
}

QString peerTagsTooltip(UiEngine& engine, const Peer& peer) {
  if (peer.tags.isEmpty()) return {};
  QStringList tags;
  for (const QString& t : peer.tags) tags << capPeerText(t);
  return translate(engine, QStringLiteral("Tags")) + QStringLiteral(": ") + tags.join(QStringLiteral(", "));
}

QList<QColor> peerTagColors(const Peer& peer, AbModel* ab) {
  QList<QColor> out;
  for (const QString& t : peer.tags.mid(0, kMaxTagDots))
    out << QColor::fromRgba(ab ? ab->getCurrentAbTagColor(t) : kAccentArgb);
  return out;
}

AutocompletePeerTile::AutocompletePeerTile(UiEngine& engine, PeerPtr peer, AbModel* ab, std::function<void()> onSelect,
                                           QWidget* parent)
    : QWidget(parent), peer_(std::move(peer)), onSelect_(std::move(onSelect)) {
  setObjectName(QStringLiteral("autocomplete-tile"));
  setFixedHeight(42);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(5, 0, 5, 5);
  row->setSpacing(0);
  row->addWidget(new PlatformBlock(*peer_, 42, 30, this));
  auto* right = new QWidget(this);
  right->setAutoFillBackground(true);
  auto* col = new QVBoxLayout(right);
  col->setContentsMargins(10, 2, 4, 2);
  col->setSpacing(0);
  auto* first = new QHBoxLayout;
  first->setSpacing(0);
  dot_ = new OnlineDot(engine, peer_->online, 8, right);
  first->addWidget(dot_);
  auto* title = new ElidedLabel(peerTitle(*peer_), right);
  title->setObjectName(QStringLiteral("tile-title"));
  first->addWidget(title, 1);
  if (!peer_->alias.isEmpty()) {
    auto* raw = new QLabel(QStringLiteral("(") + capPeerText(peer_->id) + QStringLiteral(")"), right);
    raw->setTextFormat(Qt::PlainText);
    raw->setObjectName(QStringLiteral("tile-raw-id"));
    raw->setContentsMargins(5, 0, 5, 0);
    first->addWidget(raw);
  }
  col->addLayout(first);
  auto* second = new ElidedLabel(peerSecondLine(*peer_), right);
  second->setObjectName(QStringLiteral("tile-second-line"));
  QFont f = second->font();
  f.setPixelSize(11);
  second->setFont(f);
  QPalette pal = second->palette();
  QColor dim = pal.color(QPalette::WindowText);
  dim.setAlphaF(0.6f);  // under the title, as on the peer cards
  pal.setColor(QPalette::WindowText, dim);
  second->setPalette(pal);
  col->addWidget(second);
  row->addWidget(right, 1);
  tagColors_ = peerTagColors(*peer_, ab);
  if (!tagColors_.isEmpty()) dots_ = new TagDots(tagColors_, 3, this);
  setToolTip(plainToolTip(peerTagsTooltip(engine, *peer_)));
}

void AutocompletePeerTile::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (dots_) {
    dots_->move(width() - dots_->width() - 10, 5);
    dots_->raise();
  }
}

void AutocompletePeerTile::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onSelect_) onSelect_();
}

}  // namespace veltrano::ui
