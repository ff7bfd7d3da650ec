#include "ui/desktop/widgets/tabbar/connection_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>

#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/shared_utils.hpp"

namespace veltrano::ui {
namespace {

const QColor kSealed(0x32, 0xBE, 0xA6), kUnverified(0xE8, 0x9B, 0x1A), kClear(0xE0, 0x4F, 0x5F),
    kRelay(0x8A, 0x8A, 0x8A);

// The padlock at 18 by 18 (drawn at twice that for a sharp edge), open when
// the connection is in clear; the relay node at the right.
QPixmap drawMark(const QColor& color, bool closed, bool relayed, qreal dpr) {
  const int side = kConnectionIconSize;
  QPixmap pm(QSize(side, side) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal right = relayed ? 12.5 : 15.0;  // the lock leaves room for the node
  const QRectF body(right - 10.0, 8.0, 10.0, 8.0);
  QPen shackle(color, 1.8);
  shackle.setCapStyle(Qt::RoundCap);
  p.setPen(shackle);
  p.setBrush(Qt::NoBrush);
  QPainterPath arc;
  const qreal l = body.left() + 2.0, r = body.right() - 2.0;
  arc.moveTo(l, body.top());
  arc.lineTo(l, 5.5);
  arc.cubicTo(l, 1.5, r, 1.5, r, 5.5);
  // Open: the right leg stops short of the body.
  arc.lineTo(r, closed ? body.top() : 6.0);
  if (!closed) arc.translate(0, -1.5);
  p.drawPath(arc);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRoundedRect(body, 1.5, 1.5);
  if (relayed) {
    p.setPen(QPen(kRelay, 1.4));
    p.drawLine(QPointF(body.right(), 12.0), QPointF(15.0, 12.0));
    p.setPen(Qt::NoPen);
    p.setBrush(kRelay);
    p.drawEllipse(QPointF(15.5, 12.0), 2.2, 2.2);
  }
  return pm;
}

std::shared_ptr<void> heldEntry(UiEngine& engine, const QString& tag) {
  auto it = engine.instanceStore.find(tag);
  return it == engine.instanceStore.end() ? nullptr : it->second;
}

// Listens to `value` until the returned token is dropped.
template <class T>
std::shared_ptr<void> listenWhileHeld(Reactive<T>& value, std::function<void()> changed) {
  const size_t id = value.listen([changed = std::move(changed)](const T&) { changed(); });
  return std::shared_ptr<void>(nullptr, [&value, id](void*) { value.unlisten(id); });
}

}  // namespace

QString tabTooltip(const QString& connectionText, const QString& fingerprintLabel, const QString& fingerprint) {
  if (fingerprint.isEmpty()) return connectionText + "\n" + fingerprintLabel + ":\nN/A";
  // Lines of at most kFingerprintLine characters, broken after a space where
  // there is one: the lines joined give back every character.
  QStringList lines;
  QString rest = fingerprint;
  while (rest.size() > kFingerprintLine) {
    const qsizetype space = rest.lastIndexOf(' ', kFingerprintLine - 1);
    const qsizetype cut = space > 0 ? space + 1 : kFingerprintLine;
    lines << rest.left(cut);
    rest = rest.mid(cut);
  }
  lines << rest;
  return connectionText + "\n" + fingerprintLabel + ":\n" + lines.join("\n");
}

QString connectionToolTipText(UiEngine& engine, const QString& peerId) {
  ConnectionType* t = ConnectionTypeState::find(engine, peerId);
  if (!t || !t->isValid()) return {};
  QString text = getConnectionText(engine, t->secure.value() == "secure", t->direct.value().isEmpty(),
                                   t->streamType.value());
  if (t->byAddress.value())
    text += "\n" + translate(engine, "Dialled by address: the peer's identity is not verified");
  auto fp = FingerprintState::find(engine, peerId);
  return tabTooltip(text, translate(engine, "Fingerprint"), fp.ok() ? fp.value()->value() : QString());
}

ConnectionIcon::ConnectionIcon(UiEngine& engine, const QString& peerId, QWidget* parent)
    : QLabel(parent), engine_(engine), peer_(peerId) {
  setObjectName("connectionIcon");
  // The gap to the label is the icon's own: none while it is hidden.
  setContentsMargins(0, 0, kConnectionIconGap, 0);
  setFixedSize(kConnectionIconSize + kConnectionIconGap, kConnectionIconSize);
  QPointer<ConnectionIcon> self(this);
  auto changed = [self] {
    if (self) self->refresh();
  };
  if (auto held = heldEntry(engine, ConnectionTypeState::tag(peerId))) {
    held_.push_back(held);
    auto* t = static_cast<ConnectionType*>(held.get());
    stops_.push_back(listenWhileHeld(t->secure, changed));
    stops_.push_back(listenWhileHeld(t->direct, changed));
    stops_.push_back(listenWhileHeld(t->streamType, changed));
    stops_.push_back(listenWhileHeld(t->byAddress, changed));
  }
  if (auto held = heldEntry(engine, FingerprintState::tag(peerId))) {
    held_.push_back(held);
    stops_.push_back(listenWhileHeld(*static_cast<FingerprintState::Value*>(held.get()), changed));
  }
  refresh();
}

ConnectionIcon::~ConnectionIcon() {
  stops_.clear();  // before the states they listen to can go
  held_.clear();
}

void ConnectionIcon::refresh() {
  auto* t = held_.empty() ? nullptr : static_cast<ConnectionType*>(held_.front().get());
  if (!t || !t->isValid()) {
    mark_.clear();
    setHidden(true);
    return;
  }
  const bool secure = t->secure.value() == "secure", relayed = !t->direct.value().isEmpty();
  const bool unverified = secure && t->byAddress.value();
  mark_ = QString(secure ? "secure" : "insecure") + (unverified ? "_unverified" : "") + (relayed ? "_relay" : "");
  setPixmap(drawMark(secure ? (unverified ? kUnverified : kSealed) : kClear, secure, relayed, devicePixelRatioF()));
  setToolTip(plainToolTip(connectionToolTipText(engine_, peer_)));
  // Shown in its tab's row; a widget without a parent would be a window.
  if (parentWidget() != nullptr) setVisible(true);
}

ConnectionIcon* makeConnectionIcon(UiEngine& engine, const QString& peerId, QWidget* parent) {
  if (!ConnectionTypeState::find(engine, peerId)) return nullptr;
  return new ConnectionIcon(engine, peerId, parent);
}

}  // namespace veltrano::ui
