#include "ui/common/multi_window_manager.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {

namespace {
QJsonValue opt(const std::optional<QString>& v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
QJsonValue opt(const std::optional<bool>& v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// QJsonObject sorts its keys; the start arguments keep their order, so they
// are written member by member.
QString ordered(const std::vector<std::pair<QString, QJsonValue>>& members) {
  QString out = QStringLiteral("{");
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    QJsonArray a{v};
    const QString item = QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    out += QString::fromUtf8(QJsonDocument(QJsonArray{k}).toJson(QJsonDocument::Compact)).mid(1).chopped(1) + ':' +
           item.mid(1).chopped(1);
  }
  return out + '}';
}
}  // namespace

QString VeltranoMultiWindowManager::sessionArgs(WindowType type, const QString& peerId, const SessionValues& v) {
  std::vector<std::pair<QString, QJsonValue>> m{{"type", static_cast<int>(type)}, {"id", peerId},
                                                {"password", opt(v.password)}, {"forceRelay", opt(v.forceRelay)}};
  if (v.switchUuid) m.emplace_back("switch_uuid", *v.switchUuid);
  if (v.isRDP) m.emplace_back("isRDP", *v.isRDP);
  if (v.isSharedPassword) m.emplace_back("isSharedPassword", *v.isSharedPassword);
  if (v.connToken) m.emplace_back("connToken", *v.connToken);
  if (!v.loginMethod.isEmpty()) m.emplace_back("loginMethod", v.loginMethod);
  return ordered(m);
}

QList<int> VeltranoMultiWindowManager::windowIds(WindowType type) const {
  if (type == WindowType::Main) return {0};
  auto it = ids_.find(type);
  return it == ids_.end() ? QList<int>{} : it->second;
}

void VeltranoMultiWindowManager::call(WindowType type, const QString& method, const QVariant& arg, Answer done) {
  const QList<int> ids = windowIds(type);
  if (ids.isEmpty()) {
    if (done) done({});
    return;
  }
  int target = ids.first();
  for (int id : ids) {
    if (active_.contains(id)) {
      target = id;
      break;
    }
  }
  engine_.host().invokeMethod(target, method, arg, engine_.ownWindowId(), std::move(done));
}

void VeltranoMultiWindowManager::newRemoteDesktop(const QString& peerId, const SessionValues& v) {
  newSession(WindowType::RemoteDesktop, QStringLiteral("new_remote_desktop"), peerId, v);
}
void VeltranoMultiWindowManager::newFileTransfer(const QString& peerId, const SessionValues& v) {
  newSession(WindowType::FileTransfer, QStringLiteral("new_file_transfer"), peerId, v);
}
void VeltranoMultiWindowManager::newViewCamera(const QString& peerId, const SessionValues& v) {
  newSession(WindowType::ViewCamera, QStringLiteral("new_view_camera"), peerId, v);
}
void VeltranoMultiWindowManager::newPortForward(const QString& peerId, bool isRDP, SessionValues v) {
  v.isRDP = isRDP;
  newSession(WindowType::PortForward, QStringLiteral("new_port_forward"), peerId, v);
}

void VeltranoMultiWindowManager::askInTurn(QList<int> ids, const QString& method, const QVariant& arg,
                                           std::function<void()> none) {
  if (ids.isEmpty()) {
    none();
    return;
  }
  const int id = ids.takeFirst();
  engine_.host().invokeMethod(id, method, arg, engine_.ownWindowId(),
                              [this, ids, method, arg, none](const QVariant& answer) {
                                if (answer.toBool()) return;  // that window shows it and came to the front
                                askInTurn(ids, method, arg, none);
                              });
}

void VeltranoMultiWindowManager::newSession(WindowType type, const QString& method, const QString& peerId,
                                            const SessionValues& v) {
  const QString argText = sessionArgs(type, peerId, v);
  const bool openInTabs =
      type != WindowType::RemoteDesktop ||
      mainGetLocalBoolOptionSync(engine_, QStringLiteral("enable-open-new-connections-in-tabs"));
  const QList<int> ids = windowIds(type);
  if (ids.size() >= 2 || !openInTabs) {
    askInTurn(ids, QStringLiteral("active_session"), peerId,
              [=, this] { newSessionInner(openInTabs, type, method, peerId, argText, std::nullopt); });
    return;
  }
  newSessionInner(openInTabs, type, method, peerId, argText, std::nullopt);
}

void VeltranoMultiWindowManager::newSessionInner(bool openInTabs, WindowType type, const QString& method,
                                                 const QString& peerId, const QString& argText,
                                                 std::optional<QRectF> screenRect) {
  const QList<int> ids = windowIds(type);
  if (openInTabs) {
    if (!ids.isEmpty()) {
      call(type, method, argText);
    } else {
      newSessionWindow(type, peerId, argText);
    }
    return;
  }
  for (int id : ids) {
    if (!inactive_.contains(id)) continue;
    // Placed while still hidden, as a new window is.
    if (!screenRect)
      placeSessionWindow(engine_, id, type, QJsonDocument::fromJson(argText.toUtf8()).object().toVariantMap());
    engine_.host().invokeMethod(id, method, argText, engine_.ownWindowId());
    if (method != QLatin1String("new_remote_desktop")) {
      if (QWidget* w = engine_.host().window(id)) w->show();
    }
    registerActiveWindow(id);
    return;
  }
  newSessionWindow(type, peerId, argText);
}

int VeltranoMultiWindowManager::newSessionWindow(WindowType type, const QString& peerId, const QString& argText) {
  const int id = engine_.host().createWindow(argText);
  if (id < 0) return id;
  QWidget* w = engine_.host().window(id);
  if (w != nullptr) {
    // Its frame is its own start's (cascaded, restored, beside its source), decided before this show.
    w->setWindowTitle(getWindowNameWithId(engine_, peerId, type));
    // A new window takes the keyboard as it opens: typing reaches it without a click.
    QTimer::singleShot(0, w, [w] {
      w->show();
      w->raise();
      w->activateWindow();
    });
  }
  registerActiveWindow(id);
  ids_[type].push_back(id);
  return id;
}

void VeltranoMultiWindowManager::newTerminal(const QString& peerId, const SessionValues& v) {
  QList<int> newestFirst = windowIds(WindowType::Terminal);
  std::reverse(newestFirst.begin(), newestFirst.end());
  std::vector<std::pair<QString, QJsonValue>> m{{"type", 5},
                                                {"id", peerId},
                                                {"password", opt(v.password)},
                                                {"forceRelay", opt(v.forceRelay)},
                                                {"isSharedPassword", opt(v.isSharedPassword)},
                                                {"connToken", opt(v.connToken)}};
  if (!v.loginMethod.isEmpty()) m.emplace_back("loginMethod", v.loginMethod);
  const QString argText = ordered(m);
  askInTurn(newestFirst, QStringLiteral("active_session"), peerId,
            [=, this] { newSessionWindow(WindowType::Terminal, peerId, argText); });
}

void VeltranoMultiWindowManager::moveTabToNewWindow(int windowId, const QString& peerId, const QString& sessionId,
                                                    WindowType type) {
  if (type != WindowType::RemoteDesktop && type != WindowType::ViewCamera) return;
  const QString argText = ordered({{"type", static_cast<int>(type)},
                                   {"id", peerId},
                                   {"tab_window_id", windowId},
                                   {"session_id", sessionId}});
  const QString method = type == WindowType::ViewCamera ? QStringLiteral("new_view_camera") : QStringLiteral("new_remote_desktop");
  newSessionInner(false, type, method, peerId, argText, std::nullopt);
}

void VeltranoMultiWindowManager::openMonitorSession(int windowId, const QString& peerId, int display,
                                                    int displayCount, std::optional<QRectF> screenRect,
                                                    int windowTypeIndex) {
  const bool camera = windowTypeIndex == 3;
  const WindowType type = camera ? WindowType::ViewCamera : WindowType::RemoteDesktop;
  QJsonArray displays;
  if (display == -1) {
    for (int i = 0; i < displayCount; ++i) displays.push_back(i);
  } else {
    displays.push_back(display);
  }
  std::vector<std::pair<QString, QJsonValue>> m{{"type", windowTypeIndex}, {"id", peerId},
                                                {"tab_window_id", windowId}, {"display", display},
                                                {"displays", displays}};
  if (screenRect) {
    m.emplace_back("screen_rect", QJsonObject{{"l", screenRect->left()}, {"t", screenRect->top()},
                                              {"r", screenRect->right()}, {"b", screenRect->bottom()}});
  }
  const QString argText = ordered(m);
  const QString method = camera ? QStringLiteral("new_view_camera") : QStringLiteral("new_remote_desktop");
  auto open = [=, this] { newSessionInner(false, type, method, peerId, argText, screenRect); };
  const QList<int> ids = windowIds(type);
  if (ids.size() < 2) {
    open();
    return;
  }
  askInTurn(ids, QStringLiteral("active_display_session"), text(QJsonObject{{"id", peerId}, {"display", display}}),
            open);
}

void VeltranoMultiWindowManager::registerActiveWindow(int id) {
  active_.insert(id);
  inactive_.remove(id);
  notify();
}

void VeltranoMultiWindowManager::unregisterActiveWindow(int id) {
  active_.remove(id);
  if (id != 0) inactive_.insert(id);
  notify();
}

QString VeltranoMultiWindowManager::getOtherRemoteWindowCoords(int windowId) {
  QJsonArray out;
  for (int id : windowIds(WindowType::RemoteDesktop)) {
    if (id == windowId || !active_.contains(id)) continue;
    if (auto it = coords_.find(id); it != coords_.end()) out.append(it->second);
  }
  refreshRemoteWindowCoords();
  return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

void VeltranoMultiWindowManager::refreshRemoteWindowCoords() {
  const QList<int> ids = windowIds(WindowType::RemoteDesktop);
  std::erase_if(coords_, [&](const auto& e) { return !ids.contains(e.first) || !active_.contains(e.first); });
  std::weak_ptr<bool> alive = alive_;
  for (int id : ids) {
    if (!active_.contains(id)) continue;
    engine_.host().invokeMethod(id, QStringLiteral("remote_window_coords"), QString(), engine_.ownWindowId(),
                                [this, alive, id](const QVariant& v) {
                                  if (alive.expired()) return;
                                  if (v.isNull() || !v.isValid() || v.toString().isEmpty()) coords_.erase(id);
                                  else coords_[id] = v.toString();
                                });
  }
}

void VeltranoMultiWindowManager::notify() {
  const auto copy = listeners_;
  for (const auto& l : copy) l();
}

void VeltranoMultiWindowManager::closeAllSubWindows() {
  for (WindowType type : {WindowType::RemoteDesktop, WindowType::FileTransfer, WindowType::ViewCamera,
                          WindowType::PortForward, WindowType::Terminal}) {
    const QList<int> ids = windowIds(type);
    for (qsizetype i = 0; i < ids.size(); ++i) {
      const int id = ids[i];
      if (type != WindowType::Terminal || i == ids.size() - 1) {
        qInfo().noquote() << "closing multi window, type: WindowType." + windowTypeName(type) << "id:" << id;
        saveWindowPosition(engine_, type, id, true);
      }
      engine_.host().setPreventClose(id, false);
      if (QWidget* w = engine_.host().window(id)) w->close();
      active_.remove(id);
    }
    clearWindowType(type);
  }
}

}  // namespace veltrano::ui
