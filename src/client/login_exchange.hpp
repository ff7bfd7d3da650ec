// The login exchange of a controlling session: the answer to the peer's
// password challenge (Hash), the login with a password the user typed, and
// what the session remembers once the peer's information arrived
// (LoginConfigHandler::save_password_on_login, session_interface.hpp).
//
// The session loop calls these on its runtime when a Hash arrives, when the
// UI submits a login and when a PeerInfo arrives; they take the login
// state's lock for each step and never across an await, show boxes through
// the SessionInterface and send on the loop's PeerSender. Passwords are
// hashed in two stages: first = SHA-256(password ‖ salt), sent = SHA-256(first
// ‖ challenge); only the first stage is kept, and both are wiped after use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "client/session_interface.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::client {

inline constexpr std::string_view kIncomingOnlyCloseReason = "Connection not allowed in incoming-only mode";
inline constexpr std::string_view kWaitAcceptText = "Please wait for the remote side to accept your session request...";
inline constexpr std::string_view kCredentialsNeedKeyText =
    "OS credentials are only sent on an encrypted connection";

// The value sent for a first stage: empty for an empty one.
protocol::SecretBytes login_value(std::span<const uint8_t> first_stage, std::string_view challenge);

// Builds the login request and sends it. A request carrying OS credentials
// is refused on a stream that is not keyed; the login answer and the
// credentials are wiped once sent.
boost::asio::awaitable<kmr_common::Status> send_login_request(SessionInterface& s, std::string os_username,
                                                              std::string os_password,
                                                              protocol::SecretBytes value, PeerSender& peer);

// True when the login was sent, the side switch answered, or the login waits
// for the terminal administrator dialog; false when refused (incoming-only
// mode) or the send failed.
boost::asio::awaitable<bool> handle_password_challenge(SessionInterface& s, std::string preset_password,
                                                       kmr::Hash hash, PeerSender& peer);

// The login with what the user typed in a password or administrator dialog.
boost::asio::awaitable<void> send_login(SessionInterface& s, std::string os_username, std::string os_password,
                                        std::string password, bool remember, PeerSender& peer);

// Trusted devices. A new connection: the host key the rendezvous server
// vouched for (tokens are bound to it) and whether the stream is keyed;
// nothing asked or sent yet.
void prepare_trusted_device_attempt(SessionInterface& s, const std::optional<std::array<uint8_t, 32>>& host_key,
                                    bool keyed);
// A two-factor answer about to go out: whether it asks the
// host to trust this device (only a host that handles tokens is asked).
void note_two_factor_answer(SessionInterface& s, const kmr::Auth2FA& answer);
// The host's login answer: whether the host offers trusted devices; a token
// it granted is stored for this host key (an unasked-for one is refused with
// a notice); a refused token is forgotten.
void on_login_response_trusted_device(SessionInterface& s, const kmr::LoginResponse& r);

}  // namespace marivolte::client
