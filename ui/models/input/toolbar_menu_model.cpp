#include "ui/models/input/toolbar_menu_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <memory>

#include "ui/common/connect.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/session_action_dialogs.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/input/wayland_keyboard_dialog.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {

namespace {

// Shared by all sessions of the process: the edit icon's press comes inside
// its entry's press, on the same event loop.
bool osPasswordEditPending = false;

bool buildin(UiEngine& e, const char* key) {
  return e.core().main_get_buildin_option(QString::fromLatin1(key)) == "Y";
}
bool permitted(const FfiModel& m, const char* key) { return m.permissions().value(key, true).toBool(); }
bool remoteDesktop(const ToolbarSession& s) { return s.ffi.connType() == ConnType::defaultConn; }
QByteArray sid(const ToolbarSession& s) { return s.ffi.sessionIdBytes(); }
bool atLeast(const ToolbarSession& s, const char* version) {
  return versionCmp(s.engine, s.model.pi.version, QString::fromLatin1(version)) >= 0;
}
ActionSession actionSession(const ToolbarSession& s) {
  return ActionSession{s.engine, s.model.dialogs(), sid(s), s.model.sessionId()};
}

// The handlers of a guarded session: none once its FFI is gone or closed.
struct Alive {
  QPointer<FfiModel> model;
  bool ok() const { return model && !model->parent().closed(); }
};

ConnectOptions flag(bool ConnectOptions::*member) {
  ConnectOptions o;
  o.*member = true;
  return o;
}

void connectAgain(const ToolbarSession& s, ConnectOptions o) {
  CoreBridge& core = s.engine.core();
  if (const std::optional<QString> token = core.session_get_conn_token(sid(s))) o.connToken = *token;
  o.loginMethod = core.session_get_common_sync(sid(s), "login_method", "").value_or(QString());
  connect(s.engine, s.peerId, o);
}

void refresh(const ToolbarSession& s) {
  sessionRefreshVideo(s.engine, sid(s), s.model.pi.currentDisplay, s.model.pi.displaysCount());
}

void screenshot(const ToolbarSession& s) {
  FfiModel& m = s.model;
  if (m.pi.currentDisplay == -1) {
    msgBox(s.engine, m.sessionId(), "custom-nook-nocancel-hasclose-info", "Take screenshot",
           "screenshot-merged-screen-not-supported-tip", "", m.dialogs());
    return;
  }
  s.engine.core().session_take_screenshot(sid(s), m.pi.currentDisplay);
  m.startScreenshotTimer();
}

void note(const ToolbarSession& s) {
  auto open = s.openNote;
  if (!s.engine.core().main_get_local_option("access_token").isEmpty()) {
    open();
    return;
  }
  QPointer<UiEngine> e(&s.engine);
  s.login([e, open](bool ok) {
    if (!ok || !e) return;
    e->host().invokeMethod(0, "refresh_current_user", QString(), e->startArgs.value("windowId").toInt());
    open();
  });
}

}  // namespace

std::optional<QString> toolbarShortcutText(const ToolbarSession& s, const QString& actionId) {
  return ShortcutDisplay::formatFor(s.engine.core(), actionId);
}

const QStringList& toolbarControlActionIds() {
  static const QStringList ids{"send_ctrl_alt_del", "restart_remote", "insert_lock",      "toggle_block_input",
                               "switch_sides",      "refresh",        "screenshot",       "reset_canvas",
                               "send_clipboard_keystrokes"};
  return ids;
}

