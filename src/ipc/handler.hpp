// The background server's answers on its main socket (and the root daemon's
// on "_service", where only SyncConfig gets this far): one request, at most
// one reply on the same connection. Work on files and on the trusted-device
// store runs on a blocking pool so the listener's single thread keeps serving.
//
// What belongs to other parts of the server (rendezvous restarts, audio,
// click times, the hardware-codec cache, the switch-sides records, the
// trusted-device grants, ...) is reached through ServerHooks, which the server
// installs at start-up; without a hook the handler answers as if that part
// held nothing (no switch-sides record, no trusted-device manager).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/option_snapshot.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/sync_json.hpp"

namespace marivolte::ipc {

using Uuid = std::array<uint8_t, 16>;

struct ServerHooks {
  // The watched settings from before an option map or a synced configuration
  // was applied, handed on after the reply; the rendezvous layer restarts
  // what changed (its RestartCheck comparison).
  std::function<void(const marivolte::common::OptionSnapshot& before)> release_restart_guard;
  std::function<void()> restart_rendezvous;
  std::function<void()> on_deployed;
  std::function<void()> test_rendezvous_server;
  std::function<void()> check_dadodur;
  std::function<void(bool was_direct_udp_allowed)> test_ipv6_if_allowed;
  std::function<int64_t()> last_click_time;
  std::function<int64_t()> last_mouse_move_time;
  std::function<std::optional<std::string>()> voice_call_input;
  // The server found no display at start: nothing to capture or control.
  std::function<bool()> nothing_to_capture;
  std::function<void(const std::string&)> set_voice_call_input;
  std::function<std::optional<std::string>()> dadodur_config;
  std::function<void(const std::string&)> set_dadodur_config;
  std::function<uint64_t()> video_conn_count;
  std::function<bool()> no_alive_connections;
  // Stores an option map as the main options under the trusted-device policy
  // (blocking), or refuses it with an error text. Without it the map is stored as is.
  std::function<kmr_common::Status(const std::map<std::string, std::string>&)> apply_options;
  // Stores the permanent password, revoking the trusted-device grants when it
  // changes (blocking); whether it was taken, or an error. Without it the
  // password is stored as is.
  std::function<kmr_common::Result<bool>(const std::string&)> change_permanent_password;
  std::function<std::optional<bool>()> control_permissions_remote_modify;
  // The API server accepted this device's system information.
  std::function<bool()> is_sysinfo_accepted;
  // The input service's exit release: every held key is released, and the
  // releases have run, before the process ends on a close request.
  std::function<void()> release_held_keys_at_exit;
  std::function<void(const std::string& impl_key)> switch_privacy_mode_impl;
  // Before the process ends on a close request: privacy mode off, whoever holds it.
  std::function<void()> turn_off_privacy_at_close;
  // Sees each secret of a request or reply (a password, PIN or temporary
  // password text, the confirmed secret key) right after it was wiped.
  std::function<void(std::string_view what, std::span<const uint8_t> wiped)> secret_wiped;

  // The connection layer's switch-sides records, keyed by peer id.
  std::function<void(const std::string& peer_id, const Uuid& uuid)> insert_switch_sides_uuid;
  std::function<bool(const std::string& peer_id, const Uuid& uuid)> check_switch_sides_uuid;
  std::function<bool(const std::string& peer_id, const Uuid& uuid)> consume_switch_sides_uuid;
  // Starts the grant's registration with the API server as a task on the
  // handler's runtime and returns at once.
  std::function<void(const boost::asio::any_io_executor& ex, const std::string& uuid_text)> register_switch_grant;
  // Lists, clears, removes or renews trusted-device grants (blocking file work).
  std::function<kmr_common::Result<TrustedDeviceManagementOutcome>(const TrustedDeviceManagementOp&)>
      manage_trusted_devices;
};

void set_server_hooks(ServerHooks hooks);

// A UUID in its hyphenated lower-case text form, and back. Parsing takes the
// hyphenated, simple (32 digits), braced and "urn:uuid:" forms, any letter case.
std::string uuid_text(const Uuid& u);
std::optional<Uuid> parse_uuid(std::string_view text);
// A random (version 4) UUID.
Uuid new_uuid_v4();

boost::asio::awaitable<void> handle_main_request(Data data, IpcConnection& c);

// The answer to DaDodurConfig, the one rule for every server: a text is
// handed to `adopt` and gets no reply (a client that wants to confirm asks
// again without one); a read gets `held()`, none when nothing is held.
std::optional<Data> answer_dadodur_config(const data::DaDodurConfig& msg,
                                          const std::function<std::optional<std::string>()>& held,
                                          const std::function<void(const std::string&)>& adopt);

// What Close in the UI process removes: the main socket, only when this
// process is the listener its pid file names. True when removed.
bool remove_main_socket_if_ours();

bool has_no_active_connections();

// A synced pair from a peer, checked member by member against what we hold:
// a key pair that is not a valid Ed25519 pair, a password storage that does
// not open, or an id that is not an id keep our current value.
kmr_common::config::SyncPair sanitize_synced_pair(kmr_common::config::SyncPair incoming);
// A pair from a user's server (not root): a well-formed id (6 to 16 digits, or
// the custom-id pattern), every member the writer always writes present and
// readable, a usable key pair, a password storage that opens with its salt
// (our own hashed storage keeps our salt) and grants in their stored form;
// else refused. Reads the current password storage.
kmr_common::Status check_pair_from_user(const kmr_common::config::SyncPair& pair);

}  // namespace marivolte::ipc
