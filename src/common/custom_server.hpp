// Custom server settings: one text that hands the client its rendezvous,
// relay and API servers and the server key, for the `--config` command.
//
// Two forms: a plain "host=...,key=...,api=...,relay=..." list, or the
// reversed URL-safe Base64 of the JSON record, optionally Ed25519-signed, which
// may sit inside a downloaded file name. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

struct CustomServer {
  std::string key;
  std::string host;
  std::string api;
  std::string relay;
  friend bool operator==(const CustomServer&, const CustomServer&) = default;
};

// The built-in key that verifies signed server settings (Base64, 32 bytes).
extern const std::string_view kCustomServerKey;

kmr_common::Result<CustomServer> get_custom_server_from_string(std::string_view text,
                                                               std::string_view key_b64 = kCustomServerKey);
kmr_common::Result<CustomServer> get_custom_server_from_config_string(std::string_view text,
                                                                      std::string_view key_b64 = kCustomServerKey);
// The JSON form: an object of four optional texts; a repeated member is an error.
kmr_common::Result<CustomServer> parse_custom_server_json(std::string_view json);

// The settings dialog's text, which a user copies and pastes: the reversed
// URL-safe Base64 of the JSON record (host, relay, api, key in this order),
// which the `--config` reader takes.
std::string custom_server_settings_text(const CustomServer& cs);
// Reads a pasted text back: a plain JSON object (null members read as
// absent), or the settings text in either Base64 alphabet, padded or not.
kmr_common::Result<CustomServer> custom_server_from_settings_text(std::string_view text);

}  // namespace marivolte::common
