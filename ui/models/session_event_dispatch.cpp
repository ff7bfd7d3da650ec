#include "ui/models/session_event_dispatch.hpp"

#include <QDebug>
#include <QPointer>
#include <QWidget>
#include <array>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/session_action_dialogs.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"
#include "ui/common/window_utils.hpp"
#include "veltrano_session_events.hpp"

namespace veltrano::ui {
namespace {

namespace ev = marivolte::session_events;

using Handler = void (*)(FfiModel&, const QString& peerId, const QString& name, const QJsonObject& e);

QString text(const QJsonObject& e, const char* key) { return e.value(key).toString(); }

void slot(const SessionSlots::Row& r, const QString& name, const QJsonObject& e) {
  if (r) r(name, e);
}

void onUrlSchemeReceived(FfiModel& m, const QJsonObject& e) {
  UiEngine& engine = m.engine();
  const QString url = text(e, "url").trimmed();
  const QString prefix = engine.core().main_uri_prefix_sync();
  if (!prefix.isEmpty() && url.startsWith(prefix) && m.hooks.handleUriLink && m.hooks.handleUriLink(url)) return;
  if (url == QLatin1String("close")) {
    qInfo() << "closing all instances";
    engine.manager().closeAllSubWindows();
    if (QWidget* w = engine.window()) w->close();
    return;
  }
  windowOnTop(engine);
}

struct Row {
  const char* name;
  Handler run;
};

// The rows in the order of the shared list of names.
constexpr Row kRows[] = {
    {ev::msgbox, [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { m.handleMsgBox(e); }},
    {ev::close_connection,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject&) { closeConnection(m.engine(), p); }},
    {ev::toast, [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { m.handleToast(e); }},
    {ev::set_multiple_windows_session,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) {
       showWindowsSessionsDialog({m.engine(), m.dialogs(), m.parent().sessionIdBytes(), m.sessionId()},
                                 "Multiple Windows sessions found", "Please select the session you want to connect to",
                                 text(e, "windows_sessions"));
     }},
    {ev::peer_info, [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) { m.handlePeerInfo(e, p, false); }},
    {ev::sync_peer_info,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) { m.handleSyncPeerInfo(e, p); }},
    {ev::sync_platform_additions,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { m.handlePlatformAdditions(e); }},
    {ev::connection_ready,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) {
       // The connection told of before has ended: the tab claims none.
       if (text(e, "closed") == "true") {
         if (auto* t = ConnectionTypeState::find(m.engine(), p)) t->clear();
         return;
       }
       m.setConnectionType(p, text(e, "secure") == "true", text(e, "direct") == "true", text(e, "stream_type"),
                           text(e, "by_address") == "true");
       m.resetRestartReconnectState();
     }},
    {ev::switch_display,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) { m.handleSwitchDisplay(e, p); }},
    {ev::cursor_id,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       m.cachedPeerData.lastCursorId = e;
       slot(m.hooks.cursor, n, e);
     }},
    // A shape the core now keeps.
    {ev::cursor_data,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       m.cachedPeerData.lastCursorId = QJsonObject{{"id", e.value("id")}};
       slot(m.hooks.cursor, n, e);
     }},
    {ev::cursor_position,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.cursor, n, e); }},
    {ev::permission, [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) { m.updatePermission(e, p); }},
    {ev::chat_client_mode,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.chat, n, e); }},
    // A line from a controlling peer: the connection-manager window shows it.
    {ev::chat_server_mode,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::terminal_response,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::file_dir, [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::empty_dirs, [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::job_progress,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::job_done, [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::job_error, [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::override_file_confirm,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::load_last_job,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::update_folder_files,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.file, n, e); }},
    {ev::add_connection,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::on_client_remove,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::update_quality_status,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.quality, n, e); }},
    {ev::update_block_input_state,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) {
       emit m.changed();
       if (e.contains("input_state")) BlockInputState::trySet(m.engine(), p, text(e, "input_state") == "on");
     }},
    {ev::update_privacy_mode,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject&) { m.updatePrivacyMode(p); }},
    {ev::show_elevation,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::cancel_msgbox,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) {
       m.dialogs().dismissByTag(m.sessionId() + "-" + text(e, "tag"));
     }},
    {ev::switch_back,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) {
       QPointer<UiEngine> engine(&m.engine());
       const QString peer = text(e, "peer_id");
       m.engine().core().session_switch_sides(m.parent().sessionIdBytes(), [engine, peer] {
         if (engine) closeConnection(*engine, peer);
       });
     }},
    {ev::portable_service_running,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.elevation, n, e); }},
    {ev::on_url_scheme_received,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { onUrlSchemeReceived(m, e); }},
    {ev::on_voice_call_waiting,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.chat, n, e); }},
    {ev::on_voice_call_started,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.chat, n, e); }},
    {ev::on_voice_call_closed,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.chat, n, e); }},
    {ev::update_voice_call_state,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::fingerprint,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) {
       // Kept with the session: a window the tab moves to shows it too.
       m.cachedPeerData.fingerprint = text(e, "fingerprint");
       auto s = FingerprintState::find(m.engine(), p);
       if (!s.ok()) {
         qWarning().noquote() << QString::fromStdString(s.error());
         return;
       }
       s.value()->set(m.cachedPeerData.fingerprint);
     }},
    {ev::sync_peer_hash_password_to_personal_ab,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       if (m.engine().platformFFI().isMain() && e.contains("id") && e.contains("hash")) slot(m.hooks.addressBook, n, e);
     }},
    {ev::cm_file_transfer_log,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) { slot(m.hooks.server, n, e); }},
    {ev::sync_peer_option,
     [](FfiModel& m, const QString& p, const QString& n, const QJsonObject& e) {
       const QString k = text(e, "k");
       if (k == "view-only") {
         m.setViewOnly(p, e.value("v").toBool());
       } else if (k == "keyboard_mode") {
         slot(m.hooks.input, n, e);
       } else if (k == "input_source") {
         m.engine().stateGlobal().getInputSource(true);
       }
     }},
    {ev::follow_current_display,
     [](FfiModel& m, const QString& p, const QString&, const QJsonObject& e) { m.handleFollowCurrentDisplay(e, p); }},
    {ev::use_texture_render,
     [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { m.handleUseTextureRender(e); }},
    {ev::record_status,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       const auto t = m.engine().currentWindowType;
       if (t == WindowType::RemoteDesktop || t == WindowType::ViewCamera) slot(m.hooks.recording, n, e);
     }},
    {ev::screenshot, [](FfiModel& m, const QString&, const QString&, const QJsonObject& e) { m.handleScreenshot(e); }},
    {ev::exit_relative_mouse_mode,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       if (m.hooks.leaveRelativeMouseMode) m.hooks.leaveRelativeMouseMode();
       slot(m.hooks.input, n, e);
     }},
    {ev::shortcut_triggered,
     [](FfiModel& m, const QString&, const QString& n, const QJsonObject& e) {
       if (e.value("action").isString()) slot(m.hooks.shortcuts, n, e);
     }},
};

constexpr auto kRowNames = [] {
  std::array<const char*, std::size(kRows)> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = kRows[i].name;
  return a;
}();

}  // namespace

std::span<const char* const> sessionEventRows() { return kRowNames; }

void dispatchSessionEvent(FfiModel& model, const QString& peerId, const QJsonObject& event) {
  const QString name = event.value("name").toString();
  for (const Row& r : kRows) {
    if (name == QLatin1String(r.name)) {
      r.run(model, peerId, name, event);
      return;
    }
  }
  qInfo().noquote() << "Event is not handled in the fixed branch: " + name;
}

std::function<void(const QJsonObject&)> startEventListener(FfiModel& model, const QString& peerId) {
  QPointer<FfiModel> m(&model);
  return [m, peerId](const QJsonObject& e) {
    if (m) dispatchSessionEvent(*m, peerId, e);
  };
}

void updateEventListener(FfiModel& model, const QString& peerId) {
  model.engine().platformFFI().setEventCallback(startEventListener(model, peerId));
}

}  // namespace veltrano::ui