std::vector<TTextMenu> toolbarControls(const ToolbarSession& sIn) {
  const ToolbarSession s = sIn;  // copied into the actions
  FfiModel& m = s.model;
  const PeerInfo& pi = m.pi;
  UiEngine& e = s.engine;
  CoreBridge& core = e.core();
  if (s.shortcuts != nullptr)
    for (const QString& id : toolbarControlActionIds()) s.shortcuts->removeAction(id);
  std::vector<TTextMenu> v;
  const bool rd = remoteDesktop(s);
  const bool kb = m.keyboard();
  const QString platform = pi.platform;
  const QByteArray id = sid(s);
  if (rd && kb && s.requestElevationOffered && s.requestElevationOffered()) {
    v.push_back({translate(e, "Request Elevation"), [s] { showRequestElevationDialog(actionSession(s)); }, {}, false, {}});
  }
  if (rd && kb && !buildin(e, "hide-toolbar-os-password")) {
    v.push_back({translate(e, "OS Password"), [s] { handleOsPasswordAction(s); }, [s] { handleOsPasswordEditIcon(s); },
                 false, {}});
  }
  if (rd && platform != "Android" && kb && !buildin(e, "hide-toolbar-send-clipboard-keystrokes")) {
    QPointer<FfiModel> mp(&m);
    QPointer<QWidget> host(s.toastHost);
    v.push_back({translate(e, "Send clipboard keystrokes"),
                 [mp, host] {
                   if (mp) sendClipboardKeystrokes(*mp, host);
                 },
                 {}, false, "send_clipboard_keystrokes"});
  }
  if (rd && platform == "Linux" && pi.isWayland()) {
    const bool allowed = option2bool(kWaylandKeyboardOption,
                                     core.main_get_peer_option_sync(s.peerId, kWaylandKeyboardOption));
    if (allowed || waylandPromptSuppression(e).isSuppressed(m.sessionId().toStdString())) {
      QPointer<FfiModel> mp(&m);
      QPointer<QWidget> host(s.toastHost);
      v.push_back({translate(e, "wayland-keyboard-input-reset-choice-tip"),
                   [mp, host] {
                     if (mp) resetWaylandKeyboardChoice(*mp, host);
                   },
                   {}, false, {}});
    }
  }
  if (rd) {
    v.push_back({translate(e, "Transfer file"), [s] { connectAgain(s, flag(&ConnectOptions::isFileTransfer)); }, {}, false, {}});
    if (!buildin(e, "hide-toolbar-view-camera") && !buildin(e, "hide-view-camera-menu"))
      v.push_back({translate(e, "View camera"), [s] { connectAgain(s, flag(&ConnectOptions::isViewCamera)); }, {}, false, {}});
    if (!buildin(e, "hide-toolbar-terminal") && !buildin(e, "hide-terminal-menu"))
      v.push_back({translate(e, "Terminal") + " (beta)", [s] { connectAgain(s, flag(&ConnectOptions::isTerminal)); }, {}, false, {}});
    if (!buildin(e, "hide-toolbar-tcp-tunneling") && !buildin(e, "hide-tcp-tunneling-menu"))
      v.push_back({translate(e, "TCP tunneling"), [s] { connectAgain(s, flag(&ConnectOptions::isTcpTunneling)); }, {}, false, {}});
    if (!core.is_disable_account() && s.login && s.openNote)
      v.push_back({translate(e, "Note"), [s] { note(s); }, {}, false, {}});
    v.push_back({{}, [] {}, {}, true, {}});
    if (!m.viewOnly && kb && (platform == "Linux" || pi.sasEnabled))
      v.push_back({translate(e, "Insert Ctrl + Alt + Del"), [&core, id] { core.session_ctrl_alt_del(id); },
                   {}, false, "send_ctrl_alt_del"});
    if (permitted(m, "restart") && (platform == "Linux" || platform == "Windows" || platform == "Mac OS")) {
      v.push_back({translate(e, "Restart remote device"),
                   [s, user = pi.username, host = pi.hostname] {
                     showRestartRemoteDevice(actionSession(s), s.peerId, user, host);
                   },
                   {}, false, "restart_remote"});
    }
    if (!m.viewOnly && kb)
      v.push_back({translate(e, "Insert Lock"), [&core, id] { core.session_lock_screen(id); }, {}, false,
                   "insert_lock"});
    if (kb && permitted(m, "block_input") && platform == "Windows") {
      auto* state = BlockInputState::find(e, s.peerId).ok() ? BlockInputState::find(e, s.peerId).value() : nullptr;
      const bool blocked = state != nullptr && state->value();
      const QString peer = s.peerId;
      UiEngine* ep = &e;
      v.push_back({translate(e, blocked ? "Unblock user input" : "Block user input"),
                   [ep, id, peer] {
                     auto st = BlockInputState::find(*ep, peer);
                     const bool now = st.ok() && st.value()->value();
                     ep->core().session_toggle_option(id, now ? "unblock-input" : "block-input");
                     if (st.ok()) st.value()->set(!now);
                   },
                   {}, false, "toggle_block_input"});
    }
    if (kb && platform != "Android" && atLeast(s, "1.2.0") && !buildin(e, "hide-toolbar-switch-sides") &&
        core.peer_get_sessions_count(s.peerId, static_cast<int>(s.ffi.connType())) == 1) {
      const QString peer = s.peerId;
      v.push_back({translate(e, "Switch Sides"), [s, peer] { showConfirmSwitchSidesDialog(actionSession(s), peer); }, {},
                   false, "switch_sides"});
    }
  }
  if (!pi.version.isEmpty()) v.push_back({translate(e, "Refresh"), [s] { refresh(s); }, {}, false, "refresh"});
  if ((rd || s.ffi.connType() == ConnType::viewCamera) && !buildin(e, "hide-toolbar-screenshot") &&
      core.session_get_common_sync(id, "is_screenshot_supported", "").value_or(QString()) == "true") {
    if (m.screenshotRunning())
      v.push_back({translate(e, "Taking screenshot") + " ...", {}, {}, false, "screenshot"});
    else
      v.push_back({translate(e, "Take screenshot"), [s] { screenshot(s); }, {}, false, "screenshot"});
  }
  if (s.shortcuts != nullptr) {
    Alive alive{&m};
    for (const TTextMenu& t : v) {
      if (t.actionId.isEmpty()) continue;
      if (!t.onPressed) {
        s.shortcuts->removeAction(t.actionId);
        continue;
      }
      auto run = t.onPressed;
      s.shortcuts->registerAction(t.actionId, [alive, run] {
        if (alive.ok()) run();
      });
    }
  }
  return v;
}

