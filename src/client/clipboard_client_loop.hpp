// The client clipboard listener: one thread per process that follows the
// local clipboard and offers every change to the sessions that sync it, the
// copied files as a file list (a format list for the file clipboard), else
// the clipboard's content.
//
// Lifecycle: a session's login calls start_client_clipboard_loop(); while
// the loop runs further calls get nothing. The loop subscribes to the
// process's clipboard listener under "client-clipboard" and ends on the
// listener's stop notice or stop_client_clipboard_loop(), which joins it.
// ClientClipboardState is guarded by its own mutex, never held while the
// loop waits for an event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/message.hpp"

namespace clipboard {
class LocalFileServer;
}
namespace marivolte::clipboard {
class ClipboardAccess;
class ClipboardListener;
}  // namespace marivolte::clipboard

namespace marivolte::client {

inline constexpr std::chrono::milliseconds kClipboardEventWait{333};

// What the sessions want of the loop (recomputed from all sessions by the
// UI bridge), and where its messages go.
struct ClipboardSessions {
  std::function<bool()> text_wanted;
  std::function<bool()> file_wanted;
  std::function<void(const kmr::Message&, bool is_file)> sync_clipboard_to_sessions;
};

struct ClientClipboardDeps {
  marivolte::clipboard::ClipboardAccess* access = nullptr;
  marivolte::clipboard::ClipboardListener* listener = nullptr;
  ::clipboard::LocalFileServer* files = nullptr;
  ClipboardSessions sessions;
};

// The local clipboard as a message for the peer; none when it is empty,
// unchanged or written by us.
std::optional<kmr::Message> session_clipboard_message(marivolte::clipboard::ClipboardAccess& access);

// True when this call started the loop; false while one runs (or when the
// clipboard cannot be used, with a log line).
bool start_client_clipboard_loop(ClientClipboardDeps deps);
bool client_clipboard_loop_running();
// Ends the loop and waits for its thread.
void stop_client_clipboard_loop();

}  // namespace marivolte::client
