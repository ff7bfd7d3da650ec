#include "kmr_common/transport/ws_addr.hpp"

#include <charconv>
#include <vector>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr_form.hpp"
#include "kmr_common/transport/port_number.hpp"

namespace kmr_common {

namespace {

const log::Logger logger{"kmr_common::websocket"};

std::optional<int32_t> positive_i32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
}

// Host and port of a target; the host of a bracketed IPv6 target keeps its brackets.
std::optional<std::pair<std::string, int32_t>> split_ws_target(std::string_view t) {
  if (is_ipv6_form(t)) {
    if (!t.starts_with('[')) return std::nullopt;
    auto parts = split_all(t, "]:");
    if (parts.size() != 2) return std::nullopt;
    auto port = positive_i32(parts[1]);
    if (!port) return std::nullopt;
    return std::pair{std::string(parts[0]) + "]", *port};
  }
  if (t.find(':') == std::string_view::npos) return std::nullopt;
  auto parts = split_all(t, ":");
  if (parts.size() != 2) return std::nullopt;
  auto port = positive_i32(parts[1]);
  if (!port) return std::nullopt;
  return std::pair{std::string(parts[0]), *port};
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

config::LogThrottle bad_port_gate{std::chrono::seconds(300)};

}  // namespace

bool is_ws_endpoint(std::string_view text) { return text.starts_with("ws://") || text.starts_with("wss://"); }

std::optional<uint16_t> ws_port_override(std::string_view host, std::string_view relay_server) {
  const std::string v = config::Config::get_option("websocket-port");
  if (v.empty()) return std::nullopt;
  const std::string candidates[] = {config::Config::get_option("custom-rendezvous-server"), std::string(relay_server)};
  bool matched = false;
  for (const auto& c : candidates) {
    auto hp = split_ws_target(c);
    std::string_view h = hp ? std::string_view(hp->first) : std::string_view(c);
    if (equal_ascii_ci(h, host)) {
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  const auto port = parse_port_number(v);
  if (!port || *port == 0) {
    if (auto line = bad_port_gate.line("Ignoring invalid websocket-port: " + v)) KMR_LOG_WARN(logger, "{}", *line);
    return std::nullopt;
  }
  return port;
}

std::string get_ws_url(std::string_view target) {
  if (config::Config::get_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty() || is_ws_endpoint(target)) return std::string(target);
  auto hp = split_ws_target(target);
  if (!hp) return std::string(target);
  const auto& [host, port] = *hp;
  int32_t r = kDefaultRendezvousPort;
  if (auto rs = split_ws_target(config::Config::get_rendezvous_server())) r = rs->second;
  const bool below = static_cast<int64_t>(port) == static_cast<int64_t>(r) - 1;
  const bool rendezvous = port == r || below;
  const int64_t ws_port = static_cast<int64_t>(port) + (below ? 3 : 2);
  if (is_ipv4_form(target) || is_ipv6_form(target)) {
    return "ws://" + host + ":" + std::to_string(ws_port);
  }
  std::string url = config::Config::get_option("api-server").starts_with("https") ? "wss://" : "ws://";
  url += host;
  if (auto o = ws_port_override(host, config::Config::get_option("relay-server"))) url += ":" + std::to_string(*o);
  url += rendezvous ? "/ws/id" : "/ws/relay";
  return url;
}

}  // namespace kmr_common
