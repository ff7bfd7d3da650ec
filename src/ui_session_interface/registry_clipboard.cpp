// The registry-wide clipboard decisions (which sessions want the local
// clipboard, who gets a change, when the client clipboard listener may stop)
// and the session's side of its clipboard: the owner it hands to it.
#include <charconv>

#include "client/clipboard_client_loop.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/clipboard_rules.hpp"
#include "protocol/version.hpp"
#include "ui_session_interface/registry.hpp"

namespace marivolte::ui_session_interface {

namespace {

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

}  // namespace

// ---- registry-wide decisions

namespace {
bool connected(Session& s) { return s.round_status() == client::AttemptStatus::kConnected; }

// Whether a connected desktop session wants what `enabled` asks of it.
bool any_connected_default(SessionRegistry& registry, bool (Session::*enabled)()) {
  for (const auto& s : registry.all_sessions()) {
    if (connected(*s) && s->is_default() && ((*s).*enabled)()) return true;
  }
  return false;
}
}  // namespace

void any_session_enables_clipboard(SessionRegistry& registry) {
  registry.set_clipboard_wishes(any_connected_default(registry, &Session::is_clipboard_enabled), std::nullopt);
}

void any_session_enables_file_clipboard(SessionRegistry& registry) {
  registry.set_clipboard_wishes(std::nullopt, any_connected_default(registry, &Session::is_file_clipboard_enabled));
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

// ---- the session's side

namespace {

// The session, and its registry, as its clipboard asks them.
class ClipboardOwner final : public SessionClipboard::Owner {
 public:
  ClipboardOwner(Session& s, SessionRegistry* registry) : s_(s), registry_(registry) {}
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

  std::string peer() const override { return s_.peer_id(); }
  std::optional<client::ClipboardSessions> registry_sessions() override {
    if (registry_ == nullptr) return std::nullopt;
    any_session_enables_clipboard(*registry_);
    any_session_enables_file_clipboard(*registry_);
    return registry_clipboard_sessions(*registry_);
  }
  void offer(const kmr::Message& m, bool) override {
    if (auto own = message_for(s_, m)) s_.send(std::move(*own));
  }
  bool registry_run_ended(clipboard::ClipboardAccess* access) override {
    if (registry_ == nullptr) return false;
    any_session_enables_clipboard(*registry_);
    any_session_enables_file_clipboard(*registry_);
    if (access != nullptr) send_clipboard_to_current_session(*registry_, *access);
    try_stop_client_clipboard(*registry_);
    return true;
  }

 private:
  Session& s_;
  SessionRegistry* registry_;
};

}  // namespace

std::unique_ptr<SessionClipboard::Owner> make_clipboard_owner(Session& s, SessionRegistry* registry) {
  return std::make_unique<ClipboardOwner>(s, registry);
}

}  // namespace marivolte::ui_session_interface
