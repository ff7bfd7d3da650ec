#include "ui/common/main_window_methods.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ui/common/connect.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/url_links.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {

namespace {

QJsonObject edges(const QRect& r) {
  return {{"l", double(r.left())}, {"t", double(r.top())}, {"r", double(r.left() + r.width())},
          {"b", double(r.top() + r.height())}};
}

std::optional<WindowType> windowTypeByName(const QString& name) {
  for (int i = 0; i <= 6; ++i) {
    const auto t = static_cast<WindowType>(i);
    if (windowTypeName(t) == name) return t;
  }
  return std::nullopt;
}

QString argText(const QVariant& arg) {
  if (arg.typeId() == QMetaType::QString) return arg.toString();
  if (!arg.isValid() || arg.isNull()) return QStringLiteral("null");
  return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(arg.toMap())).toJson(QJsonDocument::Compact));
}

}  // namespace

bool isChattyMethod(const QString& method) { return method == QLatin1String("bump_mouse"); }

QVariant mainWindowMethodHandler(UiEngine& engine, const MainWindowHooks& hooks, const QString& method,
                                 const QVariant& arg, int from) {
  if (!isChattyMethod(method))
    qInfo().noquote() << "[Main] call " + method + " with args " + argText(redactValue(arg)) + " from window " +
                             QString::number(from);
  const QVariantMap m = arg.toMap();
  auto& manager = engine.manager();
  if (method == QLatin1String("main_window_on_top")) {
    windowOnTop(engine);
  } else if (method == QLatin1String("refresh_current_user")) {
    if (hooks.refreshCurrentUser) hooks.refreshCurrentUser();
  } else if (method == QLatin1String("get_screen_list")) {
    QJsonArray list;
    for (const ScreenInfo& s : engine.host().screens())
      list << QJsonObject{{"frame", edges(s.frame)}, {"visibleFrame", edges(s.visibleFrame)}, {"scaleFactor", s.scaleFactor}};
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
  } else if (method == QLatin1String("rebuild")) {
    engine.reloadCurrentWindow();
  } else if (method == QLatin1String("show") || method == QLatin1String("hide")) {
    if (!m.value("id").canConvert<int>()) return {};
    if (method == QLatin1String("show")) manager.registerActiveWindow(m.value("id").toInt());
    else manager.unregisterActiveWindow(m.value("id").toInt());
  } else if (method == QLatin1String("bump_mouse")) {
    return engine.host().platformCall(QStringLiteral("bumpMouse"), m);
  } else if (method == QLatin1String("connect")) {
    if (m.value("id").typeId() != QMetaType::QString) return {};
    ConnectOptions o;
    o.isFileTransfer = m.value("isFileTransfer").toBool();
    o.isViewCamera = m.value("isViewCamera").toBool();
    o.isTerminal = m.value("isTerminal").toBool();
    o.isTcpTunneling = m.value("isTcpTunneling").toBool();
    o.isRDP = m.value("isRDP").toBool();
    o.password = m.value("password").toString();
    o.isSharedPassword = m.value("isSharedPassword").toBool();
    if (m.value("connToken").isValid() && !m.value("connToken").isNull()) o.connToken = m.value("connToken").toString();
    o.loginMethod = m.value("loginMethod").toString();
    connectMainDesktop(engine, m.value("id").toString(), m.value("forceRelay").toBool(), o);
  } else if (method == QLatin1String("move_tab_to_new_window")) {
    const QStringList parts = arg.toString().split(QLatin1Char(','));
    std::optional<int> windowId;
    bool ok = false;
    const int w = parts.value(0).toInt(&ok);
    if (ok) windowId = w;
    else qWarning().noquote() << "Failed to parse window id '" + parts.value(0) + "': not an integer";
    const std::optional<WindowType> type = windowTypeByName(parts.value(3));
    if (!type) qWarning().noquote() << "Failed to parse window type '" + parts.value(3) + "': no such window type";
    if (windowId && type && hooks.moveTabToNewWindow) hooks.moveTabToNewWindow(*windowId, parts.value(1), parts.value(2), *type);
  } else if (method == QLatin1String("open_monitor_session")) {
    const QJsonObject o = QJsonDocument::fromJson(arg.toString().toUtf8()).object();
    if (!o.value("peer_id").isString()) return {};
    manager.openMonitorSession(o.value("window_id").toInt(), o.value("peer_id").toString(), o.value("display").toInt(),
                               o.value("display_count").toInt(), parseParamScreenRect(o.toVariantMap()),
                               o.value("window_type").toInt());
  } else if (method == QLatin1String("remote_window_coords")) {
    bool ok = false;
    const int id = arg.toString().toInt(&ok);
    if (!ok || !hooks.otherRemoteWindowCoords) return {};
    return hooks.otherRemoteWindowCoords(id);
  }
  return {};
}

}  // namespace veltrano::ui
