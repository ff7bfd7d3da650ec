#include "dadodur/config_codec_options.hpp"

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/peer_config.hpp"

namespace dadodur {

std::string ConfigCodecOptions::get_option(std::string_view key) const {
  return kmr_common::config::Config::get_option(key);
}

void ConfigCodecOptions::set_option(std::string_view key, std::string_view value) {
  kmr_common::config::Config::set_option(std::string(key), std::string(value));
}

std::string ConfigCodecOptions::get_peer_option(std::string_view peer_id, std::string_view key) const {
  const auto peer = kmr_common::config::PeerConfig::load(peer_id);
  auto it = peer.options.find(std::string(key));
  return it == peer.options.end() ? std::string() : it->second;
}

}  // namespace dadodur
