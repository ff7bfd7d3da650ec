// Bodies of the main options, the flags, the peer lists and the account
// caches of the bridge. Stores belong to the configuration store and the
// option cache; this file only picks the store and shapes the JSON.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "client/online_query.hpp"
#include "common/custom_client.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/ab_cache.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/serial_executor.hpp"
#include "kmr_common/config/user_default.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "kmrs_http/http_client.hpp"
#include "lan/discovery.hpp"
#include "ui_interface/options.hpp"
#include "ui_session_interface/registry.hpp"
#include "ux/bridge.hpp"
#include "ux/event_streams.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;
namespace cfg = kmr_common::config;

namespace {

void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }
void wipe(std::vector<uint8_t>& b) { sodium_memzero(b.data(), b.size()); }

// A built-in switch is on only when set to "Y"; an unset one is off.
bool builtin_on(std::string_view key) { return common::get_builtin_setting(key) == "Y"; }

// One list record; "hash" is the saved password in Base64 (wiped by the caller).
nlohmann::json peer_record(const std::string& id, const cfg::PeerConfig& c) {
  auto alias = c.options.find("alias");
  std::string hash = c.password.empty() ? std::string() : cfg::base64_encode(c.password);
  nlohmann::json j = {{"id", id},
                      {"username", c.info.username},
                      {"hostname", c.info.hostname},
                      {"platform", c.info.platform},
                      {"alias", alias == c.options.end() ? std::string() : alias->second},
                      {"hash", hash}};
  wipe(hash);
  return j;
}

// The list text of the records; the copies of the saved passwords are wiped.
std::string peer_list_text(std::vector<cfg::LoadedPeer>& peers) {
  nlohmann::json a = nlohmann::json::array();
  for (auto& p : peers) {
    a.push_back(peer_record(p.id, p.config));
    wipe(p.config.password);
  }
  std::string out = a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto& r : a) wipe(r["hash"].get_ref<std::string&>());
  return out;
}

void push_list(std::string_view name, const std::string& peers) {
  nlohmann::json ev = {{"name", name}, {"peers", peers}};
  std::string text = ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  push_global_event("main", text);
  wipe(text);
}

