// The pure rules of the connect chain (client/reach.hpp).
#include <algorithm>

#include "client/reach.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/transport/addr_form.hpp"

namespace marivolte::client {

using kmr_common::config::LocalConfig;

bool is_tcp_punch_enabled() {
  if (LocalConfig::get_bool_option("enable-tcp-punch")) return true;
  for (const char* k : {"enable-udp-punch", "enable-ipv6-punch", "enable-webrtc"}) {
    if (LocalConfig::get_bool_option(k)) return false;
  }
  return true;
}

std::optional<std::string> direct_address_target(std::string_view peer) {
  const std::string s(peer);
  const std::string port = ":" + std::to_string(kDirectServerPort);
  if (kmr_common::is_ipv4_form(s)) return s.find(':') == std::string::npos ? s + port : s;
  if (kmr_common::is_ipv6_form(s)) return s.front() == '[' ? s : "[" + s + "]" + port;
  if (kmr_common::is_domain_port_form(s)) return s;
  return std::nullopt;
}

std::string rendezvous_host(std::string_view host) {
  if (host == "public") host = kmr_common::config::kDefaultRendezvousServer;
  return kmr_common::config::with_default_rendezvous_port(host);
}

bool direct_timeout_needs_own_nat(const DirectTimeoutInputs& in) {
  return !in.is_local && in.peer_nat_type == 1 && in.has_relay_server;
}

uint64_t direct_timeout_ms(const DirectTimeoutInputs& in, int32_t own_nat_type) {
  const auto raised = [](uint64_t v) { return std::max<uint64_t>(v, 1000); };
  const uint64_t rule5 = (in.direct_failures > 0 ? 3 : 6) * in.punch_ms;
  if (in.is_local || in.peer_nat_type == 2) return 1000;
  if (!in.has_relay_server) return kConnectTimeoutMs;
  if (in.peer_nat_type == 1) {
    if (own_nat_type == 1) {
      if (in.direct_failures <= 0) return kConnectTimeoutMs;
      const uint64_t v = 6 * in.punch_ms;
      return raised(v == 0 ? rule5 : v);
    }
    if (own_nat_type == 2) return 1000;
  }
  return raised(rule5);
}

uint64_t udp_port_wait_budget_ms(uint64_t tcp_connect_ms) { return tcp_connect_ms < 100 ? 400 : tcp_connect_ms / 2; }

std::string start_error_text(std::string error) {
  if (error.compare(0, 6, "Failed") == 0) error += kPleaseTryLater;
  return error;
}

std::optional<int32_t> direct_failures_update(bool direct, int32_t current) {
  if (direct && current != 0) return 0;
  if (!direct && current == 0) return 1;
  return std::nullopt;
}

std::string rendezvous_key_or_builtin(const std::string& key) {
  return key.empty() ? std::string(common::kBuiltinRendezvousKey) : key;
}

}  // namespace marivolte::client