std::vector<TToggleMenu> registerToggleMenuShortcuts(const ToolbarSession& s, std::vector<TToggleMenu> toggles,
                                                     const QStringList& ids) {
  if (s.shortcuts == nullptr) return toggles;
  for (const QString& id : ids) s.shortcuts->removeAction(id);
  Alive alive{&s.model};
  for (const TToggleMenu& t : toggles) {
    if (t.actionId.isEmpty()) continue;
    if (!t.onChanged) {
      s.shortcuts->removeAction(t.actionId);
      continue;
    }
    auto change = t.onChanged;
    const bool next = !t.value.value_or(false);
    s.shortcuts->registerAction(t.actionId, [alive, change, next] {
      if (alive.ok()) change(next);
    });
  }
  return toggles;
}

std::vector<TRadioMenu> registerRadioMenuShortcuts(const ToolbarSession& s, std::vector<TRadioMenu> items,
                                                   const QStringList& ids) {
  if (s.shortcuts == nullptr) return items;
  for (const QString& id : ids) s.shortcuts->removeAction(id);
  if (s.ffi.closed()) return items;
  Alive alive{&s.model};
  for (const TRadioMenu& r : items) {
    if (r.actionId.isEmpty()) continue;
    if (!r.onChanged) {
      s.shortcuts->removeAction(r.actionId);
      continue;
    }
    auto change = r.onChanged;
    const QString value = r.value;
    s.shortcuts->registerAction(r.actionId, [alive, change, value] {
      if (alive.ok()) change(value);
    });
  }
  return items;
}

std::vector<TToggleMenu> toolbarKeyboardToggles(const ToolbarSession& s) {
  FfiModel& m = s.model;
  UiEngine& e = s.engine;
  CoreBridge& core = e.core();
  const QByteArray id = sid(s);
  const bool kb = m.keyboard();
  const bool viewOnly = m.viewOnly;
  std::vector<TToggleMenu> v;
  auto toggleOf = [&core, id](const char* option) {
    return core.session_get_toggle_option_sync(id, QString::fromLatin1(option));
  };
  auto flip = [&core, id](const char* option) -> std::function<void(std::optional<bool>)> {
    const QString o = QString::fromLatin1(option);
    return [&core, id, o](std::optional<bool> value) {
      if (value) core.session_toggle_option(id, o);
    };
  };
  if (kb && m.pi.platform != "Mac OS")
    v.push_back({translate(e, "Swap control-command key"), toggleOf("allow_swap_key"),
                 viewOnly ? nullptr : flip("allow_swap_key"), "toggle_swap_ctrl_cmd"});
  if (remoteDesktop(s) && kb && !viewOnly && s.input != nullptr && s.input->relativeMouse().isSupported()) {
    QPointer<InputModel> in(s.input);
    v.push_back({translate(e, "Relative mouse mode"), s.input->relativeMouseMode(),
                 [in](std::optional<bool> value) {
                   if (!value || !in) return;
                   in->setRelativeMouseMode(*value);  // a refused switch leaves the model's flag as it was
                 },
                 {}});
  }
  if (kb) {
    QString wheel = core.session_get_reverse_mouse_wheel_sync(id).value_or(QString());
    if (wheel.isEmpty()) wheel = core.main_get_user_default_option("reverse_mouse_wheel");
    std::function<void(std::optional<bool>)> set;
    if (!viewOnly)
      set = [&core, id](std::optional<bool> value) {
        if (value) core.session_set_reverse_mouse_wheel(id, *value ? "Y" : "N");
      };
    v.push_back({translate(e, "Reverse mouse wheel"), wheel == "Y", set, {}});
    v.push_back({translate(e, "swap-left-right-mouse"), toggleOf("swap-left-right-mouse"),
                 viewOnly ? nullptr : flip("swap-left-right-mouse"), "toggle_swap_left_right_mouse"});
  }
  return registerToggleMenuShortcuts(s, std::move(v), {"toggle_swap_ctrl_cmd", "toggle_swap_left_right_mouse"});
}

