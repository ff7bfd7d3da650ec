// The registry-wide clipboard decisions (the registry keeps the wishes)
// and the owner a session hands to its clipboard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/message.hpp"
#include "client/clipboard_client_loop.hpp"
#include "clipboard/process_clipboard.hpp"
#include "ui_session_interface/session_clipboard.hpp"

namespace marivolte::ui_session_interface {

class Session;
class SessionRegistry;

// The owner a session hands to its clipboard.
std::unique_ptr<SessionClipboard::Owner> make_clipboard_owner(Session& s, SessionRegistry* registry);

// Recompute whether a connected remote-control session wants the text or
// the file clipboard.
void any_session_enables_clipboard(SessionRegistry& registry);
void any_session_enables_file_clipboard(SessionRegistry& registry);
// Hands a clipboard message to every remote-control session that takes that
// kind, in its peer's form, leaving out the session numbered `source`.
void sync_clipboard_to_sessions(SessionRegistry& registry, const kmr::Message& msg, bool is_file,
                                std::optional<uint64_t> source);
// Sends the local clipboard to the current session, when it is a connected
// remote-control session that takes the clipboard.
void send_clipboard_to_current_session(SessionRegistry& registry, clipboard::ClipboardAccess& access);
// Stops the client clipboard listener unless a connected remote-control
// session still has a window.
void try_stop_client_clipboard(SessionRegistry& registry);
// The registry as the client clipboard listener offers changes to it.
client::ClipboardSessions registry_clipboard_sessions(SessionRegistry& registry);

}  // namespace marivolte::ui_session_interface
