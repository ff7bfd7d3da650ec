#include "common/api_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/server_addr.hpp"
#include "common/text.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {

namespace {

// The rendezvous-server override of the transports; read only here.
kmr_common::config::LockedText& rendezvous_server_override() {
  static kmr_common::config::LockedText t{""};
  return t;
}

// Host of a URL, or nothing; absolute URLs only.
std::optional<boost::urls::url> parse_abs(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  return u;
}

std::string host_text(const boost::urls::url& u) {
  std::string h(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) h = "[" + h + "]";
  return h;
}

}  // namespace

std::string or_default_setting(std::string custom) {
  if (!custom.empty()) return custom;
  return rendezvous_server_override().get();
}

std::string api_server_from_rendezvous(std::string api, std::string custom) {
  if (!api.empty()) return api;
  std::string s = or_default_setting(std::move(custom));
  if (s.empty()) return {};
  std::string t = offset_port(s, -2);
  if (t != s) return "http://" + t;
  if (is_ipv6_form(s) && !s.starts_with('[')) s = "[" + s + "]";
  return "http://" + s + ":" + std::to_string(kApiPort);
}

std::string get_api_server(std::string api, std::string custom) {
  if (kmr_common::config::builtin_settings_map().get_or_empty("register-device") == "N") return {};
  std::string res = api_server_from_rendezvous(std::move(api), std::move(custom));
  if (res.ends_with('/')) res.pop_back();
  if (res.size() > 5 && res.starts_with("https") && res.ends_with(":21114") &&
      kmr_common::config::builtin_settings_map().get_or_empty("allow-https-21114") != "Y") {
    replace_all(res, ":21114", "");
  }
  return res;
}

bool is_public_server_url(std::string_view text) {
  auto u = parse_abs(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) u = parse_abs("http://" + std::string(text));
  if (!u) return false;
  std::string host(u->encoded_host());
  if (host.empty()) return false;
  const std::string scheme = ascii_lower(std::string(u->scheme()));
  if (scheme == "http" || scheme == "https") host = ascii_lower(host);
  if (host.ends_with('.')) host.pop_back();
  if (host == kPublicServiceDomain) return true;
  return host.size() > kPublicServiceDomain.size() && host.ends_with("." + std::string(kPublicServiceDomain));
}

std::string get_audit_url(std::string api, std::string custom, std::string_view kind) {
  std::string url = get_api_server(std::move(api), std::move(custom));
  if (url.empty() || is_public_server_url(url)) return {};
  return url + "/api/audit/" + std::string(kind);
}

bool is_api_server_url(std::string_view url) {
  using kmr_common::config::Config;
  const std::string api = get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  if (api.empty() || is_public_server_url(api)) return false;
  auto a = parse_abs(url);
  if (!a || a->encoded_host().empty()) return false;
  auto b = parse_abs(api);
  if (!b || b->encoded_host().empty()) return false;
  return ascii_lower(std::string(a->encoded_host())) == ascii_lower(std::string(b->encoded_host()));
}

std::string url_for_log(std::string_view url) {
  auto u = parse_abs(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "<invalid-url>";
  std::string out = std::string(u->scheme()) + "://" + host_text(*u);
  if (u->has_port()) {
    const std::string scheme = ascii_lower(u->scheme());
    const uint16_t port = u->port_number();
    const bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80) ||
                            (scheme == "wss" && port == 443) || (scheme == "ws" && port == 80);
    if (!is_default && !u->port().empty()) out += ":" + std::string(u->port());
  }
  out += std::string(u->encoded_path());
  return out;
}

std::string get_local_option_value(std::string_view key) {
  std::string v = kmr_common::config::LocalConfig::get_option(key);
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && v.empty()) {
    // Off by default on private servers, on (empty) on the public service.
    if (is_public_server_url(kmr_common::config::Config::get_rendezvous_server())) return v;
    return "N";
  }
  return v;
}

}  // namespace marivolte::common
