#include "trusted_devices/client_credential.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "trusted_devices/grants.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
namespace ps = cfg::password_security;
using json = nlohmann::json;

constexpr std::string_view kForm = "00";

std::string key_text(const std::optional<HostKey>& k) { return k ? cfg::base64_encode(*k) : std::string(); }

}  // namespace

std::optional<protocol::SecretBytes> client_credential(std::string_view peer_id, bool keyed,
                                                       const std::optional<HostKey>& host_key) {
  if (!keyed) return std::nullopt;
  auto text = cfg::peer_trusted_device_load(peer_id);
  if (!text.ok() || text->size() <= kForm.size() || text->size() > kMaxStoreText ||
      std::string_view(*text).substr(0, kForm.size()) != kForm) {
    return std::nullopt;
  }
  auto sealed = cfg::base64_decode(std::string_view(*text).substr(kForm.size()));
  if (!sealed) return std::nullopt;
  auto opened = ps::symmetric_crypt(*sealed, ps::Crypt::open);
  if (!opened.ok()) return std::nullopt;
  auto j = json::parse(opened->begin(), opened->end(), nullptr, false);
  sodium_memzero(opened->data(), opened->size());
  if (!j.is_object()) return std::nullopt;
  const std::string key = j.value("key", std::string());
  std::string token_text = j.value("token", std::string());
  std::optional<protocol::SecretBytes> out;
  if (key == key_text(host_key)) {
    if (auto token = cfg::base64_decode(token_text); token && token->size() == kTokenSize) {
      out.emplace(*token);
      sodium_memzero(token->data(), token->size());
    }
  }
  sodium_memzero(token_text.data(), token_text.size());
  if (j.contains("token") && j["token"].is_string()) {
    auto& t = j["token"].get_ref<std::string&>();
    sodium_memzero(t.data(), t.size());
  }
  return out;
}

kmr_common::Status store_client_credential(std::string_view peer_id, const std::optional<HostKey>& host_key,
                                           std::span<const uint8_t> token) {
  if (token.size() != kTokenSize) return kmr_common::make_error("Invalid trusted-device credential");
  std::string token_text = cfg::base64_encode(token);
  std::string plain = json{{"key", key_text(host_key)}, {"token", token_text}}.dump();
  sodium_memzero(token_text.data(), token_text.size());
  auto sealed = ps::symmetric_crypt(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                    ps::Crypt::seal);
  sodium_memzero(plain.data(), plain.size());
  if (!sealed.ok()) return kmr_common::make_error("Could not encrypt trusted-device credential");
  const auto info = cfg::PeerConfig::load(peer_id).info;
  return cfg::peer_trusted_device_store(peer_id, std::string(kForm) + cfg::base64_encode(*sealed), info);
}

kmr_common::Status forget_client_credential(std::string_view peer_id) {
  const auto info = cfg::PeerConfig::load(peer_id).info;
  return cfg::peer_trusted_device_store(peer_id, std::string(), info);
}

}  // namespace marivolte::trusted_devices
