#include "kmr_common/transport/webrtc/ice_servers.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::webrtc {

namespace {

const log::Logger logger{"kmr_common::webrtc"};

constexpr uint16_t kDefaultIcePort = 3478;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal 0..65535 with an optional leading '+'.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<IceServer> parse_piece(std::string_view piece) {
  const size_t colon0 = piece.find(':');
  if (colon0 == std::string_view::npos || !valid_scheme(piece.substr(0, colon0))) return std::nullopt;
  const std::string scheme = lower(piece.substr(0, colon0));
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return std::nullopt;
  const bool with_authority = piece.substr(colon0 + 1).starts_with("//");

  std::string host;
  uint16_t port = kDefaultIcePort;
  std::string username;
  std::string password;
  if (with_authority) {
    auto parsed = boost::urls::parse_uri(piece);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    host = std::string(url.encoded_host_and_port());
    if (url.has_port()) {
      host.resize(host.size() - url.port().size() - 1);
      if (!url.port().empty()) {
        auto p = parse_port(url.port());
        if (!p || url.port().front() == '+') return std::nullopt;  // the URL itself does not parse
        port = *p;
      }
    }
    if (url.has_userinfo()) {
      username = url.user();
      if (url.has_password()) password = url.password();
    }
  } else {
    // The opaque-path form; "[" is fine there though RFC 3986 parsers refuse it.
    std::string_view addr = piece.substr(colon0 + 1);
    addr = addr.substr(0, addr.find_first_of("?#"));
    if (addr.empty()) return std::nullopt;
    if (addr.front() == '[') {
      size_t close = addr.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = std::string(addr.substr(0, close + 1));
      if (close + 1 < addr.size() && addr[close + 1] == ':') {
        port = parse_port(addr.substr(close + 2)).value_or(kDefaultIcePort);
      }
    } else {
      size_t colons = static_cast<size_t>(std::count(addr.begin(), addr.end(), ':'));
      if (colons >= 2) {
        KMR_LOG_WARN(logger, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", addr);
        return std::nullopt;
      }
      size_t colon = addr.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        auto p = parse_port(addr.substr(colon + 1));
        if (!p) {
          KMR_LOG_WARN(logger, "Ignoring ICE server {}: invalid port", addr);
          return std::nullopt;
        }
        host = std::string(addr.substr(0, colon));
        port = *p;
      } else {
        host = std::string(addr);
      }
    }
  }
  if (host.empty()) return std::nullopt;
  if ((scheme == "turn" || scheme == "turns") && (username.empty() || password.empty())) {
    KMR_LOG_WARN(logger, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)", scheme,
                 host, port, scheme);
    return std::nullopt;
  }
  IceServer s;
  s.urls.push_back(scheme + ":" + host + ":" + std::to_string(port));
  s.username = std::move(username);
  s.credential = std::move(password);
  return s;
}

bool is_stun_url(std::string_view u) { return u.starts_with("stun:") || u.starts_with("stuns:"); }

}  // namespace

const IceServer& builtin_stun_server() {
  static const IceServer s{{"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302",
                            "stun:stun.sipgate.net:3478", "stun:stun.nextcloud.com:443"},
                           {},
                           {}};
  return s;
}

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  return parse_ice_servers(option, builtin_stun_server());
}

std::vector<IceServer> parse_ice_servers(std::string_view option, const IceServer& builtin) {
  std::vector<IceServer> out;
  bool has_stun = false;
  size_t start = 0;
  while (start <= option.size()) {
    size_t comma = option.find(',', start);
    std::string_view piece =
        option.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto s = parse_piece(trim(piece))) {
      has_stun = has_stun || is_stun_url(s->urls.front());
      out.push_back(std::move(*s));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!has_stun) out.insert(out.begin(), builtin);
  return out;
}

bool has_turn_server(const std::vector<IceServer>& servers) {
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      if (u.starts_with("turn:") || u.starts_with("turns:")) return true;
    }
  }
  return false;
}

bool has_turn_server() { return has_turn_server(parse_ice_servers(config::Config::get_option("ice-servers"))); }

std::vector<std::string> default_stun_servers() {
  std::vector<std::string> out;
  for (const auto& u : builtin_stun_server().urls) out.push_back(u.substr(std::string_view("stun:").size()));
  return out;
}

}  // namespace kmr_common::webrtc
