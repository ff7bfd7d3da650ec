#include "ui/models/input/shortcut_model.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

QSet<QString> idsOf(const std::vector<KeyboardShortcutActionGroup>& groups) {
  QSet<QString> out;
  for (const auto& e : allActionEntries(groups)) out.insert(e.id);
  return out;
}

// A binding is kept unless its action is a catalogue action the platform does not offer.
bool offered(const QJsonObject& b, const QSet<QString>& known, const QSet<QString>& offer) {
  const QString a = b.value("action").toString();
  return !known.contains(a) || offer.contains(a);
}

const std::map<QString, QString>& toolbarOptionForShortcut() {
  static const auto m = [] {
    std::map<QString, QString> out;
    for (const auto& g : keyboardShortcutActionGroups()) {
      const char* opt = g.title == "Display"    ? "hide-toolbar-display-settings"
                        : g.title == "Keyboard" ? "hide-toolbar-keyboard-settings"
                                                : nullptr;
      if (!opt) continue;
      for (const auto& e : allActionEntries({g})) out[e.id] = QString::fromLatin1(opt);
    }
    return out;
  }();
  return m;
}

QJsonArray toArray(const QList<QJsonObject>& l) {
  QJsonArray a;
  for (const auto& o : l) a.append(o);
  return a;
}

}  // namespace

ShortcutConfig ShortcutConfig::parse(const QString& text) {
  if (text.isEmpty()) return {};
  const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8());
  if (!d.isObject()) return {};
  const QJsonObject o = d.object();
  return {o.value("enabled") == QJsonValue(true), o.value("pass_through") == QJsonValue(true),
          shortcutBindingMapsFrom(o.value("bindings"))};
}

ShortcutConfig ShortcutConfig::forPlatform(const ShortcutPlatformCapabilities& caps) const {
  const QSet<QString> known = idsOf(keyboardShortcutActionGroups());
  const QSet<QString> offer = idsOf(filterKeyboardShortcutActionGroupsForPlatform(caps));
  ShortcutConfig out{enabled, passThrough, {}};
  for (const auto& b : bindings) {
    if (offered(b, known, offer)) out.bindings << b;
  }
  return out;
}

QList<QJsonObject> filterDefaultBindingsForPlatform(const QString& defaultsJson) {
  const QSet<QString> known = idsOf(keyboardShortcutActionGroups());
  const QSet<QString> offer = idsOf(filterKeyboardShortcutActionGroupsForPlatform(currentPlatformCapabilities()));
  QList<QJsonObject> out;
  for (const auto& b : shortcutBindingMapsFrom(QJsonDocument::fromJson(defaultsJson.toUtf8()).array())) {
    const QString a = b.value("action").toString();
    if (a == "send_ctrl_alt_del" || a == "reset_canvas" || !offered(b, known, offer)) continue;
    out << b;
  }
  return out;
}

ShortcutModel::ShortcutModel(FfiModel& session) : ShortcutModel(session.engine().core(), &session.parent()) {}

ShortcutModel::ShortcutModel(CoreBridge& core, FFI* owner) : core_(core), owner_(owner) {}

bool ShortcutModel::ownerOpen() const { return owner_ && !owner_->closed(); }

ShortcutConfig ShortcutModel::config(bool active) {
  const QString text = core_.main_get_local_option(kKeyboardShortcutsOption);
  if (!parsed_ || text != parsedText_) {
    config_ = ShortcutConfig::parse(text);
    active_ = config_.forPlatform(currentPlatformCapabilities());
    parsedText_ = text;
    parsed_ = true;
  }
  return active ? active_ : config_;
}

QJsonObject ShortcutModel::readOption() {
  return QJsonDocument::fromJson(core_.main_get_local_option(kKeyboardShortcutsOption).toUtf8())
      .object();
}

