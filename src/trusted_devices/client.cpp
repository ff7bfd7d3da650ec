#include "trusted_devices/client.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/server_addr.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/host.hpp"
#include "trusted_devices/storage.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
namespace ps = cfg::password_security;
using kmr_common::make_error;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices::client"};

cfg::LogThrottle& gate(int which) {
  static cfg::LogThrottle gates[3]{cfg::LogThrottle{std::chrono::seconds(30)}, cfg::LogThrottle{std::chrono::seconds(30)},
                                   cfg::LogThrottle{std::chrono::seconds(30)}};
  return gates[which];
}

void warn_ignored(std::string_view error) {
  if (auto n = gate(1).check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Ignoring invalid trusted-device credential; re-enrollment is available: " + std::string(error), *n));
  }
}

}  // namespace

std::optional<TrustedDeviceClientState> trusted_devices_client_issuer(std::string_view peer_id,
                                                                      std::vector<std::string> servers, bool secured,
                                                                      const std::optional<Digest>& host_key) {
  TrustedDeviceClientState s;
  s.peer_id = std::string(peer_id);
  // Only a stream encrypted to the host's key carries a token, direct or
  // not: a plain stream would hand it to whoever answers for the address.
  if (!secured || !host_key) return std::nullopt;
  s.host_key = host_key;
  if (common::is_ip_or_domain_with_port(peer_id)) {
    s.ns = "direct-ip:" + s.peer_id;
    return s;
  }
  std::sort(servers.begin(), servers.end());
  s.ns = nlohmann::json(servers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return s;
}

kmr_common::Result<std::optional<protocol::SecretBytes>> trusted_devices_client_decrypt(
    const TrustedDeviceClientState& state) {
  using Out = std::optional<protocol::SecretBytes>;
  KMR_TRY_ASSIGN(std::string text, cfg::peer_trusted_device_load(state.peer_id));
  if (text.empty()) return Out();
  auto saved = text.size() > kMaxStoreText ? kmr_common::Result<SavedToken>(make_error("too long"))
                                           : read_saved_token(text);
  if (!saved.ok()) {
    warn_ignored("Invalid stored trusted-device credential");
    return Out();
  }
  // Another issuer's credential: kept for it, silently.
  if (saved->issuer.ns != state.ns || saved->issuer.public_key.has_value() != state.host_key.has_value() ||
      (state.host_key && sodium_memcmp(saved->issuer.public_key->data(), state.host_key->data(), 32) != 0)) {
    return Out();
  }
  auto opened = ps::symmetric_crypt(saved->ciphertext, ps::Crypt::open);
  if (!opened.ok()) {
    warn_ignored("Could not decrypt trusted-device credential");
    return Out();
  }
  Out token;
  if (opened->size() == kTokenSize) token.emplace(*opened);
  sodium_memzero(opened->data(), opened->size());
  if (!token) warn_ignored("Invalid stored trusted-device credential");
  return token;
}

kmr_common::Status trusted_devices_client_store(const TrustedDeviceClientState& state, std::span<const uint8_t> token,
                                                const std::string& username, const std::string& hostname,
                                                const std::string& platform) {
  if (token.size() != kTokenSize) return make_error(std::string(kInvalidIssued));
  auto sealed = ps::symmetric_crypt(token, ps::Crypt::seal);
  if (!sealed.ok()) return make_error("Could not encrypt trusted-device credential");
  SavedToken t{Issuer{state.ns, state.host_key}, std::move(sealed).value()};
  return cfg::peer_trusted_device_store(state.peer_id, write_saved_token(t), cfg::PeerInfoSerde{username, hostname, platform});
}

void warn_credential_unavailable(std::string_view error) {
  if (auto n = gate(0).check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Trusted-device credential unavailable; using normal authentication for this connection: " +
                         std::string(error),
                     *n));
  }
}

void log_storage_error(std::string_view error) {
  if (auto n = gate(2).check()) {
    KMR_LOG_ERROR(logger, "{}", cfg::with_occurrence_count("Trusted-device storage: " + std::string(error), *n));
  }
}

}  // namespace marivolte::trusted_devices
