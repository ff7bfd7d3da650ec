#include "client/session_interface.hpp"

#include <sodium.h>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"

namespace marivolte::client {

using kmr_common::config::Config;

bool LoginConfigHandler::relay_forced_or_proxy() const {
  return kmr_common::config::option2bool("force-always-relay", get_option("force-always-relay")) ||
         force_relay_session || Config::has_proxy();
}

bool LoginConfigHandler::force_relay() const { return relay_forced_or_proxy() || kmr_common::config::use_websocket(); }

std::string LoginConfigHandler::switch_digest() const {
  if (!switch_uuid || switch_uuid->empty()) return {};
  std::array<uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(switch_uuid->data()), switch_uuid->size());
  return kmr_common::config::base64_encode(d);
}

std::string LoginConfigHandler::get_option(std::string_view key) const {
  auto it = config.options.find(std::string(key));
  return it == config.options.end() ? std::string() : it->second;
}

}  // namespace marivolte::client
