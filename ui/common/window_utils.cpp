#include "ui/common/window_utils.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QWidget>

#include "ui/common/foreign_text.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {

// A label longer than this is cut: peer records come from outside.
constexpr qsizetype kMaxLabelLength = 128;

QString getWindowName(UiEngine& engine, std::optional<WindowType> overrideType) {
  const QString name = engine.appName();
  switch (overrideType ? *overrideType : engine.currentWindowType.value_or(WindowType::Unknown)) {
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    default: return name;
  }
}

QString getDesktopTabLabel(UiEngine& engine, const QString& peerId, const QString& alias) {
  QString label = alias.isEmpty() ? peerId : alias;
  const QString record = engine.core().main_get_peer_sync(peerId);
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(record.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    qWarning().noquote() << "Failed to get hostname:" << (record.isEmpty() ? "no record" : err.errorString());
    return label.left(kMaxLabelLength);
  }
  const QString host = doc.object().value(QStringLiteral("info")).toObject().value(QStringLiteral("hostname")).toString();
  if (!host.isEmpty() && !label.toLower().contains(host.toLower())) label += "@" + host;
  return label.left(kMaxLabelLength);
}

QString getWindowNameWithId(UiEngine& engine, const QString& peerId, std::optional<WindowType> overrideType) {
  const QString alias =
      engine.core().main_get_peer_option_sync(peerId, QStringLiteral("alias"));
  // The id of a controlling peer, or an alias, is the peer's word: one line.
  return foreignText(getDesktopTabLabel(engine, peerId, alias), kMaxTitleLabel, Breaks::spaces, true) + " - " +
         getWindowName(engine, overrideType);
}

void openMonitorInNewTabOrWindow(UiEngine& engine, int display, const QString& peerId, int displayCount,
                                 std::optional<QRectF> screenRect) {
  QJsonObject o{{"window_id", engine.stateGlobal().windowId},
                {"peer_id", peerId},
                {"display", display},
                {"display_count", displayCount},
                {"window_type", static_cast<int>(engine.currentWindowType.value_or(WindowType::RemoteDesktop))}};
  if (screenRect) {
    o.insert("screen_rect", QJsonObject{{"l", screenRect->left()}, {"t", screenRect->top()},
                                        {"r", screenRect->right()}, {"b", screenRect->bottom()}});
  }
  engine.manager().call(WindowType::Main, QStringLiteral("open_monitor_session"),
                        QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

void sessionRefreshVideo(UiEngine& engine, const QByteArray& sessionId, int currentDisplay, int displayCount) {
  if (currentDisplay != -1) {
    engine.core().session_refresh(sessionId, currentDisplay);
    return;
  }
  for (int i = 0; i < displayCount; ++i) engine.core().session_refresh(sessionId, i);
}

bool AndroidDocuments::isRoot(const QString& path) {
  static const QRegularExpression root(QStringLiteral("^/@veltrano/tree/[^/]+/[^/]+$"));
  return root.match(path).hasMatch();
}

void sizeIncomingOnlyWindow(QWidget* window, bool home, QSize homePane) {
  if (window == nullptr) return;
  if (home) {
    window->setFixedSize(getIncomingOnlyHomeSize(homePane));
    return;
  }
  window->setMinimumSize(0, 0);
  window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  window->resize(kIncomingOnlySettingsSize);
}

void windowOnTop(UiEngine& engine, std::optional<int> windowId) {
  qInfo().noquote() << "Bring window '" + (windowId ? QString::number(*windowId) : QStringLiteral("null")) + "' on top";
  if (!windowId) {
    if (QWidget* w = engine.host().window(0)) {
      // The window manager may have iconified it without telling the tab.
      if (engine.stateGlobal().isMinimized || w->isMinimized()) w->showNormal();
      w->show();
      w->raise();
      w->activateWindow();
    }
    engine.manager().registerActiveWindow(0);
    return;
  }
  if (QWidget* w = engine.host().window(*windowId)) {
    // Out of the minimised state, kept maximised when it was.
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
  }
  engine.manager().call(WindowType::Main, QStringLiteral("show"), QVariantMap{{"id", *windowId}});
}

}  // namespace veltrano::ui
