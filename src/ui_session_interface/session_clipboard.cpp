// The clipboard of one remote-control session, owned by the session and
// reaching it only through its owner interface.
#include "ui_session_interface/session_clipboard.hpp"

#include "client/clipboard_loop_part.hpp"
#include "clipboard/content.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

// A run's clipboard part, answering through the owner's context.
class SessionClipboardPart final : public client::LoopClipboard {
 public:
  SessionClipboardPart(client::ClipboardSessionContext& context, client::LoopClipboardDeps deps,
                       boost::asio::any_io_executor ex)
      : part_(context, std::move(deps), std::move(ex)) {}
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
  client::LoopClipboardPart part_;
};

}  // namespace

std::shared_ptr<client::LoopClipboard> SessionClipboard::make_part(boost::asio::any_io_executor ex) {
  const SessionClipboardEnv& c = env_;
  if (!c.open) return nullptr;
  auto handles = c.open();
  if (!handles.ok()) {
    // The session goes on; only the clipboard is off for this run.
    KMR_LOG_WARN(logger, "no clipboard for {}: {}", owner_.peer(), handles.error());
    return nullptr;
  }
  client::LoopClipboardDeps d;
  d.clipboard.access = handles->access;
  auto* listener = handles->listener;
  d.clipboard.sequence = [listener] { return listener->clipboard_change_count(); };
  d.clipboard.file_context = c.file_context;
  d.clipboard.files = c.files;
  d.channels = c.channels;
  d.peer_id = owner_.peer();
  d.start_listener = [this, handles = *handles] {
    client::ClientClipboardDeps deps;
    deps.access = handles.access;
    deps.listener = handles.listener;
    deps.files = env_.files;
    auto shared = owner_.registry_sessions();
    if (shared) {
      deps.sessions = std::move(*shared);
    } else {
      // A session on its own is the only one to offer changes to; it stops
      // the listener at the end of its run.
      deps.sessions.text_wanted = [this] { return owner_.is_clipboard_enabled(); };
      deps.sessions.file_wanted = [this] { return owner_.is_file_clipboard_enabled(); };
      deps.sessions.sync_clipboard_to_sessions = [this](const kmr::Message& m, bool is_file) {
        if (is_file ? owner_.is_file_clipboard_enabled() : owner_.is_clipboard_enabled()) owner_.offer(m, is_file);
      };
    }
    if (client::start_client_clipboard_loop(std::move(deps)) && !shared) owns_loop_.store(true);
  };
  return std::make_shared<SessionClipboardPart>(owner_, std::move(d), std::move(ex));
}

void SessionClipboard::empty_files(int32_t clip_conn_id) {
  const SessionClipboardEnv& c = env_;
  if (!c.open) return;
  auto handles = c.open();
  if (!handles.ok()) {
    KMR_LOG_ERROR(logger, "Failed to empty clipboard files: Failed to create clipboard context: {}", handles.error());
    return;
  }
  handles->access->try_empty_clipboard_files(clipboard::ClipboardSide::Client, clip_conn_id, c.file_context);
}

void SessionClipboard::run_ended(int32_t clip_conn_id) {
  clipboard::ClipboardAccess* access = nullptr;
  if (env_.open) {
    if (auto handles = env_.open(); handles.ok()) access = handles->access;
  }
  if (!owner_.registry_run_ended(access) && owns_loop_.exchange(false)) client::stop_client_clipboard_loop();
  empty_files(clip_conn_id);
}

}  // namespace marivolte::ui_session_interface
