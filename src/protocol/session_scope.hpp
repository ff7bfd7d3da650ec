// Which envelope members each side accepts, per phase, and the controlled
// side's session-scope check after login.
//
// The controlled side's connection (subsystem 6) calls
// controlled_pre_login_action() before login, and ScopeGuard::check() for every
// message after it. The controlling side's session loop calls
// controlling_accepts(). A ScopeGuard belongs to one connection task.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/message.hpp"

namespace marivolte::protocol {

enum class SessionKind { kRemoteDesktop, kFileTransfer, kCameraView, kTerminal, kPortForward };

// The kind that a LoginRequest asks for.
SessionKind session_kind_of(const kmr::LoginRequest& request);
// The schema name of the member that is set ("key_event"), "" for none.
std::string_view message_member_name(const kmr::Message& msg);

inline constexpr std::string_view kPeerCloseReason = "Peer close";
inline constexpr std::string_view kScopeViolationReason = "Session scope violation";
inline constexpr std::string_view kConnectionNotAllowed = "Connection not allowed";

enum class PreLoginAction {
  kHandle,     // a login, test delay, side-switch answer or awaited two-factor code
  kDrop,       // dropped without an answer
  kPeerClose,  // misc.close_reason: log "receive close reason: " and end with "Peer close"
};
PreLoginAction controlled_pre_login_action(const kmr::Message& msg, bool awaiting_2fa);
// A received close reason, in any phase: logs "receive close reason: <text>"
// and gives the local reason "Peer close".
std::string_view on_close_reason_received(std::string_view text);

// After login, before the scope check: members a controlled side handles at all.
// A repeated login_request, the members only it sends, the handshake members
// and a Message with no member are dropped here without the scope check.
bool controlled_accepts_after_login(const kmr::Message& msg);

// The controlling side: its session loop, its key exchange, its port-forward loop.
enum class ControllingLoop { kSession, kKeyExchange, kPortForward };
bool controlling_accepts(const kmr::Message& msg, ControllingLoop loop);

// An option message cut to what a session kind may apply: the option left
// (none when nothing is left) and "login.option" when a field was dropped.
struct FilteredOption {
  std::optional<kmr::OptionMessage> option;
  std::optional<std::string_view> dropped;
};
// Camera views keep the picture's quality, rate, decodings and audio; values
// out of their range are left out without being reported.
FilteredOption filter_view_camera_option(const kmr::OptionMessage& option);
// Terminals keep only the persistence switch (0 to 2).
FilteredOption filter_terminal_option(const kmr::OptionMessage& option);
// LoginRequest.option as the kind applies it: remote desktops keep it whole,
// file transfers and port forwards keep nothing.
FilteredOption filter_login_option(SessionKind kind, const kmr::OptionMessage& option);
// A Misc option during a camera or terminal session; nothing for other kinds.
std::optional<FilteredOption> filter_option_for_scope(SessionKind kind, const kmr::OptionMessage& option);

// The name under which a message outside the kind's scope is reported
// ("mouse_event", "misc.chat_message", "empty", "session.auth_type", ...), or
// nothing when it is within it. `kind` nothing: a logged-in connection whose
// kind was not recorded. Test delays, login requests and close reasons are
// always within scope.
std::optional<std::string_view> out_of_scope_message_name(std::optional<SessionKind> kind, const kmr::Message& msg);
bool in_session_scope(std::optional<SessionKind> kind, const kmr::Message& msg);
// The kind's word in the scope logs and alarms: "remote", ..., "unknown".
std::string_view scope_kind_word(std::optional<SessionKind> kind);

struct ScopePolicy {
  bool alarm = false;  // option "allow-scope-violation-alarm"
  bool close = false;  // option "allow-scope-violation-close"
};

struct ScopeVerdict {
  bool handle = true;
  bool raise_alarm = false;
  // Send misc.close_reason "Connection not allowed", then end the connection
  // with the local reason "Session scope violation".
  bool close = false;
  std::string name;  // the out-of-scope name, for the alarm
};

class ScopeGuard {
 public:
  explicit ScopeGuard(std::optional<SessionKind> kind) : kind_(kind) {}
  // Logs the first violation of each name at warn ("Received out-of-scope
  // message in "), and asks for the alarm then; repeats of a name at debug.
  ScopeVerdict check(const kmr::Message& msg, const ScopePolicy& policy);

 private:
  std::optional<SessionKind> kind_;
  std::set<std::string, std::less<>> reported_;
};

}  // namespace marivolte::protocol
