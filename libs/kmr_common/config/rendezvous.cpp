// Which rendezvous server to use, and the latency bookkeeping that keeps the
// fastest one in Config2.rendezvous_server.
#include <arpa/inet.h>

#include <climits>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

// The serial above which the "rendezvous-servers" option counts.
constexpr int32_t kServerListSerial = 3;

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ipv6_literal(std::string_view s) {
  std::string addr(s.substr(0, s.find('%')));  // a zone ("%eth0") is not part of the address
  in6_addr out{};
  return ::inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

// A piece of the server list names a server when it has a dot (a host name or
// IPv4 address) or is an IPv6 literal.
bool names_server(std::string_view s) {
  if (s.find('.') != std::string_view::npos) return true;
  if (s.size() > 2 && s.front() == '[') {
    auto close = s.find(']');
    return close != std::string_view::npos && is_ipv6_literal(s.substr(1, close - 1));
  }
  return is_ipv6_literal(s);
}

}  // namespace

std::string with_default_rendezvous_port(std::string_view server) {
  std::string_view s = trim(server);
  const std::string port = ":" + std::to_string(kRendezvousPort);
  if (s.empty()) return {};
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos && close + 1 == s.size()) return std::string(s) + port;
    return std::string(s);
  }
  if (s.find(':') == std::string_view::npos) return std::string(s) + port;
  if (is_ipv6_literal(s)) return "[" + std::string(s) + "]" + port;
  return std::string(s);
}

std::vector<std::string> Config::get_rendezvous_servers() {
  std::string custom(trim(get_option("custom-rendezvous-server")));
  if (!custom.empty()) return {custom};
  int32_t serial;
  {
    auto& r = detail::config2_record();
    auto l = detail::read_lock(r);
    serial = r.rec.serial;
  }
  if (serial > kServerListSerial) {
    std::vector<std::string> out;
    std::string list = get_option("rendezvous-servers");
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string_view piece = trim(std::string_view(list).substr(start, comma - start));
      if (names_server(piece)) out.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!out.empty()) return out;
  }
  return {std::string(kDefaultRendezvousServer)};
}

std::string Config::get_rendezvous_server() {
  std::string s(trim(get_option("custom-rendezvous-server")));
  if (s.empty()) {
    auto& r = detail::config2_record();
    auto l = detail::read_lock(r);
    s = std::string(trim(r.rec.rendezvous_server));
  }
  if (s.empty()) s = get_rendezvous_servers().front();
  return with_default_rendezvous_port(s);
}

void Config::update_latency(std::string_view host, int64_t latency) {
  auto& lm = online_latency_map();
  {
    std::lock_guard g(lm.mu);
    lm.map.insert_or_assign(std::string(host), latency);
  }
  std::string fastest;
  {
    std::lock_guard g(lm.mu);
    int64_t best = INT64_MAX;
    for (const auto& [h, v] : lm.map) {
      if (v >= 1 && v < best) {
        best = v;
        fastest = h;
      }
    }
  }
  if (fastest.empty()) return;
  auto& r = detail::config2_record();
  auto w = detail::write_lock(r);
  if (r.rec.rendezvous_server == fastest) return;
  if (logger.enabled(kmr_common::log::Level::debug)) {
    KMR_LOG_DEBUG(logger, "Update rendezvous_server in config to {}", fastest);
    std::string dump;
    {
      std::lock_guard g(lm.mu);
      for (const auto& [h, v] : lm.map) dump += (dump.empty() ? "" : ", ") + ("\"" + h + "\": " + std::to_string(v));
    }
    KMR_LOG_DEBUG(logger, "{{{}}}", dump);
  }
  r.rec.rendezvous_server = std::move(fastest);
  Config2::store(r.rec);
}

void Config::reset_online() {
  auto& lm = online_latency_map();
  std::lock_guard g(lm.mu);
  lm.map.clear();
}

int64_t Config::get_online_state() {
  auto& lm = online_latency_map();
  std::lock_guard g(lm.mu);
  if (lm.map.empty()) return 0;
  int64_t best = INT64_MIN;
  for (const auto& [h, v] : lm.map) best = std::max(best, v);
  return best;
}

}  // namespace kmr_common::config
