#include "protocol/rendezvous_rules.hpp"

#include <algorithm>
#include <cctype>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::rendezvous"};

using kmr_common::make_error;
using PkResult = kmr::RegisterPkResponse::Result;

}  // namespace

bool apply_keep_alive(int32_t keep_alive, int64_t& period_ms) {
  if (keep_alive <= 0) return false;
  period_ms = int64_t{keep_alive} * 1000;
  KMR_LOG_INFO(logger, "keep_alive: {}ms", period_ms);
  return true;
}

bool register_pk_requested(const kmr::RegisterPeerResponse& r, std::string_view server) {
  if (r.request_pk) KMR_LOG_INFO(logger, "request_pk received from {}", server);
  return r.request_pk;
}

std::string id_change_status(const std::optional<kmr::RegisterPkResponse>& answer) {
  if (!answer) return "Unknown error";
  switch (answer->result) {
    case PkResult::OK: return "";
    case PkResult::ID_EXISTS: return "Not available";
    case PkResult::TOO_FREQUENT: return "Too frequent";
    case PkResult::INVALID_ID_FORMAT: return "Invalid format";
    case PkResult::NOT_SUPPORT: return "server_not_support";
    case PkResult::SERVER_ERROR: return "Server error";
    default: return "Unknown error";
  }
}

std::optional<kmr::NatType> nat_type_from_ports(int32_t first_port, int32_t second_port) {
  if (first_port <= 0 || second_port <= 0) return std::nullopt;
  return first_port == second_port ? kmr::NatType::ASYMMETRIC : kmr::NatType::SYMMETRIC;
}

kmr::NatType nat_type_for_sending(int32_t stored) {
  return (stored >= 0 && stored <= 2) ? static_cast<kmr::NatType>(stored) : kmr::NatType::UNKNOWN_NAT;
}

kmr_common::Result<OnlineStates> read_online_states(std::span<const std::string> peers,
                                                    const kmr_common::Bytes& states) {
  const size_t need = (peers.size() + 7) / 8;
  if (states.size() < need) {
    return make_error("Invalid online response: expected at least " + std::to_string(need) +
                      " state bytes, got " + std::to_string(states.size()));
  }
  OnlineStates out;
  for (size_t i = 0; i < peers.size(); ++i) {
    const bool on = (states[i / 8] >> (7 - i % 8)) & 1;
    (on ? out.online : out.offline).push_back(peers[i]);
  }
  return out;
}

kmr::NatType punch_hole_nat_type(const kmr::PunchHoleResponse& r) {
  if (!r.has_nat_type()) return kmr::NatType::UNKNOWN_NAT;
  const kmr::NatType t = r.nat_type();
  return (t == kmr::NatType::ASYMMETRIC || t == kmr::NatType::SYMMETRIC) ? t : kmr::NatType::UNKNOWN_NAT;
}

std::optional<std::string> punch_hole_failure(const kmr::PunchHoleResponse& r) {
  using F = kmr::PunchHoleResponse::Failure;
  if (!r.socket_addr.empty()) return std::nullopt;
  if (!r.other_failure.empty()) return r.other_failure;
  switch (r.failure) {
    case F::ID_NOT_EXIST: return "ID does not exist";
    case F::OFFLINE: return "Remote desktop is offline";
    case F::LICENSE_MISMATCH: return "Key mismatch";
    case F::LICENSE_OVERUSE: return "Key overuse";
  }
  return "other punch hole failure";
}

kmr_common::Status check_relay_uuid(std::string_view uuid) {
  const bool ok_chars = std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (uuid.empty() || uuid.size() > kMaxRelayUuidLength || !ok_chars) {
    return make_error("invalid relay uuid (length " + std::to_string(uuid.size()) + ")");
  }
  return {};
}

std::string relay_server_with_port(std::string_view server) {
  bool has_port;
  if (!server.empty() && server.front() == '[') {
    has_port = server.find("]:") != std::string_view::npos;
  } else {
    // One colon: host and port. None, or several (a bare IPv6 address): no port.
    has_port = std::count(server.begin(), server.end(), ':') == 1;
  }
  std::string out(server);
  if (!has_port) out += ":" + std::string(kDefaultRelayPort);
  return out;
}

void OfferedRelays::expire(SteadyTime now) {
  while (!entries_.empty() && now - entries_.front().at > kRelayOfferLifetime) entries_.pop_front();
}