void toolbarViewStyle(const ToolbarSession& s, std::function<void(std::vector<TRadioMenu>)> done) {
  QPointer<FfiModel> mp(&s.model);
  const ToolbarSession st = s;
  s.engine.core().session_get_view_style(sid(s), [mp, st, done](const std::optional<QString>& v) {
    if (!mp) return;
    const QString group = v.value_or(QString());
    CoreBridge* core = &st.engine.core();
    const QByteArray id = sid(st);
    auto action = [core, id, mp](std::optional<QString> value) {
      if (!value) return;
      core->session_set_view_style(id, *value, [mp] {
        if (mp && mp->hooks.canvas) mp->hooks.canvas("update_view_style", {{"reload", true}});
      });
    };
    std::vector<TRadioMenu> v2{
        {translate(st.engine, "Scale original"), "original", group, action, "view_mode_original"},
        {translate(st.engine, "Scale adaptive"), "adaptive", group, action, "view_mode_adaptive"},
        {translate(st.engine, "Scale custom"), "custom", group, action, "view_mode_custom"}};
    done(registerRadioMenuShortcuts(st, std::move(v2), {"view_mode_original", "view_mode_adaptive", "view_mode_custom"}));
  });
}

void toolbarImageQuality(const ToolbarSession& s, std::function<void()> openCustomDialog,
                         std::function<void(std::vector<TRadioMenu>)> done) {
  QPointer<FfiModel> mp(&s.model);
  const ToolbarSession st = s;
  s.engine.core().session_get_image_quality(sid(s), [mp, st, openCustomDialog, done](const std::optional<QString>& v) {
    if (!mp) return;
    const QString group = v.value_or(QString());
    CoreBridge* core = &st.engine.core();
    const QByteArray id = sid(st);
    auto set = [core, id](std::optional<QString> value) {
      if (value) core->session_set_image_quality(id, *value);
    };
    auto custom = [set, openCustomDialog](std::optional<QString> value) {
      if (!value) return;
      set(QStringLiteral("custom"));
      if (openCustomDialog) openCustomDialog();
    };
    std::vector<TRadioMenu> v2{
        {translate(st.engine, "Good image quality"), "best", group, set, "image_quality_best"},
        {translate(st.engine, "Balanced"), "balanced", group, set, "image_quality_balanced"},
        {translate(st.engine, "Optimize reaction time"), "low", group, set, "image_quality_low"},
        {translate(st.engine, "Custom"), "custom", group, custom, {}}};
    done(registerRadioMenuShortcuts(st, std::move(v2),
                                    {"image_quality_best", "image_quality_balanced", "image_quality_low"}));
  });
}