void ShortcutModel::writeOption(const QJsonObject& o) {
  core_.main_set_local_option(kKeyboardShortcutsOption,
                                           QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
  core_.main_reload_keyboard_shortcuts();
}

void ShortcutModel::setEnabled(bool value) {
  QJsonObject o = readOption();
  o["enabled"] = value;
  if (value && !o.contains("bindings")) {
    const QString defaults = core_.main_get_default_keyboard_shortcuts();
    o["bindings"] = toArray(filterDefaultBindingsForPlatform(defaults));
  } else if (o.contains("bindings")) {
    o["bindings"] = toArray(shortcutBindingMapsFrom(o.value("bindings")));
  }
  writeOption(o);
}

void ShortcutModel::setPassThrough(bool value) {
  QJsonObject o = readOption();
  o["pass_through"] = value;
  writeOption(o);
}

void ShortcutModel::registerAction(const QString& action, Callback handler) {
  if (ownerOpen()) handlers_[action] = std::move(handler);
}

void ShortcutModel::registerRefresher(const QStringList& actions, Callback refresher) {
  if (!ownerOpen()) return;
  ++generation_;
  for (const auto& a : actions) refreshers_[a] = {generation_, refresher};
}

void ShortcutModel::clear() {
  handlers_.clear();
  refreshers_.clear();
}

void ShortcutModel::onTriggered(const QString& action) {
  if (!ownerOpen()) return;
  const auto& opts = toolbarOptionForShortcut();
  if (auto it = opts.find(action); it != opts.end() && core_.main_get_buildin_option(it->second) == "Y")
    return;
  QPointer<ShortcutModel> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, action] {
        if (!self) return;
        if (auto r = self->refreshers_.find(action); r != self->refreshers_.end()) {
          const quint64 gen = r->second.first;
          const Callback refresh = r->second.second;
          if (refresh) refresh();
          if (!self) return;
          auto now = self->refreshers_.find(action);
          if (now == self->refreshers_.end() || now->second.first != gen) return;
        }
        if (!self->ownerOpen()) return;
        auto h = self->handlers_.find(action);
        if (h == self->handlers_.end() || !h->second) {
          qInfo().noquote() << "shortcut_triggered: no handler for " + action;
          return;
        }
        const Callback handler = h->second;
        handler();
      },
      Qt::QueuedConnection);
}

// ---- the handlers every remote session window registers ----

