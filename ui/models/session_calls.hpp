// SessionCalls: what a session tab's pages and widgets ask of the core, bound
// to the session's id, so that no page or widget names the core. A small
// value (the engine's core and the id): lambdas that outlive a menu copy it,
// and it stays usable for as long as the engine does, like the core itself.
// Made by FfiModel::calls(). The functions at the end are the window-wide
// calls the session pages make (the keyboard hook, the main display, a peer's record).
// Threading: GUI thread only, as the core's binding.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

class UiEngine;

class SessionCalls {
 public:
  using Done = std::function<void()>;
  using Text = std::function<void(std::optional<QString>)>;

  SessionCalls(CoreBridge& core, QByteArray sessionId) : core_(&core), sid_(std::move(sessionId)) {}

  // The session's toggles and options.
  bool toggleOptionSync(const QString& name) const { return core_->session_get_toggle_option_sync(sid_, name); }
  void getToggleOption(const QString& name, std::function<void(std::optional<bool>)> done) const {
    core_->session_get_toggle_option(sid_, name, std::move(done));
  }
  void toggleOption(const QString& name, Done done = {}) const { core_->session_toggle_option(sid_, name, std::move(done)); }
  void getOption(const QString& name, Text done) const { core_->session_get_option(sid_, name, std::move(done)); }
  void setPeerOption(const QString& name, const QString& value, Done done = {}) const {
    core_->session_peer_option(sid_, name, value, std::move(done));
  }
  void getUxOption(const QString& key, Text done) const { core_->session_get_ux_option(sid_, key, std::move(done)); }
  void setUxOption(const QString& key, const QString& value, Done done = {}) const {
    core_->session_set_ux_option(sid_, key, value, std::move(done));
  }
  bool isMultiUiSession() const { return core_->session_is_multi_ui_session(sid_); }

  // Keyboard.
  bool isKeyboardModeSupported(const QString& mode) const { return core_->session_is_keyboard_mode_supported(sid_, mode); }
  void getKeyboardMode(Text done) const { core_->session_get_keyboard_mode(sid_, std::move(done)); }
  void getKeyboardModeChecked(std::function<void(const Checked<std::optional<QString>>&)> done) const {
    core_->session_get_keyboard_mode_checked(sid_, std::move(done));
  }
  void setKeyboardMode(const QString& mode, Done done = {}) const {
    core_->session_set_keyboard_mode(sid_, mode, std::move(done));
  }
  void setKeyboardModeChecked(const QString& mode, std::function<void(const Checked<void>&)> done) const {
    core_->session_set_keyboard_mode_checked(sid_, mode, std::move(done));
  }
  void inputString(const QString& text) const { core_->session_input_string(sid_, text); }
  void sendPointer(const QString& message) const { core_->session_send_pointer(sid_, message); }
  void lockScreen() const { core_->session_lock_screen(sid_); }
  void ctrlAltDel() const { core_->session_ctrl_alt_del(sid_); }

  // Displays and the view.
  // Whether each display opens in a window of its own ("Y").
  bool displaysAsIndividualWindows() const {
    return core_->session_get_displays_as_individual_windows(sid_).value_or(QString()) == QLatin1String("Y");
  }
  void setDisplaysAsIndividualWindows(bool on) const {
    core_->session_set_displays_as_individual_windows(sid_, on ? QStringLiteral("Y") : QStringLiteral("N"));
  }
  std::optional<QString> useAllMyDisplaysForTheRemoteSession() const {
    return core_->session_get_use_all_my_displays_for_the_remote_session(sid_);
  }
  void setUseAllMyDisplaysForTheRemoteSession(const QString& value) const {
    core_->session_set_use_all_my_displays_for_the_remote_session(sid_, value);
  }
  void switchDisplay(const QList<int>& displays) const { core_->session_switch_display(true, sid_, displays); }
  void changeResolution(int display, int width, int height, Done done = {}) const {
    core_->session_change_resolution(sid_, display, width, height, std::move(done));
  }
  void getViewStyle(Text done) const { core_->session_get_view_style(sid_, std::move(done)); }
  void setViewStyle(const QString& style, Done done = {}) const { core_->session_set_view_style(sid_, style, std::move(done)); }
  void getScrollStyle(Text done) const { core_->session_get_scroll_style(sid_, std::move(done)); }
  void setScrollStyle(const QString& style, Done done = {}) const {
    core_->session_set_scroll_style(sid_, style, std::move(done));
  }
  void getEdgeScrollEdgeThickness(std::function<void(std::optional<int>)> done) const {
    core_->session_get_edge_scroll_edge_thickness(sid_, std::move(done));
  }
  void setEdgeScrollEdgeThickness(int px) const { core_->session_set_edge_scroll_edge_thickness(sid_, px); }
  void changePreferCodec() const { core_->session_change_prefer_codec(sid_); }
  void togglePrivacyMode(const QString& implKey, bool on) const { core_->session_toggle_privacy_mode(sid_, implKey, on); }
  void toggleVirtualDisplay(int index, bool on) const { core_->session_toggle_virtual_display(sid_, index, on); }

  // Recording, voice call, chat, port forwards.
  bool isRecording() const { return core_->session_get_is_recording(sid_); }
  void recordScreen(bool start) const { core_->session_record_screen(sid_, start); }
  void requestVoiceCall() const { core_->session_request_voice_call(sid_); }
  void closeVoiceCall() const { core_->session_close_voice_call(sid_); }
  void sendChat(const QString& text) const { core_->session_send_chat(sid_, text); }
  void newRdp() const { core_->session_new_rdp(sid_); }
  void addPortForward(int localPort, const QString& remoteHost, int remotePort, Done done) const {
    core_->session_add_port_forward(sid_, localPort, remoteHost, remotePort, std::move(done));
  }
  void removePortForward(int localPort, Done done) const {
    core_->session_remove_port_forward(sid_, localPort, std::move(done));
  }
  // The tab of this session is the window's current one.
  void makeCurrent() const { core_->set_cur_session_id(sid_); }

 private:
  CoreBridge* core_;
  QByteArray sid_;
};

// The core's keyboard hook starts with the first remote page.
void initInputSource(UiEngine& engine);
// Whether the system's own key combinations stay with the local system.
void stopSystemKeyPropagate(UiEngine& engine, bool stopped);
QString mainDisplay(UiEngine& engine);
// The core's stored record of a peer (JSON text).
QString peerRecord(UiEngine& engine, const QString& peerId);
bool hasFileClipboard(UiEngine& engine);

}  // namespace veltrano::ui
