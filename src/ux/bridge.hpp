// The bridge's share of the controlling side: the process's objects the
// bridge functions work on (the session registry, the keyboard layer, the
// session-count reporter) and the registry-wide operations behind the
// session functions: add a UI session, start its stream, close it, and keep
// the displays the peer captures in line with what the windows show.
//
// Threading: the functions run on the UI's thread (sync) or a bridge
// worker; locks in order: current id, registry, one UI-session map. Nothing
// here waits for the peer: messages are queued for the session's io loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/grab.hpp"
#include "keyboard/keyboard.hpp"
#include "keyboard/shortcuts/shortcuts.hpp"
#include "kmr_common/base/result.hpp"
#include "platform/wake_lock.hpp"
#include "platform_base/system_commands.hpp"
#include "ui_session_interface/registry.hpp"
#include "ui_session_interface/session.hpp"
#include "ux_ffi/frame.hpp"

namespace marivolte::ux {

using ui_session_interface::EventSink;
using ui_session_interface::Session;
using ui_session_interface::SessionRegistry;
using ui_session_interface::UiSessionId;

// Sends the number of controlling sessions to the background server from a
// worker of its own, latest count first, so that no caller (and no registry
// lock) waits for the IPC round trip; the send carries the IPC time-out.
class SessionCountReporter {
 public:
  using Send = std::function<kmr_common::Status(uint64_t)>;
  explicit SessionCountReporter(Send send);
  ~SessionCountReporter();
  SessionCountReporter(const SessionCountReporter&) = delete;
  SessionCountReporter& operator=(const SessionCountReporter&) = delete;
  void report(uint64_t count);

 private:
  void run();
  Send send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint64_t> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// What the bridge works on; the process has one (bridge()).
struct BridgeEnv {
  SessionRegistry* registry = &ui_session_interface::session_registry();
  // The environment of a new Session; empty: the program's own.
  std::function<ui_session_interface::SessionEnv()> session_env;
  // Empty: the session count is not reported.
  SessionCountReporter* count_reporter = nullptr;
  // Where a copied screenshot goes; empty: the process clipboard.
  std::function<kmr_common::Status(kmr::Clipboard)> clipboard_writer;
  // The chat bot API's address, ending in "/".
  std::string bot_api_base = "https://api.telegram.org/";
  // Starts this program again with the arguments; empty: common::run_me.
  std::function<kmr_common::Result<pid_t>(const std::vector<std::string>&)> run_me;
  // The same with a text on its standard input; empty: common::run_me_with_input.
  std::function<kmr_common::Result<pid_t>(const std::vector<std::string>&, const std::string&)> run_me_with_input;
  // The Input Monitoring check (prompt); empty: the platform's.
  std::function<bool(bool)> input_monitoring;
  // The native keyboard hook of the key grab; empty: the platform's.
  keyboard::Grab::HookFactory keyboard_hook;
  // The session windows' wake lock; empty: logind's on the system bus.
  std::function<std::unique_ptr<platform::SystemWakeLock>()> wake_lock;
  // The update check's server; empty: the maker's.
  std::string update_base_url;
  // Runs this program again with the arguments and keeps what it prints (the
  // update check's child); the program's entry sets it. Empty (a process that
  // is not the program, such as a test's): no update check runs.
  std::function<kmr_common::Result<platform::CommandOutput>(const std::vector<std::string>&, std::chrono::milliseconds)>
      capture_me;
};
BridgeEnv& bridge();
SessionRegistry& registry();

// The keyboard layer's process objects (created on first use).
keyboard::Keyboard& process_keyboard();
keyboard::shortcuts::Shortcuts& process_shortcuts();
keyboard::Grab& process_grab();

// Makes `id` the current session; the keys still to be released under the
// previous current id move to it, so the next key there re-presses them.
void store_cur_session_id(const UiSessionId& id);

// The connection kind of the add flags, first match wins.
kmr::ConnType conn_type_of(bool is_file_transfer, bool is_view_camera, bool is_port_forward, bool is_rdp,
                           bool is_terminal);

struct AddArgs {
  UiSessionId session_id{};
  std::string peer_id;
  kmr::ConnType type = kmr::ConnType::DEFAULT_CONN;
  std::string switch_uuid;
  bool force_relay = false;
  std::string password;  // wiped by session_add
  bool is_shared_password = false;
  std::optional<std::string> conn_token;
  std::string login_method;
};
kmr_common::Status session_add(AddArgs args);
void session_add_existed(const std::string& peer_id, const UiSessionId& id, const std::vector<int32_t>& displays,
                         bool is_view_camera);
kmr_common::Status session_start(const UiSessionId& id, const std::string& peer_id, EventSink sink);
void session_close(const UiSessionId& id);
void update_controlling_session_count();

std::shared_ptr<Session> find_session_by_id(const UiSessionId& id);
size_t peer_sessions_count(const std::string& peer_id, int32_t conn_type);

// ---- displays shared by the UI sessions of one Session
void session_switch_display(bool is_desktop, const UiSessionId& id, const std::vector<int32_t>& value);
// Asks the peer to capture `own` (when given) and whatever the other UI
// sessions still show; nothing when that is empty.
void switch_display_inner(std::optional<int32_t> own, const UiSessionId& id, Session& s);
void session_toggle_virtual_display(const UiSessionId& id, int32_t index, bool on);
// The peer option "virtual-display" after a toggle; none: unchanged.
std::optional<std::string> next_virtual_displays(const std::string& current, int32_t index, bool on);
void on_waiting_for_image_dialog_show(const UiSessionId& id);
// "sync_peer_option" to the session's other UI sessions, for the keys that share.
void push_sync_peer_option(Session& s, const UiSessionId& id, std::string_view key);

// ---- messages
kmr::Message capture_displays_message(std::vector<int32_t> set, std::vector<int32_t> add = {});

using ui_session_interface::parse_session_id;
using ui_session_interface::session_id_text;

// A session stream's sink as an EventToUI poster.
EventSink event_sink(ux_ffi::StreamSink sink);
ux_ffi::Value event_value(const ui_session_interface::EventToUI& e);

}  // namespace marivolte::ux
