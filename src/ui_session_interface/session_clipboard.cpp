// The session's clipboard: the clipboard part of each remote-control run,
// the session as that part asks it, and the registry-wide decisions (which
// sessions want the local clipboard, who gets a change, when the client
// clipboard listener may stop).
#include <charconv>

#include "client/clipboard_client_loop.hpp"
#include "client/clipboard_loop_part.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/clipboard_rules.hpp"
#include "protocol/version.hpp"
#include "ui_session_interface/registry.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool peer_takes_files(Session& s) {
  auto pi = s.stored_peer_info();
  return pi && kmr_common::get_version_number(pi->version) >=
                   kmr_common::get_version_number(protocol::kVersionFileClipboard);
}

// One session's copy of a clipboard message: the form its peer reads.
std::optional<kmr::Message> message_for(Session& s, const kmr::Message& msg) {
  if (!msg.has_multi_clipboards()) return msg;
  auto pi = s.stored_peer_info();
  if (!pi) return msg;
  return protocol::clipboard_message_for_peer(msg.multi_clipboards().clipboards, pi->version, pi->platform);
}

// The session as the clipboard part asks it.
class ClipboardContext final : public client::ClipboardSessionContext {
 public:
  ClipboardContext(Session& s, SessionRegistry* registry) : s_(s), registry_(registry) {}
  bool is_clipboard_enabled() const override { return s_.is_clipboard_enabled(); }
  bool is_file_clipboard_enabled() const override { return s_.is_file_clipboard_enabled(); }
  bool has_peer_info() const override { return s_.stored_peer_info().has_value(); }
  std::string peer_version() const override {
    auto pi = s_.stored_peer_info();
    return pi ? pi->version : std::string();
  }
  std::string peer_platform() const override { return s_.peer_platform(); }
  bool view_only() const override { return s_.get_toggle_option("view-only"); }
  bool file_copy_paste() const override { return s_.get_toggle_option("enable-file-copy-paste"); }
  bool server_file_transfer_enabled() const override { return s_.server_file_transfer_enabled(); }
  std::string peer_option(std::string_view key) const override { return s_.get_toggle_option(key) ? "Y" : ""; }
  std::string session_id() const override {
    auto& sh = s_.login_config();
    std::shared_lock g(sh.mu);
    return std::to_string(sh.lc.session_id);
  }
  int32_t clip_conn_id() const override { return 0; }  // the part's channel answers this
  std::optional<int32_t> registered_clip_conn_id() const override {
    std::string peer = s_.peer_id();
    if (registry_ != nullptr) {
      if (auto cur = registry_->find_current_session()) peer = cur->peer_id();
    }
    return s_.clip_channels() ? s_.clip_channels()->clip_channel_registered(peer) : std::nullopt;
  }
  void sync_clipboard_to_sessions(const kmr::Message& m, bool is_file, std::optional<std::string> except) override {
    if (registry_ == nullptr) return;  // no other sessions to hand it to
    std::optional<uint64_t> source;
    if (except) source = parse_u64(*except);
    ui_session_interface::sync_clipboard_to_sessions(*registry_, m, is_file, source);
  }
  void msgbox(const std::string& type, const std::string& title, const std::string& text,
              const std::string& link) override {
    s_.msgbox(type, title, text, link);
  }
  bool queue_initial_clipboard(std::optional<kmr::Message> m, uint64_t sequence) override {
    return s_.send_checked(client::SessionCommand::InitialClipboard{std::move(m), sequence});
  }
  void refresh_file_clipboard_wish() override {
    if (registry_ != nullptr) any_session_enables_file_clipboard(*registry_);
  }

 private:
  Session& s_;
  SessionRegistry* registry_;
};

// The part and the session context it refers to, dropped together.
class SessionClipboardPart final : public client::LoopClipboard {
 public:
  SessionClipboardPart(Session& s, SessionRegistry* registry, client::LoopClipboardDeps deps,
                       boost::asio::any_io_executor ex)
      : context_(s, registry), part_(context_, std::move(deps), std::move(ex)) {}
  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override {
    return part_.on_peer_message(msg, peer);
  }
  boost::asio::awaitable<void> initial_clipboard(client::SessionCommand::InitialClipboard cmd,
                                                 kmr_common::Stream& peer) override {
    return part_.initial_clipboard(std::move(cmd), peer);
  }
  boost::asio::awaitable<std::optional<kmr::Message>> next_local_event() override { return part_.next_local_event(); }
  boost::asio::awaitable<void> sync_initial_clipboard(kmr_common::Stream& peer) override {
    return part_.sync_initial_clipboard(peer);
  }
  void clipboard_sent() override { part_.clipboard_sent(); }
  void file_permission_changed(bool enabled) override { part_.file_permission_changed(enabled); }
  int32_t clip_conn_id() const override { return part_.clip_conn_id(); }

 private:
  ClipboardContext context_;
  client::LoopClipboardPart part_;
};

}  // namespace

// ---- registry-wide decisions

namespace {
bool connected(Session& s) { return s.round_status() == client::AttemptStatus::kConnected; }
}  // namespace

void any_session_enables_clipboard(SessionRegistry& registry) {
  bool wanted = false;
  for (const auto& s : registry.all_sessions()) {
    if (connected(*s) && s->is_default() && s->is_clipboard_enabled()) {
      wanted = true;
      break;
    }
  }
  registry.set_clipboard_wishes(wanted, std::nullopt);
}