void OfferedRelays::note_offered(std::string_view server, SteadyTime now) {
  expire(now);
  const std::string s = relay_server_with_port(server);
  std::erase_if(entries_, [&](const Entry& e) { return e.server == s; });
  if (entries_.size() >= kOfferedRelayCapacity) entries_.pop_front();
  entries_.push_back({s, now});
}

bool OfferedRelays::offered_within_lifetime(std::string_view server, SteadyTime now) {
  expire(now);
  const std::string s = relay_server_with_port(server);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.server == s; });
}

kmr_common::Status check_relay_request(const kmr::RequestRelay& r, std::string_view own_relay_server,
                                       OfferedRelays& offered, SteadyTime now) {
  KMR_TRY(check_relay_uuid(r.uuid));
  const std::string server = relay_server_with_port(r.relay_server);
  const bool own = !own_relay_server.empty() && relay_server_with_port(own_relay_server) == server;
  if (!own && !offered.offered_within_lifetime(server, now)) {
    return make_error("relay server " + server + " was not offered by this peer");
  }
  return {};
}

std::string_view control_permission_option(ControlPermission p) {
  switch (p) {
    case ControlPermission::kKeyboard: return "enable-keyboard";
    case ControlPermission::kRemotePrinter: return "enable-remote-printer";
    case ControlPermission::kClipboard: return "enable-clipboard";
    case ControlPermission::kFileTransfer: return "enable-file-transfer";
    case ControlPermission::kAudio: return "enable-audio";
    case ControlPermission::kCamera: return "enable-camera";
    case ControlPermission::kTerminal: return "enable-terminal";
    case ControlPermission::kTunnel: return "enable-tunnel";
    case ControlPermission::kRemoteRestart: return "enable-remote-restart";
    case ControlPermission::kRecordSession: return "enable-record-session";
    case ControlPermission::kBlockInput: return "enable-block-input";
    case ControlPermission::kRemoteConfigModification: return "allow-remote-config-modification";
    case ControlPermission::kPrivacyMode: return "enable-privacy-mode";
  }
  return "";
}

uint32_t control_permission_value(uint64_t permissions, int k) {
  if (k < 0 || k >= 32) return 0;
  return static_cast<uint32_t>((permissions >> (2 * k)) & 3);
}

std::optional<bool> control_permission_override(uint64_t permissions, ControlPermission p) {
  switch (control_permission_value(permissions, static_cast<int>(p))) {
    case 1: return false;
    case 2: return true;
    default: return std::nullopt;
  }
}

std::optional<uint64_t> trusted_control_permissions(const kmr_proto::Field<kmr::ControlPermissions>& field,
                                                    RendezvousLink link) {
  if (!field.has()) return std::nullopt;
  if (link != RendezvousLink::kKeyVerified) {
    KMR_LOG_WARN(logger, "Ignored control permissions that did not come over the key-verified server link");
    return std::nullopt;
  }
  return field.get().permissions;
}

std::optional<std::string> BadDatagramLog::log(std::span<const uint8_t> bytes, SteadyTime now) {
  const auto n = gate_.check(now);
  if (!n) return std::nullopt;
  const size_t shown = std::min(bytes.size(), kShownBytes);
  std::string line = "Non-protobuf message bytes received: " + kmr_common::Bytes(bytes.first(shown)).hex();
  if (shown < bytes.size()) line += "... (" + std::to_string(bytes.size()) + " bytes)";
  line = kmr_common::config::with_occurrence_count(line, *n);
  KMR_LOG_WARN(logger, "{}", line);
  return line;
}

std::string discovery_hostname(std::string_view hostname) {
  std::string h(hostname);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.empty() || h == "localhost") return "unknown";
  return h;
}

bool accept_discovery_answer(const kmr::PeerDiscovery& d) {
  if (d.cmd != "pong") return false;
  // A device's own numeric id, or a custom id of the id pattern.
  const bool numeric = d.id.size() >= 6 && d.id.size() <= 16 &&
                       std::all_of(d.id.begin(), d.id.end(), [](char c) { return c >= '0' && c <= '9'; });
  return numeric || kmr_common::is_valid_id(d.id);
}

bool health_check_timed_out(int64_t silent_ms, int64_t period_ms) { return silent_ms * 2 > period_ms * 3; }

kmr_common::Result<kmr::HttpProxyResponse> http_proxy_result(const kmr::RendezvousMessage& m) {
  if (!m.has_http_proxy_response()) return make_error("Unexpected response from TCP proxy");
  const kmr::HttpProxyResponse& r = m.http_proxy_response();
  if (!r.error.empty()) return make_error("TCP proxy error: " + r.error);
  return r;
}

}  // namespace marivolte::protocol
