#include "server/connection/access_lists.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <charconv>
#include <optional>

#include "common/text.hpp"

namespace marivolte::server::connection {
namespace {

namespace ip = boost::asio::ip;

std::u32string folded(std::string_view s) {
  return common::utf8_code_points(common::utf8_lower(common::trim_unicode_space(s)));
}

std::optional<unsigned> prefix_length(std::string_view s, unsigned max) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
  return v;
}

// A dotted netmask must be a run of ones followed by zeros.
std::optional<unsigned> netmask_length(std::string_view s) {
  boost::system::error_code ec;
  auto m = ip::make_address_v4(std::string(s), ec);
  if (ec) return std::nullopt;
  const uint32_t bits = m.to_uint();
  const uint32_t inv = ~bits;
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  unsigned n = 0;
  for (uint32_t b = bits; b & 0x80000000u; b <<= 1) ++n;
  return n;
}

bool entry_contains(std::string_view entry, const ip::address& peer) {
  const auto slash = entry.find('/');
  const std::string addr_text(entry.substr(0, slash));
  boost::system::error_code ec;
  const auto net_addr = ip::make_address(addr_text, ec);
  if (ec || net_addr.is_v4() != peer.is_v4()) return false;
  if (net_addr.is_v4()) {
    unsigned len = 32;
    if (slash != std::string_view::npos) {
      const auto rest = entry.substr(slash + 1);
      auto l = rest.find('.') != std::string_view::npos ? netmask_length(rest) : prefix_length(rest, 32);
      if (!l) return false;
      len = *l;
    }
    const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    return (net_addr.to_v4().to_uint() & mask) == (peer.to_v4().to_uint() & mask);
  }
  unsigned len = 128;
  if (slash != std::string_view::npos) {
    auto l = prefix_length(entry.substr(slash + 1), 128);
    if (!l) return false;
    len = *l;
  }
  const auto a = net_addr.to_v6().to_bytes();
  const auto b = peer.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned bits = len >= (i + 1) * 8 ? 8 : len > i * 8 ? len - i * 8 : 0;
    const uint8_t mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_whitelist(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : common::split(text, ",")) {
    auto t = common::trim_unicode_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool wildcard_match(std::string_view pattern_text, std::string_view text_in) {
  const auto p = folded(pattern_text);
  const auto t = folded(text_in);
  size_t pi = 0, ti = 0;
  std::optional<size_t> star_p;
  size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_t = ti;
    } else if (star_p) {
      pi = *star_p;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool id_matches_whitelist(const std::vector<std::string>& entries, std::string_view id) {
  if (entries.empty()) return true;
  const auto base = id.substr(0, id.find('@'));
  for (const auto& e : entries) {
    if (wildcard_match(e, id) || wildcard_match(e, base)) return true;
  }
  return false;
}

ip::address normalized_peer_ip(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool ip_whitelisted(const std::vector<std::string>& entries, const ip::address& peer_in) {
  if (entries.empty()) return true;
  for (const auto& e : entries) {
    if (e == "0.0.0.0") return true;
  }
  const auto peer = normalized_peer_ip(peer_in);
  for (const auto& e : entries) {
    if (entry_contains(e, peer)) return true;
  }
  return false;
}

}  // namespace marivolte::server::connection
