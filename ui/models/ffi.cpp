#include "ui/models/ffi.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <algorithm>
#include <limits>

namespace veltrano::ui {

FFI::FFI(PlatformFFI& platform, QUuid sessionId) : platform_(platform), sessionId_(sessionId) {
  // The core converts only what the view shows, at the size it shows it.
  frames_->tellCore = [core = &platform_.core(), sid = sessionIdBytes()](int display, const std::optional<ShownPart>& at) {
    const auto n = [](int v) { return static_cast<quint64>(std::max(0, v)); };
    if (at) {
      core->session_set_shown_part(sid, n(display), n(at->source.width()), n(at->source.height()), n(at->whole.width()),
                                   n(at->whole.height()), n(at->part.x()), n(at->part.y()), n(at->part.width()),
                                   n(at->part.height()));
    } else {
      core->session_set_shown_part(sid, n(display), 0, 0, 0, 0, 0, 0, 0, 0);
    }
  };
}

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
  QList<int> displays;
  if (s.displays) {
    for (int d : *s.displays) displays.push_back(d);
  }
  if (!s.tabWindowId) {
    core.session_add_sync(sid, peerId, s.isFileTransfer, s.isViewCamera, s.isPortForward, s.isRdp, s.isTerminal,
                          s.switchUuid, s.forceRelay, s.password, s.isSharedPassword, s.connToken, s.loginMethod);
  } else if (s.display) {
    if (!s.displays) {
      qWarning().noquote() << "Unreachable, failed to add existed session to" << peerId
                           << ", the displays is null while display is" << *s.display;
      return false;
    }
    const QString r = core.session_add_existed_sync(peerId, sid, displays, s.isViewCamera);
    if (!r.isEmpty()) {
      qWarning().noquote() << "Unreachable, failed to add existed session to" << peerId << "," << r;
      return false;
    }
  }
  auto sink = [this, alive = std::weak_ptr<bool>(alive_)](const QVariant& item) {
    if (!alive.expired()) onStreamItem(item);
  };
  // A frame notice is met where it arrives: the parked frame is read and
  // scaled for the view there, off the GUI thread.
  auto arrival = [frames = frames_, bridge = &core,
                  text = QUuid::fromRfc4122(sid).toString(QUuid::WithoutBraces).toUtf8()](const QVariant& item) {
    const QVariantList l = item.toList();
    if (l.size() < 2 || l[0].toInt() != 1) return;
    bool ok = false;
    const qlonglong display = l[1].toLongLong(&ok);
    if (!ok || display < 0 || display > std::numeric_limits<int>::max()) return;
    if (const auto f = bridge->rgbaFrame(text, static_cast<std::size_t>(display)); f && f->data != nullptr)
      frames->arrive(static_cast<int>(display), *f);
  };
  if (!s.tabWindowId || !s.display || !s.displays) {
    core.session_start_with_arrival(sid, peerId, sink, arrival);
  } else {
    core.session_start_with_displays_with_arrival(sid, peerId, displays, sink, arrival);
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
      const auto size = static_cast<qint64>(core.session_get_rgba_size(sid, static_cast<quint64>(display)));
      if (size <= 0 || !onFrame) {
        core.session_next_rgba(sid, display);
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
  if (closeSession) platform_.core().session_close(sessionIdBytes());
  qInfo().noquote() << "model" << id_ << "closed";
  id_.clear();
}

}  // namespace veltrano::ui