void any_session_enables_file_clipboard(SessionRegistry& registry) {
  bool wanted = false;
  for (const auto& s : registry.all_sessions()) {
    if (connected(*s) && s->is_default() && s->is_file_clipboard_enabled()) {
      wanted = true;
      break;
    }
  }
  registry.set_clipboard_wishes(std::nullopt, wanted);
}

void sync_clipboard_to_sessions(SessionRegistry& registry, const kmr::Message& msg, bool is_file,
                                std::optional<uint64_t> source) {
  for (const auto& s : registry.all_sessions()) {
    if (!s->is_default()) continue;
    if (source) {
      auto& sh = s->login_config();
      std::shared_lock g(sh.mu);
      if (sh.lc.session_id == *source) continue;
    }
    if (is_file) {
      if (!peer_takes_files(*s) || !s->is_file_clipboard_enabled()) continue;
      s->send(kmr::Message(msg));
      continue;
    }
    if (!s->is_clipboard_enabled()) continue;
    if (auto m = message_for(*s, msg)) s->send(std::move(*m));
  }
}

void send_clipboard_to_current_session(SessionRegistry& registry, clipboard::ClipboardAccess& access) {
  auto s = registry.find_current_session();
  if (!s || !s->is_default() || !connected(*s) || !s->is_clipboard_enabled()) return;
  auto local = client::session_clipboard_message(access);
  if (!local) return;
  if (auto m = message_for(*s, *local)) s->send(std::move(*m));
}

void try_stop_client_clipboard(SessionRegistry& registry) {
  for (const auto& s : registry.all_sessions()) {
    if (s->is_default() && s->has_any_ui() && connected(*s)) return;
  }
  client::stop_client_clipboard_loop();
}

client::ClipboardSessions registry_clipboard_sessions(SessionRegistry& registry) {
  client::ClipboardSessions out;
  out.text_wanted = [&registry] { return registry.clipboard_wishes().first; };
  out.file_wanted = [&registry] { return registry.clipboard_wishes().second; };
  out.sync_clipboard_to_sessions = [&registry](const kmr::Message& m, bool is_file) {
    sync_clipboard_to_sessions(registry, m, is_file, std::nullopt);
  };
  return out;
}

// ---- the session's part

std::shared_ptr<client::LoopClipboard> Session::make_clipboard_part(boost::asio::any_io_executor ex) {
  const SessionClipboardEnv& c = env_.clipboard;
  if (!c.open) return nullptr;
  auto handles = c.open();
  if (!handles.ok()) {
    // The session goes on; only the clipboard is off for this run.
    KMR_LOG_WARN(logger, "no clipboard for {}: {}", peer_id(), handles.error());
    return nullptr;
  }
  client::LoopClipboardDeps d;
  d.clipboard.access = handles->access;
  auto* listener = handles->listener;
  d.clipboard.sequence = [listener] { return listener->clipboard_change_count(); };
  d.clipboard.file_context = c.file_context;
  d.clipboard.files = c.files;
  d.channels = c.channels;
  d.peer_id = peer_id();
  d.start_listener = [this, handles = *handles] {
    client::ClientClipboardDeps deps;
    deps.access = handles.access;
    deps.listener = handles.listener;
    deps.files = env_.clipboard.files;
    if (env_.registry != nullptr) {
      any_session_enables_clipboard(*env_.registry);
      any_session_enables_file_clipboard(*env_.registry);
      deps.sessions = registry_clipboard_sessions(*env_.registry);
    } else {
      // A session on its own is the only one to offer changes to; it stops
      // the listener at the end of its run (on_disconnected).
      deps.sessions.text_wanted = [this] { return is_clipboard_enabled(); };
      deps.sessions.file_wanted = [this] { return is_file_clipboard_enabled(); };
      deps.sessions.sync_clipboard_to_sessions = [this](const kmr::Message& m, bool is_file) {
        if (is_file ? is_file_clipboard_enabled() : is_clipboard_enabled()) {
          if (auto own = message_for(*this, m)) send(std::move(*own));
        }
      };
    }
    if (client::start_client_clipboard_loop(std::move(deps)) && env_.registry == nullptr) {
      owns_clipboard_loop_.store(true);
    }
  };
  return std::make_shared<SessionClipboardPart>(*this, env_.registry, std::move(d), std::move(ex));
}

void Session::empty_clipboard_files(int32_t clip_conn_id) {
  const SessionClipboardEnv& c = env_.clipboard;
  if (!c.open) return;
  auto handles = c.open();
  if (!handles.ok()) {
    KMR_LOG_ERROR(logger, "Failed to empty clipboard files: Failed to create clipboard context: {}", handles.error());
    return;
  }
  handles->access->try_empty_clipboard_files(clipboard::ClipboardSide::Client, clip_conn_id, c.file_context);
}

void Session::on_disconnected(int32_t clip_conn_id) {
  if (env_.registry != nullptr) {
    any_session_enables_clipboard(*env_.registry);
    any_session_enables_file_clipboard(*env_.registry);
    if (env_.clipboard.open) {
      if (auto handles = env_.clipboard.open(); handles.ok()) {
        send_clipboard_to_current_session(*env_.registry, *handles->access);
      }
    }
    try_stop_client_clipboard(*env_.registry);
  } else if (owns_clipboard_loop_.exchange(false)) {
    client::stop_client_clipboard_loop();
  }
  empty_clipboard_files(clip_conn_id);
}

}  // namespace marivolte::ui_session_interface
