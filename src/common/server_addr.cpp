#include "common/server_addr.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/config.hpp"

namespace marivolte::common {

// Each deployment builds in its own key; this one belongs to the default build.
const std::string_view kBuiltinRendezvousKey = "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw=";

namespace {

// A positive 32-bit port number, or nothing.
std::optional<int64_t> positive_port(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool is_unicode_space_or_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_ip_or_domain_with_port(std::string_view s) {
  return kmr_common::is_ipv4_form(s) || is_ipv6_form(s) || kmr_common::is_domain_port_form(s);
}

std::string host_with_port(std::string_view host, uint16_t port) {
  if (is_ipv6_form(host)) {
    if (host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

std::string offset_port(std::string_view text, int32_t offset) {
  if (is_ipv6_form(text)) {
    if (!text.starts_with('[')) return std::string(text);
    auto parts = split(text, "]:");
    if (parts.size() == 2) {
      if (auto p = positive_port(parts[1])) return parts[0] + "]:" + std::to_string(*p + offset);
    }
    return std::string(text);
  }
  if (text.find(':') != std::string_view::npos) {
    auto parts = split(text, ":");
    if (parts.size() == 2) {
      if (auto p = positive_port(parts[1])) return parts[0] + ":" + std::to_string(*p + offset);
    }
  }
  return std::string(text);
}

bool check_peer_record(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (size_t i = 0; i < text.size();) {
    auto cp = kmr_common::next_scalar(text, i);
    if (!cp) return false;
    if (is_unicode_space_or_control(*cp)) return false;
    switch (*cp) {
      case U'"': case U'*': case U'/': case U'<': case U'>': case U'?': case U'\\': case U'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

RendezvousChoice choose_rendezvous_server(const std::optional<std::string>& ipc_answer, std::string local_current,
                                          std::vector<std::string> local_list) {
  RendezvousChoice c;
  std::vector<std::string> list;
  if (ipc_answer) {
    auto parts = split(*ipc_answer, ",");
    c.current = parts.front();
    list.assign(parts.begin() + 1, parts.end());
  } else {
    c.current = std::move(local_current);
    list = std::move(local_list);
  }
  for (auto& e : list) e = host_with_port(e, kRendezvousPort);
  if (std::find(list.begin(), list.end(), c.current) != list.end()) {
    std::erase(list, c.current);
    c.current_was_listed = true;
  } else if (!list.empty()) {
    c.current = list.back();
    list.pop_back();
  }
  c.others = std::move(list);
  return c;
}

RendezvousChoice get_rendezvous_server(int timeout_ms,
                                       const std::function<std::optional<std::string>(int)>& ask_ipc) {
  std::optional<std::string> answer;
  if (ask_ipc) answer = ask_ipc(timeout_ms);
  if (answer) return choose_rendezvous_server(answer, {}, {});
  return choose_rendezvous_server(std::nullopt, kmr_common::config::Config::get_rendezvous_server(),
                                  kmr_common::config::Config::get_rendezvous_servers());
}

std::string get_server_key(bool local, const std::function<std::optional<std::string>()>& ask_ipc_key) {
  std::string key;
  if (local) {
    key = kmr_common::config::Config::get_option("key");
  } else if (ask_ipc_key) {
    key = ask_ipc_key().value_or("");
  }
  if (key.empty()) key = std::string(kBuiltinRendezvousKey);
  return key;
}

}  // namespace marivolte::common
