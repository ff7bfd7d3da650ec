// The session loop's clipboard part (LoopParts::clipboard) over the
// session's SessionClipboard: the peer's clipboard and file-clipboard
// messages, the initial sync after the first login, and this side's
// file-clipboard messages from the session's clipboard-file channel.
//
// Lifecycle: one part per connection attempt of a remote-control session.
// The constructor registers the session's clipboard-file channel (its id is
// clip_conn_id()) and starts the thread that drains it; the destructor
// removes the channel, which ends and joins that thread.
//
// Threading: every method but the constructor and destructor runs on the
// loop's task (one thread); the drain thread only queues and wakes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/clipboard_session.hpp"
#include "client/io_loop.hpp"

namespace clipboard {
class ClipFileChannels;
class ClipFileChannel;
}  // namespace clipboard

namespace marivolte::client {

struct LoopClipboardDeps {
  SessionClipboardDeps clipboard;
  // Where the session's clipboard-file channel is registered; none: no file
  // clipboard from this side.
  ::clipboard::ClipFileChannels* channels = nullptr;
  std::string peer_id;
  // After the first login: refreshes the process's clipboard wishes and
  // starts the client clipboard listener. Empty: nothing to start.
  std::function<void()> start_listener;
};

class LoopClipboardPart final : public LoopClipboard {
 public:
  // `session` answers everything but clip_conn_id(), which is the channel's.
  LoopClipboardPart(ClipboardSessionContext& session, LoopClipboardDeps deps, boost::asio::any_io_executor ex);
  ~LoopClipboardPart() override;
  LoopClipboardPart(const LoopClipboardPart&) = delete;
  LoopClipboardPart& operator=(const LoopClipboardPart&) = delete;

  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override;
  boost::asio::awaitable<void> initial_clipboard(SessionCommand::InitialClipboard cmd,
                                                 kmr_common::Stream& peer) override;
  boost::asio::awaitable<std::optional<kmr::Message>> next_local_event() override;
  boost::asio::awaitable<void> sync_initial_clipboard(kmr_common::Stream& peer) override;
  void clipboard_sent() override { clipboard_.clipboard_sent(); }
  void file_permission_changed(bool enabled) override;

  // 0 without a channel.
  int32_t clip_conn_id() const override { return context_.conn_id; }
  bool initial_clipboard_pending() const { return clipboard_.initial_clipboard_pending(); }

 private:
  // The session's context with this part's channel id.
  struct Context final : ClipboardSessionContext {
    explicit Context(ClipboardSessionContext& s) : session(s) {}
    bool is_clipboard_enabled() const override { return session.is_clipboard_enabled(); }
    bool is_file_clipboard_enabled() const override { return session.is_file_clipboard_enabled(); }
    bool has_peer_info() const override { return session.has_peer_info(); }
    std::string peer_version() const override { return session.peer_version(); }
    std::string peer_platform() const override { return session.peer_platform(); }
    bool view_only() const override { return session.view_only(); }
    bool file_copy_paste() const override { return session.file_copy_paste(); }
    bool server_file_transfer_enabled() const override { return session.server_file_transfer_enabled(); }
    std::string peer_option(std::string_view key) const override { return session.peer_option(key); }
    std::string session_id() const override { return session.session_id(); }
    int32_t clip_conn_id() const override { return conn_id; }
    std::optional<int32_t> registered_clip_conn_id() const override { return session.registered_clip_conn_id(); }
    void sync_clipboard_to_sessions(const kmr::Message& m, bool is_file, std::optional<std::string> except) override {
      session.sync_clipboard_to_sessions(m, is_file, std::move(except));
    }
    void msgbox(const std::string& type, const std::string& title, const std::string& text,
                const std::string& link) override {
      session.msgbox(type, title, text, link);
    }
    bool queue_initial_clipboard(std::optional<kmr::Message> m, uint64_t sequence) override {
      return session.queue_initial_clipboard(std::move(m), sequence);
    }
    void refresh_file_clipboard_wish() override { session.refresh_file_clipboard_wish(); }
    ClipboardSessionContext& session;
    int32_t conn_id = 0;
  };
  // What the drain thread hands to the loop.
  struct Inbox {
    explicit Inbox(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
    std::mutex mu;
    std::deque<kmr::Cliprdr> items;
    bool closed = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  };

  boost::asio::awaitable<void> send_all(kmr_common::Stream& peer, const std::vector<kmr::Message>& msgs);

  Context context_;
  LoopClipboardDeps deps_;
  SessionClipboard clipboard_;
  std::shared_ptr<::clipboard::ClipFileChannel> channel_;
  std::shared_ptr<Inbox> inbox_;
  std::thread drain_;
};

}  // namespace marivolte::client