namespace {

constexpr const char* kOwnInputSource = "Input source 2";

// The peer's active privacy implementation; empty while privacy mode is off.
QString activePrivacyImpl(FfiModel& m) {
  auto st = PrivacyModeState::find(m.engine(), m.parent().id());
  return st.ok() ? st.value()->value() : QString();
}

bool privacyForbidsDisplaySwitch(FfiModel& m) {
  const QString impl = activePrivacyImpl(m);
  return !impl.isEmpty() && !allowDisplaySwitchInPrivacyMode(m.engine(), m.pi, impl);
}

ToolbarSession toolbarSessionOf(FfiModel& m) {
  return {m.engine(), m.parent(), m, m.parent().id(), nullptr, nullptr, nullptr, {}, {}, {}, {}, {}};
}

void stepDisplay(FfiModel& m, const SessionShortcutTargets& t, int delta) {
  if (privacyForbidsDisplaySwitch(m)) return;
  const int n = m.pi.displaysCount();
  if (n <= 1 || !t.openDisplay) return;
  const int c = m.pi.currentDisplay;
  const int target = c == -1 ? (delta < 0 ? n - 1 : 0) : ((c + delta) % n + n) % n;
  t.openDisplay(target, false);
}

// Whether the privacy implementation `key` may be switched now.
bool privacyModeAllowed(FfiModel& m, const QString& key) {
  if (m.parent().connType() != ConnType::defaultConn || m.viewOnly) return false;
  const QString active = activePrivacyImpl(m);
  if (active.isEmpty() && (!m.pi.features.privacyMode || !m.keyboard())) return false;
  if (active == key) return true;
  if (m.permissions().contains("privacy_mode") && !m.permissions().value("privacy_mode").toBool()) return false;
  return checkDisplayAllowedForPrivacyMode(toolbarSessionOf(m), key, true);
}

// The implementation the peer lists for a tip key: [[impl, tip], ...].
std::optional<QString> privacyImplForTip(const PeerInfo& pi, const QString& tip) {
  const QJsonArray list = QJsonValue::fromVariant(pi.platformAdditions.value("supported_privacy_mode_impl")).toArray();
  for (const QJsonValue& v : list) {
    const QJsonArray pair = v.toArray();
    if (v.isArray() && pair.size() > 1 && pair.at(1).toString() == tip) return pair.at(0).toString();
  }
  return std::nullopt;
}

void togglePrivacyImpl(FfiModel& m, const QString& tip) {
  const auto impl = privacyImplForTip(m.pi, tip);
  if (!impl || !privacyModeAllowed(m, *impl)) return;
  m.engine().core().session_toggle_privacy_mode(m.parent().sessionIdBytes(), *impl, *impl != activePrivacyImpl(m));
}

void stepTab(FfiModel& m, DesktopTabController& tabs, int delta) {
  const int n = tabs.length();
  if (n < 2) return;
  const int i = tabs.indexOf(m.parent().id());
  if (i < 0) return;
  tabs.jumpTo((i + delta + n) % n);
}

bool readToggle(FfiModel& m, const char* name) {
  return m.engine().core().session_get_toggle_option_sync(m.parent().sessionIdBytes(), name);
}

void setKeyboardMode(FfiModel& m, const SessionShortcutTargets& t, const QString& mode) {
  if (!m.keyboard() || m.viewOnly) return;
  CoreBridge& core = m.engine().core();
  const QByteArray sid = m.parent().sessionIdBytes();
  if (!core.session_is_keyboard_mode_supported(sid, mode)) return;
  if (m.pi.isWayland() && mode != "map") return;
  if (m.engine().stateGlobal().getInputSource() == kOwnInputSource) {
    const bool mapOk = core.session_is_keyboard_mode_supported(sid, "map");
    if (mode != (mapOk ? "map" : "legacy")) return;
  }
  // The mode is read back once the core has set it.
  QPointer<InputModel> in(t.input);
  core.session_set_keyboard_mode(sid, mode, [in] {
    if (in) in->updateKeyboardMode();
  });
}

}  // namespace