std::optional<std::vector<std::string>> id_filter(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& v : j) {
    if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

lan::LanEnv lan_env() {
  lan::LanEnv env;
  env.push = [](const std::string& json) { push_global_event("main", json); };
  return env;
}

// One owned writer per cache file: saves land in call order, and a load
// waits for the saves queued before it.
cfg::SerialExecutor& cache_writer(bool ab) {
  static cfg::SerialExecutor ab_writer, group_writer;
  return ab ? ab_writer : group_writer;
}

void save_cache(bool ab, std::string json) {
  cache_writer(ab).post([ab, text = std::move(json)]() mutable {
    ab ? cfg::Ab::store(text) : cfg::Group::store(text);
    wipe(text);
  });
}

template <class T>
void put_text(nlohmann::ordered_json& j, const char* name, const T& v) {
  if (!v.empty()) j[name] = v;
}

std::string ab_json(const cfg::Ab& ab) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_text(j, "access_token", ab.access_token);
  auto& entries = j["ab_entries"] = nlohmann::ordered_json::array();
  for (const auto& e : ab.ab_entries) {
    nlohmann::ordered_json je = nlohmann::ordered_json::object();
    put_text(je, "guid", e.guid);
    put_text(je, "name", e.name);
    auto& peers = je["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : e.peers) {
      nlohmann::ordered_json jp = nlohmann::ordered_json::object();
      put_text(jp, "id", p.id);
      put_text(jp, "hash", p.hash);
      put_text(jp, "username", p.username);
      put_text(jp, "hostname", p.hostname);
      put_text(jp, "platform", p.platform);
      put_text(jp, "alias", p.alias);
      jp["tags"] = p.tags;
      peers.push_back(std::move(jp));
    }
    je["tags"] = e.tags;
    put_text(je, "tag_colors", e.tag_colors);
    entries.push_back(std::move(je));
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string group_json(const cfg::Group& g) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_text(j, "access_token", g.access_token);
  auto& users = j["users"] = nlohmann::ordered_json::array();
  for (const auto& u : g.users) {
    nlohmann::ordered_json ju = nlohmann::ordered_json::object();
    put_text(ju, "name", u.name);
    put_text(ju, "display_name", u.display_name);
    users.push_back(std::move(ju));
  }
  auto& peers = j["peers"] = nlohmann::ordered_json::array();
  for (const auto& p : g.peers) {
    nlohmann::ordered_json jp = nlohmann::ordered_json::object();
    put_text(jp, "id", p.id);
    put_text(jp, "username", p.username);
    put_text(jp, "hostname", p.hostname);
    put_text(jp, "platform", p.platform);
    put_text(jp, "login_name", p.login_name);
    peers.push_back(std::move(jp));
  }
  auto& groups = j["device_groups"] = nlohmann::ordered_json::array();
  for (const auto& d : g.device_groups) {
    nlohmann::ordered_json jd = nlohmann::ordered_json::object();
    put_text(jd, "name", d.name);
    groups.push_back(std::move(jd));
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- main options

Result<std::string> main_get_option(std::string key) { return ui_interface::get_option(key); }
Result<std::string> main_get_option_sync(std::string key) { return ui_interface::get_option(key); }
Result<std::string> main_get_options() { return ui_interface::get_options_json(); }
Result<std::string> main_get_options_sync() { return ui_interface::get_options_json(); }

Status main_set_option(std::string key, std::string value) {
  if (key == "2fa" || key == "enable-trusted-devices" || key == "trusted-device-expiration-days") {
    return ui_interface::set_option(key, value);
  }
  if (key == "allow-insecure-tls-fallback") kmrs_http::reset_tls_cache();
  ui_interface::set_option_with_side_effects(key, value);
  return {};
}

Status main_set_options(std::string json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  ui_interface::OptionMap map;
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (v.is_string()) map[k] = v.get<std::string>();
    }
  }
  if (map.empty()) return {};
  return ui_interface::set_options(map);
}

Result<bool> main_is_option_fixed(std::string key) { return ui_interface::main_is_option_fixed(key); }
Result<std::string> main_get_local_option(std::string key) { return ui_interface::get_local_option(key); }
Status main_set_local_option(std::string key, std::string value) {
  ui_session_interface::main_set_local_option(std::move(key), std::move(value), registry());
  return {};
}
Result<std::string> get_local_ux_option(std::string k) { return cfg::get_local_ux_option(k); }
Status set_local_ux_option(std::string k, std::string v) {
  cfg::set_local_ux_option(std::move(k), std::move(v));
  return {};
}
Result<std::string> main_get_user_default_option(std::string key) { return cfg::UserDefaultConfig::read(key); }
Status main_set_user_default_option(std::string key, std::string value) {
  auto c = cfg::UserDefaultConfig::load();
  c.set(std::move(key), std::move(value));
  cfg::reset_user_default_cache();  // the next read sees the store
  return {};
}
Result<std::string> main_get_buildin_option(std::string key) { return common::get_builtin_setting(key); }
Result<std::string> main_get_hard_option(std::string key) { return ui_interface::main_get_hard_option(key); }
Result<std::string> main_get_peer_option(std::string id, std::string key) {
  return ui_interface::get_peer_option(id, key);
}
Result<std::string> main_get_peer_option_sync(std::string id, std::string key) {
  return ui_interface::get_peer_option(id, key);
}
Status main_set_peer_option(std::string id, std::string key, std::string value) {
  ui_interface::set_peer_option(id, key, value);
  return {};
}
Status main_set_peer_option_sync(std::string id, std::string key, std::string value) {
  ui_interface::set_peer_option(id, key, value);
  return {};
}
Result<std::string> main_get_peer_ux_option_sync(std::string id, std::string k) {
  auto c = cfg::PeerConfig::load(id);
  wipe(c.password);
  auto it = c.ui_ux.find(k);
  return it == c.ui_ux.end() ? std::string() : it->second;
}
Status main_set_peer_ux_option_sync(std::string id, std::string k, std::string v) {
  auto c = cfg::PeerConfig::load(id);
  if (v.empty()) {
    c.ui_ux.erase(k);
  } else {
    c.ui_ux.insert_or_assign(std::move(k), std::move(v));
  }
  (void)cfg::PeerConfig::store(c, id);  // logged by the store
  wipe(c.password);
  return {};
}

// ---- flags

Result<bool> is_incoming_only() { return cfg::is_incoming_only(); }
Result<bool> is_outgoing_only() { return cfg::is_outgoing_only(); }
Result<bool> is_disable_settings() { return builtin_on("disable-settings"); }
Result<bool> is_disable_ab() { return builtin_on("disable-ab"); }
Result<bool> is_disable_account() { return builtin_on("disable-account"); }
Result<bool> is_disable_installation() { return builtin_on("disable-installation"); }
Result<bool> is_disable_group_panel() { return cfg::LocalConfig::get_option("disable-group-panel") == "Y"; }
Result<bool> is_preset_password() {
  auto r = ipc::get_config("permanent-password-is-preset");
  if (!r.ok() || !r.value()) return false;
  std::string_view v = *r.value();
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v == "Y";
}
Result<bool> is_preset_password_mobile_only() { return is_preset_password(); }
Result<bool> is_support_multi_ui_session(std::string version) {
  return kmr_common::get_version_number(version) >= kmr_common::get_version_number("1.2.4");
}
Result<bool> is_custom_client() { return common::is_custom_app_name(); }

// ---- peer lists

Status main_load_recent_peers() {
  const auto listing = cfg::PeerConfig::peers_files(std::nullopt);
  if (listing.empty()) {
    push_list("load_recent_peers", "");
    return {};
  }
  auto peers = cfg::PeerConfig::batch_peers(listing, 0, listing.size()).first;
  std::string list = peer_list_text(peers);
  push_list("load_recent_peers", list);
  wipe(list);
  return {};
}

Result<std::string> main_load_recent_peers_for_ab(std::string filter) {
  auto peers = cfg::PeerConfig::peers(id_filter(filter));
  return peer_list_text(peers);
}

Result<std::string> main_get_new_stored_peers() { return nlohmann::json(cfg::main_get_new_stored_peers()).dump(); }
Result<std::vector<std::string>> main_get_fav() { return cfg::LocalConfig::get_fav(); }
Status main_store_fav(std::vector<std::string> favs) {
  cfg::main_store_fav(std::move(favs));
  return {};
}

Status main_load_fav_peers() {
  const auto favs = cfg::LocalConfig::get_fav();
  std::vector<cfg::LoadedPeer> entries;
  if (!favs.empty()) entries = cfg::PeerConfig::peers(favs);
  std::set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.id);
  for (const auto& p : cfg::LanPeers::load().peers) {
    if (std::find(favs.begin(), favs.end(), p.id) == favs.end() || listed.contains(p.id)) continue;
    cfg::LoadedPeer e;
    e.id = p.id;
    e.config.info.username = p.username;
    e.config.info.hostname = p.hostname;
    e.config.info.platform = p.platform;
    listed.insert(p.id);
    entries.push_back(std::move(e));
  }
  std::string list = peer_list_text(entries);
  push_list("load_fav_peers", list);
  wipe(list);
  return {};
}

