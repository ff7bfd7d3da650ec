#include "kmr_common/config/lan_peers.hpp"

#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/toml_read.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {
const kmr_common::log::Logger logger{"kmr_common::config"};
}  // namespace

Result<DiscoveryPeer> DiscoveryPeer::read_toml(const toml::table& t) {
  // A TOML table cannot hold a key twice, so the duplicate case is the parser's.
  DiscoveryPeer p;
  p.id = toml_read::text(t.get("id"));
  p.username = toml_read::text(t.get("username"));
  p.hostname = toml_read::text(t.get("hostname"));
  p.platform = toml_read::text(t.get("platform"));
  p.online = toml_read::boolean(t.get("online"));
  p.ip_mac = toml_read::string_map(t.get("ip_mac"));
  return p;
}

Result<LanPeers> LanPeers::read_toml(const toml::table& t) {
  LanPeers l;
  const auto* a = t.get("peers") ? t.get("peers")->as_array() : nullptr;
  if (!a) return l;
  for (const auto& e : *a) {
    if (!e.is_table()) return LanPeers{};
  }
  for (const auto& e : *a) {
    KMR_TRY_ASSIGN(auto p, DiscoveryPeer::read_toml(*e.as_table()));
    l.peers.push_back(std::move(p));
  }
  return l;
}

Result<std::string> LanPeers::write_toml(const LanPeers& l) {
  // [[peers]] sections keep the member order; an empty list stays visible.
  if (l.peers.empty()) return std::string("peers = []\n");
  std::string out;
  for (const auto& p : l.peers) {
    for (const auto* s : {&p.id, &p.username, &p.hostname, &p.platform}) {
      if (!is_valid_utf8(*s)) return make_error("a LAN peer text is not valid UTF-8");
    }
    if (!out.empty()) out += '\n';
    out += "[[peers]]\n";
    out += "id = " + TomlEmitter::quote(p.id) + "\n";
    out += "username = " + TomlEmitter::quote(p.username) + "\n";
    out += "hostname = " + TomlEmitter::quote(p.hostname) + "\n";
    out += "platform = " + TomlEmitter::quote(p.platform) + "\n";
    out += std::string("online = ") + (p.online ? "true" : "false") + "\n";
    out += "\n[peers.ip_mac]\n";
    for (const auto& [k, v] : p.ip_mac) {
      if (!is_valid_utf8(k) || !is_valid_utf8(v)) return make_error("a LAN peer address is not valid UTF-8");
      out += TomlEmitter::key(k) + " = " + TomlEmitter::quote(v) + "\n";
    }
  }
  return out;
}

LanPeers LanPeers::load() {
  auto& r = detail::config_record();
  auto l = detail::read_lock(r);
  auto got = read_settings_file<LanPeers>(file(), read_toml);
  if (got.ok()) return std::move(got).value();
  KMR_LOG_ERROR(logger, "Failed to load lan peers: {}", got.error().text());
  return {};
}

void LanPeers::store(const std::vector<DiscoveryPeer>& peers) {
  LanPeers l{peers};
  auto st = store_settings_file(file(), l, write_toml);
  if (!st.ok()) KMR_LOG_ERROR(logger, "Failed to store lan peers: {}", st.error().text());
}

}  // namespace kmr_common::config