void registerSessionShortcutActions(ShortcutModel& s, FfiModel& m, const SessionShortcutTargets& t) {
  FfiModel* mp = &m;
  UiEngine* engine = &m.engine();
  s.registerAction("toggle_fullscreen", [engine] {
    engine->stateGlobal().setFullscreen(!engine->stateGlobal().isFullscreen());
  });
  if (t.toggleRecording) s.registerAction("toggle_recording", t.toggleRecording);
  s.registerAction("switch_display_next", [mp, t] { stepDisplay(*mp, t, +1); });
  s.registerAction("switch_display_prev", [mp, t] { stepDisplay(*mp, t, -1); });
  s.registerAction("switch_display_all", [mp, t] {
    if (privacyForbidsDisplaySwitch(*mp)) return;
    if (mp->pi.isSupportMultiUiSession && mp->pi.displaysCount() > 1 && mp->pi.currentDisplay != -1 && t.openDisplay)
      t.openDisplay(-1, true);
  });
  if (auto* tabs = t.tabController) {
    QPointer<DesktopTabController> tp(tabs);
    s.registerAction("switch_tab_next", [mp, tp] { if (tp) stepTab(*mp, *tp, +1); });
    s.registerAction("switch_tab_prev", [mp, tp] { if (tp) stepTab(*mp, *tp, -1); });
    s.registerAction("close_tab", [mp, tp, t] {
      const QString peer = mp->parent().id();
      auto close = [tp, peer](bool proceed) {
        if (proceed && tp) tp->closeBy(peer);
      };
      if (t.confirmClose) {
        t.confirmClose(close);
      } else {
        close(true);
      }
    });
  }
  if (auto* tb = t.toolbarState) {
    QPointer<ToolbarState> tp(tb);
    s.registerAction("toggle_toolbar", [mp, tp] { if (tp) tp->switchHide(mp->sessionId()); });
    s.registerAction("pin_toolbar", [tp] { if (tp) tp->switchPin(); });
  }
  if (t.toggleChat) s.registerAction("toggle_chat", t.toggleChat);
  s.registerAction("toggle_voice_call", [mp, t] {
    CoreBridge& core = mp->engine().core();
    if (t.voiceCallActive && t.voiceCallActive()) {
      core.session_close_voice_call(mp->parent().sessionIdBytes());
    } else if (core.main_get_buildin_option("hide-toolbar-voice-call") != "Y") {
      core.session_request_voice_call(mp->parent().sessionIdBytes());
    }
  });
  // A toggle's new state is read once the core has flipped it.
  s.registerAction("toggle_show_my_cursor", [mp] {
    QPointer<FfiModel> fm(mp);
    const QByteArray sid = mp->parent().sessionIdBytes();
    mp->engine().core().session_toggle_option(sid, "show-my-cursor", [fm, sid] {
      if (!fm) return;
      const bool on = readToggle(*fm, "show-my-cursor");
      fm->setShowMyCursor(on);
      if (!on || fm->viewOnly) return;
      fm->engine().core().session_toggle_option(sid, "view-only", [fm] {
        if (fm) fm->setViewOnly(fm->parent().id(), readToggle(*fm, "view-only"));
      });
    });
  });
  for (const char* mode : {"map", "translate", "legacy"}) {
    const QString md = QString::fromLatin1(mode);
    s.registerAction("keyboard_mode_" + md, [mp, t, md] { setKeyboardMode(*mp, t, md); });
  }
  s.registerAction("plug_out_all_virtual_displays", [mp] {
    if (mp->parent().connType() != ConnType::defaultConn || !showVirtualDisplayMenu(toolbarSessionOf(*mp))) return;
    if (!activePrivacyImpl(*mp).isEmpty()) return;
    const QVariantMap& add = mp->pi.platformAdditions;
    if (add.value("idd_impl").toString() == "amyuni_idd" && add.value("amyuni_virtual_displays").toInt() == 0) return;
    mp->engine().core().session_toggle_virtual_display(mp->parent().sessionIdBytes(), -1, false);
  });
  s.registerAction("privacy_mode_1", [mp] {
    if (!mp->pi.platformAdditions.contains("supported_privacy_mode_impl")) {
      if (privacyModeAllowed(*mp, "privacy_mode_impl_mag"))
        mp->engine().core().session_toggle_option(mp->parent().sessionIdBytes(), "privacy-mode");
      return;
    }
    togglePrivacyImpl(*mp, "privacy_mode_impl_mag_tip");
  });
  s.registerAction("privacy_mode_2", [mp] { togglePrivacyImpl(*mp, "privacy_mode_impl_virtual_display_tip"); });
  s.registerAction("toggle_view_only", [mp] {
    QPointer<FfiModel> fm(mp);
    mp->engine().core().session_toggle_option(mp->parent().sessionIdBytes(), "view-only", [fm] {
      if (!fm) return;
      fm->setViewOnly(fm->parent().id(), readToggle(*fm, "view-only"));
      fm->setShowMyCursor(readToggle(*fm, "show-my-cursor"));
    });
  });
  s.registerAction("toggle_reverse_mouse_wheel", [mp] {
    if (!mp->keyboard() || mp->viewOnly) return;
    CoreBridge& core = mp->engine().core();
    const QByteArray sid = mp->parent().sessionIdBytes();
    QString v = core.session_get_reverse_mouse_wheel_sync(sid).value_or(QString());
    if (v.isEmpty()) v = core.main_get_option_sync("reverse_mouse_wheel");
    core.session_set_reverse_mouse_wheel(sid, v == "Y" ? "N" : "Y");
  });
  if (auto* in = t.input) {
    s.registerAction("toggle_relative_mouse_mode", [in] { in->toggleRelativeMouseMode(); });
  }
}

}  // namespace veltrano::ui
