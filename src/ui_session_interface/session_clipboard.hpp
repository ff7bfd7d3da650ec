// The clipboard of one remote-control session: the clipboard part of each
// run, the client clipboard listener a session without a registry starts and
// stops, and the placeholders its remote pastes left. Owned by its Session;
// it reaches the session, and through it the registry, only through
// SessionClipboard::Owner, so the calls go one way.
//
// Threading: make_part on the run's thread; run_ended from the io loop;
// empty_files from a toggle or a run's end. The owner answers from any of
// these threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/clipboard_client_loop.hpp"
#include "client/clipboard_session.hpp"
#include "client/io_loop.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard/process_clipboard.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ui_session_interface {

// Where the runs of a remote-control session find the local clipboard.
struct SessionClipboardEnv {
  // Empty: no clipboard part (the session neither reads nor writes the clipboard).
  std::function<kmr_common::Result<clipboard::ClipboardHandles>()> open = clipboard::process_clipboard;
  clipboard_file::FileClipboardContext* file_context = &clipboard::process_file_clipboard_context();
  ::clipboard::LocalFileServer* files = &::clipboard::local_file_server();
  // Where each run registers its clipboard-file channel.
  ::clipboard::ClipFileChannels* channels = &::clipboard::clip_file_channels();
};

class SessionClipboard {
 public:
  // What the clipboard asks of its session: the context a run's part answers
  // through, and the session's (or its registry's) side of the listener and
  // of a run's end.
  class Owner : public client::ClipboardSessionContext {
   public:
    virtual std::string peer() const = 0;
    // Where the client clipboard listener offers local changes: the
    // registry's sessions, or (nothing) this session alone.
    virtual std::optional<client::ClipboardSessions> registry_sessions() = 0;
    // This session's own offer of a local change, in the form its peer reads.
    virtual void offer(const kmr::Message& m, bool is_file) = 0;
    // A run ended: the registry's decisions with the local clipboard; false
    // when the session has no registry.
    virtual bool registry_run_ended(clipboard::ClipboardAccess* access) = 0;
  };

  SessionClipboard(const SessionClipboardEnv& env, Owner& owner) : env_(env), owner_(owner) {}
  SessionClipboard(const SessionClipboard&) = delete;
  SessionClipboard& operator=(const SessionClipboard&) = delete;

  // The clipboard part of a run; nothing without a clipboard.
  std::shared_ptr<client::LoopClipboard> make_part(boost::asio::any_io_executor ex);
  // Files placed for remote sessions leave the local clipboard.
  void empty_files(int32_t clip_conn_id = 0);
  // The end of a run: the listener is handed on or stopped, the run's files emptied.
  void run_ended(int32_t clip_conn_id);

 private:
  const SessionClipboardEnv& env_;
  Owner& owner_;
  // This session started the client clipboard listener (no registry to share it).
  std::atomic<bool> owns_loop_{false};
};

}  // namespace marivolte::ui_session_interface