Status main_load_lan_peers() {
  lan::push_lan_peers(lan_env());
  return {};
}
Result<std::string> main_get_lan_peers() { return lan::peers_json(cfg::LanPeers::load().peers); }

Status main_discover() {
  if (!common::spawn_owned_thread([] {
        auto env = lan_env();
        env.stop = common::owned_threads_stop_token();  // quitting does not wait out the run
        if (auto r = lan::discover(env); !r.ok()) ui_interface::log_tolerated(r.error());
      })) {
    return kmr_common::make_error("failed to spawn thread");
  }
  return {};
}

Status main_remove_discovered(std::string id) {
  auto peers = cfg::LanPeers::load().peers;
  std::erase_if(peers, [&](const cfg::DiscoveryPeer& p) { return p.id == id; });
  cfg::LanPeers::store(peers);
  return {};
}

Status main_wol(std::string id) {
  lan::send_wol_to_peer(id, lan::LanEnv{});
  return {};
}

Status query_onlines(std::vector<std::string> ids) {
  (void)client::send_query_onlines(std::move(ids));  // a full slot drops the list
  return {};
}

Status main_set_peer_alias(std::string id, std::string alias) {
  ui_interface::set_peer_option(id, "alias", alias);
  return {};
}

Status main_forget_password(std::string id) {
  auto c = cfg::PeerConfig::load(id);
  wipe(c.password);
  c.password.clear();
  (void)cfg::PeerConfig::store(c, id);
  return {};
}

Result<bool> main_peer_has_password(std::string id) {
  auto c = cfg::PeerConfig::load(id);
  const bool has = !c.password.empty();
  wipe(c.password);
  return has;
}
Result<bool> main_peer_exists(std::string id) { return cfg::PeerConfig::exists(id); }
Status main_remove_peer(std::string id) {
  cfg::PeerConfig::remove(id);
  return {};
}

// ---- peer configuration and caches

Result<std::string> main_get_peer_sync(std::string id) { return cfg::main_get_peer_sync(id); }

Status main_save_ab(std::string json) {
  save_cache(true, std::move(json));
  return {};
}
Result<std::string> main_load_ab() {
  cache_writer(true).drain();
  return ab_json(cfg::Ab::load());
}
Status main_clear_ab() {
  cache_writer(true).drain();
  cfg::Ab::clear();
  return {};
}
Status main_save_group(std::string json) {
  save_cache(false, std::move(json));
  return {};
}
Result<std::string> main_load_group() {
  cache_writer(false).drain();
  return group_json(cfg::Group::load());
}
Status main_clear_group() {
  cache_writer(false).drain();
  cfg::Group::clear();
  return {};
}

}  // namespace marivolte::ux::api
