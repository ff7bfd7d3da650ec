// The switch-grant registration: for each switch-sides UUID the server
// process hands out, a verifier of the UUID's switch code, signed with the
// device key, is posted to the API server's /api/switch-grant, so that the
// server can later check the switch code of the side that connects back.
//
// Best effort: every failure is one log line; nothing waits for the outcome.
// One task per UUID on the caller's runtime; the task's copy of the secret
// key is wiped on every way out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::kmrs_http {

// Shared with the API server: the verifier's derivation label (21 bytes) and
// the signed message's leading tag (12 bytes).
inline constexpr std::string_view kSwitchVerifierLabel = "veltrano-switch-grant";
inline constexpr std::string_view kSwitchGrantTag = "switch-grant";

// Standard base64 of SHA-256 of the UUID text.
std::string switch_code(std::string_view uuid_text);
// Standard base64 of SHA-256(label, 0, switch code).
std::string switch_code_verifier(std::string_view switch_code);
// tag, 0, id, 0, verifier, 0, timestamp.
std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp);

struct SwitchGrantEnv {
  std::function<std::string(std::string_view)> option;
  std::function<std::string()> id;
  std::function<std::vector<uint8_t>()> secret_key;  // 64 bytes
  std::function<int64_t()> unix_seconds;
  std::function<boost::asio::awaitable<kmr_common::Result<std::string>>(std::string url, std::string body)> post;
};
SwitchGrantEnv process_switch_grant_env();

boost::asio::awaitable<void> register_switch_grant(SwitchGrantEnv env, std::string uuid_text);

}  // namespace marivolte::kmrs_http