std::vector<TRadioMenu> codecItems(UiEngine& engine, const QString& alternativesJson, const QString& preference,
                                   const QString& codecInUse, std::function<void(std::optional<QString>)> action) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(alternativesJson.toUtf8(), &err);
  bool ok = err.error == QJsonParseError::NoError && doc.isObject();
  const QJsonObject o = doc.object();
  bool any = false;
  for (const char* k : {"vp8", "av1", "h264", "h265"}) {
    const QJsonValue v = o.value(QLatin1String(k));
    if (!v.isUndefined() && !v.isBool()) ok = false;
    any = any || v.toBool();
  }
  if (!ok) {
    qWarning().noquote() << "Show Codec Preference err=" + (err.error != QJsonParseError::NoError ? err.errorString()
                                                                                                  : QStringLiteral("not an object of four booleans"));
    return {};
  }
  if (!any) return {};
  QString autoLabel = translate(engine, "Auto");
  if (preference == "auto" && !codecInUse.isEmpty()) autoLabel += " (" + codecInUse + ")";
  std::vector<TRadioMenu> v{{autoLabel, "auto", preference, action, "codec_auto"}};
  auto add = [&](const char* key, const char* label, bool shown) {
    if (shown)
      v.push_back({QString::fromLatin1(label), QString::fromLatin1(key), preference, action,
                   QStringLiteral("codec_") + QString::fromLatin1(key)});
  };
  add("vp8", "VP8", o.value("vp8").toBool());
  add("vp9", "VP9", true);
  add("av1", "AV1", o.value("av1").toBool());
  add("h264", "H264", o.value("h264").toBool());
  add("h265", "H265", o.value("h265").toBool());
  return v;
}

void toolbarCodec(const ToolbarSession& s, const QString& codecInUse, std::function<void(std::vector<TRadioMenu>)> done) {
  QPointer<FfiModel> mp(&s.model);
  const ToolbarSession st = s;
  CoreBridge* core = &s.engine.core();
  const QByteArray id = sid(s);
  core->session_alternative_codecs(id, [mp, st, core, id, codecInUse, done](const QString& alt) {
    if (!mp) return;
    const QString alternatives = alt;
    core->session_get_option(id, "codec-preference", [mp, st, core, id, alternatives, codecInUse,
                                                                  done](const std::optional<QString>& pref) {
      if (!mp) return;
      auto action = [core, id](std::optional<QString> value) {
        if (!value) return;
        core->session_peer_option(id, "codec-preference", *value, [core, id] { core->session_change_prefer_codec(id); });
      };
      done(registerRadioMenuShortcuts(st, codecItems(st.engine, alternatives, pref.value_or(QString()), codecInUse, action),
                                      {"codec_auto", "codec_vp8", "codec_vp9", "codec_av1", "codec_h264", "codec_h265"}));
    });
  });
}

void handleOsPasswordEditIcon(const ToolbarSession& s) {
  osPasswordEditPending = true;
  showSetOSPassword(actionSession(s), false, std::nullopt, [] { osPasswordEditPending = false; });
}

void handleOsPasswordAction(const ToolbarSession& s) {
  if (osPasswordEditPending) {
    osPasswordEditPending = false;
    return;
  }
  QPointer<FfiModel> mp(&s.model);
  const QByteArray id = sid(s);
  s.engine.core().session_get_option(id, "os-password", [mp, id](const std::optional<QString>& v) {
    if (!mp) return;
    const QString password = v.value_or(QString());
    if (!password.isEmpty()) {
      mp->engine().core().session_input_os_password(id, password);
      return;
    }
    showSetOSPassword(ActionSession{mp->engine(), mp->dialogs(), id, mp->sessionId()}, true, QString(),
                      [] { osPasswordEditPending = false; });
  });
}

bool allowDisplaySwitchInPrivacyMode(UiEngine& engine, const PeerInfo& pi, const QString& impl) {
  if (pi.platform == QLatin1String("Mac OS")) return true;
  if (pi.platform == QLatin1String("Windows") &&
      (impl == QLatin1String("privacy_mode_impl_mag") || impl == QLatin1String("privacy_mode_impl_exclude_from_capture")))
    return versionCmp(engine, pi.version, "1.4.8") >= 0;
  return false;
}

bool checkDisplayAllowedForPrivacyMode(const ToolbarSession& s, const QString& key, bool on) {
  if (!on) return true;
  FfiModel& m = s.model;
  if (allowDisplaySwitchInPrivacyMode(s.engine, m.pi, key)) return true;
  if (m.pi.currentDisplay == 0 && !s.engine.core().session_is_multi_ui_session(sid(s)))
    return true;
  msgBox(s.engine, m.sessionId(), "custom-nook-nocancel-hasclose", "info", "Please switch to Display 1 first", "",
         m.dialogs());
  return false;
}

bool showVirtualDisplayMenu(const ToolbarSession& s) {
  const PeerInfo& pi = s.model.pi;
  if (pi.platform != "Windows" || !pi.platformAdditions.value("is_installed").toBool()) return false;
  const QString idd = pi.platformAdditions.value("idd_impl").toString();
  return idd == "veltrano_idd" || idd == "amyuni_idd";
}

}  // namespace veltrano::ui
