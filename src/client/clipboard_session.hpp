// The clipboard of one controlling session: the initial sync after login,
// this side's file-clipboard events for the peer, and the peer's clipboard
// and file-clipboard messages.
//
// Lifecycle: the session loop makes one SessionClipboard per connection
// attempt. It calls sync_initial_clipboard() after the first successful
// login, hands the InitialClipboard result that comes back on its command
// channel to on_initial_clipboard(), every item of its file-clipboard channel
// to on_local_clip_file(), and the peer's messages to on_peer_clipboard() /
// on_peer_cliprdr(); it sends whatever they return to the peer, and calls
// clipboard_sent() when it sends a clipboard message of its own.
//
// Threading: all methods run on the loop's task. The initial read runs on
// the object's own worker thread (reading a pasteboard may block); the
// destructor waits for it. Of ClipboardSessionContext the worker calls only
// is_clipboard_enabled() and queue_initial_clipboard(), which must be safe
// from any thread.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/message.hpp"

namespace clipboard {
class LocalFileServer;
}
namespace marivolte::clipboard {
class ClipboardAccess;
}
namespace marivolte::clipboard_file {
class FileClipboardContext;
}

namespace marivolte::client {

// A notice of the file clipboard for the user.
struct ClipboardNotice {
  std::string type, title, text;
};
using ClipboardFile = std::variant<ClipboardNotice, kmr::Cliprdr>;

class ClipboardSessionContext {
 public:
  virtual ~ClipboardSessionContext() = default;
  // Both clipboard permissions held, the clipboard not disabled, not view-only. Any thread.
  virtual bool is_clipboard_enabled() const = 0;
  virtual bool is_file_clipboard_enabled() const = 0;
  // Set once the first successful login response arrived.
  virtual bool has_peer_info() const = 0;
  virtual std::string peer_version() const = 0;
  virtual std::string peer_platform() const = 0;
  virtual bool view_only() const = 0;
  // The session's file copy-and-paste flag.
  virtual bool file_copy_paste() const = 0;
  // The peer's permission for file transfer.
  virtual bool server_file_transfer_enabled() const = 0;
  // A peer option of the session's PeerConfig ("disable-clipboard", "view-only"); empty when unset.
  virtual std::string peer_option(std::string_view key) const = 0;
  virtual std::string session_id() const = 0;
  // The id under which this session's file-clipboard channel is registered.
  virtual int32_t clip_conn_id() const = 0;
  // The id registered for the session that is now current, if any.
  virtual std::optional<int32_t> registered_clip_conn_id() const = 0;
  // Hands a peer's clipboard to the other sessions (leaving `except` out).
  virtual void sync_clipboard_to_sessions(const kmr::Message& message, bool is_file,
                                          std::optional<std::string> except) = 0;
  virtual void msgbox(const std::string& type, const std::string& title, const std::string& text,
                      const std::string& link) = 0;
  // Queues the InitialClipboard command; false when the channel is closed. Any thread.
  virtual bool queue_initial_clipboard(std::optional<kmr::Message> message, uint64_t sequence) = 0;
  // Recomputes whether any session still wants local file-clipboard events.
  virtual void refresh_file_clipboard_wish() {}
};

// The process's clipboard as the session uses it; a missing part disables
// what needs it.
struct SessionClipboardDeps {
  marivolte::clipboard::ClipboardAccess* access = nullptr;
  // The process-wide count of local clipboard changes.
  std::function<uint64_t()> sequence;
  clipboard_file::FileClipboardContext* file_context = nullptr;
  ::clipboard::LocalFileServer* files = nullptr;
};

// "allow-sync-clipboard-between-sessions" of this user's local options, true only for "Y".
bool allow_sync_clipboard_between_sessions();

class SessionClipboard {
 public:
  SessionClipboard(ClipboardSessionContext& session, SessionClipboardDeps deps);
  ~SessionClipboard();
  SessionClipboard(const SessionClipboard&) = delete;
  SessionClipboard& operator=(const SessionClipboard&) = delete;

  void sync_initial_clipboard();
  // The message to send, if any.
  std::optional<kmr::Message> on_initial_clipboard(std::optional<kmr::Message> message, uint64_t sequence);
  std::vector<kmr::Message> on_local_clip_file(const ClipboardFile& item);
  // `clipboard` or `multi_clipboards` from the peer. allow_between_sessions:
  // the local option of that name.
  void on_peer_clipboard(const kmr::Message& message, bool allow_between_sessions);
  std::vector<kmr::Message> on_peer_cliprdr(const kmr::Cliprdr& message);
  // Takes the files placed for this session off the local clipboard.
  void try_empty_files();
  // A clipboard message or a file format list went out.
  void clipboard_sent() { initial_clipboard_pending_ = false; }
  bool initial_clipboard_pending() const { return initial_clipboard_pending_; }

 private:
  ClipboardSessionContext& session_;
  SessionClipboardDeps deps_;
  bool initial_clipboard_pending_ = false;
  boost::asio::thread_pool worker_{1};
};

}  // namespace marivolte::client
