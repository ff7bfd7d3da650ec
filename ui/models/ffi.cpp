#include "ui/models/ffi.hpp"

#include <QDebug>
#include <QJsonDocument>

namespace veltrano::ui {

FFI::FFI(PlatformFFI& platform, QUuid sessionId) : platform_(platform), sessionId_(sessionId) {}

bool FFI::start(const QString& peerId, const Start& s) {
  closed_ = false;
  connType_ = s.isFileTransfer  ? ConnType::fileTransfer
              : s.isViewCamera  ? ConnType::viewCamera
              : s.isPortForward ? ConnType::portForward
              : s.isTerminal    ? ConnType::terminal
                                : ConnType::defaultConn;
  if (connType_ == ConnType::defaultConn && chat) chat->resetClientMode();
  auto& core = platform_.core();
  const QByteArray sid = sessionIdBytes();
  QVariantList displays;
  if (s.displays) {
    for (int d : *s.displays) displays.push_back(d);
  }
  if (!s.tabWindowId) {
    core.callSync(QStringLiteral("session_add_sync"),
                  {sid, peerId, s.isFileTransfer, s.isViewCamera, s.isPortForward, s.isRdp, s.isTerminal, s.switchUuid,
                   s.forceRelay, s.password, s.isSharedPassword, s.connToken ? QVariant(*s.connToken) : QVariant(),
                   s.loginMethod});
  } else if (s.display) {
    if (!s.displays) {
      qWarning().noquote() << "Unreachable, failed to add existed session to" << peerId
                           << ", the displays is null while display is" << *s.display;
      return false;
    }
    const QString r = core.callSync(QStringLiteral("session_add_existed_sync"), {peerId, sid, displays, s.isViewCamera})
                          .toString();
    if (!r.isEmpty()) {
      qWarning().noquote() << "Unreachable, failed to add existed session to" << peerId << "," << r;
      return false;
    }
  }
  auto sink = [this, alive = std::weak_ptr<bool>(alive_)](const QVariant& item) {
    if (!alive.expired()) onStreamItem(item);
  };
  if (!s.tabWindowId || !s.display || !s.displays) {
    core.startStream(QStringLiteral("session_start"), {sid, peerId}, sink);
  } else {
    core.startStream(QStringLiteral("session_start_with_displays"), {sid, peerId, displays}, sink);
  }
  id_ = peerId;
  return true;
}

void FFI::onStreamItem(const QVariant& item) {
  if (closed_) return;
  const QVariantList l = item.toList();
  if (l.isEmpty()) return;
  auto& core = platform_.core();
  const QByteArray sid = sessionIdBytes();
  switch (l[0].toInt()) {
    case 0: {
      const QString text = l.value(1).toString();
      if (text == QLatin1String("close")) {
        closed_ = true;
        qInfo() << "Exit session event loop";
        return;
      }
      QJsonParseError err{};
      const auto doc = QJsonDocument::fromJson(text.toUtf8(), &err);
      if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning().noquote() << "json.decode fail1():" << err.errorString();
        return;
      }
      if (onEvent) onEvent(doc.object());
      return;
    }
    case 1: {
      const int display = l.value(1).toInt();
      const auto size = core.callSync(QStringLiteral("session_get_rgba_size"), {sid, display}).toLongLong();
      if (size <= 0 || !onFrame) {
        core.callSync(QStringLiteral("session_next_rgba"), {sid, display});
        return;
      }
      onFrame(display, static_cast<qsizetype>(size));
      return;
    }
    case 2:
      qInfo().noquote() << "EventToUI_Texture display:" << l.value(1).toInt() << ", gpuTexture:" << l.value(2).toBool();
      if (onTexture) onTexture(l.value(1).toInt(), l.value(2).toBool());
      return;
    case 3:
      if (onCursorImage) onCursorImage(l);
      return;
    default:
      return;
  }
}

void FFI::close(bool closeSession) {
  closed_ = true;
  if (closeSession) platform_.core().call(QStringLiteral("session_close"), {sessionIdBytes()});
  qInfo().noquote() << "model" << id_ << "closed";
  id_.clear();
}

}  // namespace veltrano::ui
