#include "kmr_common/transport/addr_form.hpp"

namespace kmr_common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Hex groups of 1-4 digits joined by runs of one or two colons, at least two groups.
bool is_ipv6_groups(std::string_view s) {
  size_t i = 0, groups = 0;
  for (;;) {
    const size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    const size_t len = i - start;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) return groups >= 2;
    const size_t colons = i;
    while (i < s.size() && s[i] == ':') ++i;
    if (i - colons > 2 || i == colons) return false;
  }
}

bool is_inner_label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return is_letter(c) || is_digit(c); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l)
    if (!alnum(c) && c != '-') return false;
  return true;
}

bool is_top_label(std::string_view l) {
  if (l.size() < 2 || l.size() > 63) return false;
  if (!is_letter(l.front()) || !is_letter(l.back())) return false;
  for (char c : l)
    if (!is_letter(c) && c != '-') return false;
  return true;
}

}  // namespace

bool is_ipv4_form(std::string_view s) {
  if (s.size() > kMaxAddressText) return false;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i == s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == start || value > 255) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  const auto port = s.substr(i + 1);
  return !port.empty() && all_digits(port);
}

bool is_ipv6_form(std::string_view s) {
  if (s.size() > kMaxAddressText) return false;
  if (!s.starts_with('[')) return is_ipv6_groups(s);
  const size_t close = s.find("]:");
  if (close == std::string_view::npos) return false;
  const auto port = s.substr(close + 2);
  return is_ipv6_groups(s.substr(1, close - 1)) && !port.empty() && all_digits(port);
}

bool is_domain_port_form(std::string_view s) {
  if (s.size() > kMaxAddressText) return false;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const auto port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !all_digits(port)) return false;
  const auto host = s.substr(0, colon);
  const size_t last_dot = host.rfind('.');
  if (last_dot == std::string_view::npos || !is_top_label(host.substr(last_dot + 1))) return false;
  std::string_view rest = host.substr(0, last_dot);
  for (;;) {
    const size_t dot = rest.find('.');
    if (!is_inner_label(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace kmr_common
