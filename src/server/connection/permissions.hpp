// What a connection may do and what the peer asked for: the permission rule
// (control permissions from the rendezvous server, then "access-mode", then
// the feature's option), the subscription rules that follow from permissions
// and the peer's choices, and the plan that one OptionMessage from the peer
// turns into. Pure functions; the connection reads the options and carries
// the plan out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "server/connection/shared_state.hpp"

namespace marivolte::server::connection {

struct PermissionFlags {
  bool keyboard = true, clipboard = true, audio = true, file = true, restart = true, recording = true,
       block_input = true, privacy_mode = true;
};

// The peer's choices of its OptionMessage that the connection keeps.
struct PeerChoices {
  bool lock_after_session_end = false, show_remote_cursor = false, follow_remote_cursor = false,
       follow_remote_window = false, disable_audio = false, enable_file_transfer = false, disable_clipboard = false,
       disable_keyboard = false, terminal_persistent = false, show_my_cursor = false;
};

struct OneWaySettings {
  bool clipboard = false;      // built-in "one-way-clipboard-redirection" is "Y"
  bool file_transfer = false;  // built-in "one-way-file-transfer" is "Y"
};

// The permission of an option key that has control-permission bits, else nothing.
std::optional<protocol::ControlPermission> control_permission_of(std::string_view key);
// `control`: the trusted control permissions of the connection.
bool permission(std::string_view key, std::optional<uint64_t> control, std::string_view access_mode,
                std::string_view option_value);

bool clipboard_rule(const PermissionFlags& p, const PeerChoices& c, const OneWaySettings& w);
bool file_clipboard_rule(const PermissionFlags& p, const PeerChoices& c, const OneWaySettings& w);
bool mouse_cursor_rule(const PermissionFlags& p, const PeerChoices& c);
// The services a remote-desktop connection must not get, in this order.
std::vector<std::string> no_permission_services(const PermissionFlags& p, const PeerChoices& c,
                                                const OneWaySettings& w);

struct OptionUpdatePlan {
  std::optional<int32_t> image_quality;  // VideoQoS::user_image_quality
  std::optional<uint32_t> custom_fps;    // VideoQoS::user_custom_fps
  bool update_decoding = false;          // VideoEncoder::update with the message's supported_decoding
  std::vector<std::pair<std::string, bool>> subscriptions;
  bool empty_clipboard_files = false;
  std::optional<bool> privacy_mode;  // peers before 1.2.4 only
  enum class BlockInput { kNone, kBlock, kUnblock, kRefuseOn, kRefuseOff };
  BlockInput block_input = BlockInput::kNone;
  std::optional<bool> terminal_persistent;
  std::optional<bool> show_my_cursor;
};
// Updates `choices` with the set fields and says what follows, in the order it must run.
OptionUpdatePlan plan_option_update(PeerChoices& choices, const kmr::OptionMessage& o, const PermissionFlags& p,
                                    AuthorizedConnType kind, bool voice_call_active, std::string_view peer_version,
                                    const OneWaySettings& w);

}  // namespace marivolte::server::connection
