#include "ui_interface/options.hpp"

#include <nlohmann/json.hpp>

#include "base/fs/transfer_job.hpp"
#include "common/api_url.hpp"
#include "common/text.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/downloader.hpp"
#include "root_service/service_jobs.hpp"
#include "server/audio_service/audio_service.hpp"
#include "trusted_devices/settings.hpp"
#include "ui_interface/link.hpp"
#include "updater/artifact.hpp"

namespace marivolte::ui_interface {

namespace cfg = kmr_common::config;
using cfg::Config;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Status;

static const kmr_common::log::Logger logger{"vuzadozedid::ui_interface"};

namespace {

constexpr std::string_view kAuthKeys[] = {"2fa", "enable-trusted-devices", "trusted-device-expiration-days"};

bool is_auth_key(std::string_view key) {
  for (auto k : kAuthKeys)
    if (k == key) return true;
  return false;
}

void apply_change(OptionMap& m, const std::string& key, const std::string& value) {
  if (value.empty()) m.erase(key);
  else m[key] = value;
}

// The server's map with every key the UI changed relative to what it was shown.
OptionMap merge_changes(OptionMap server, const OptionMap& shown, const OptionMap& wanted) {
  for (const auto& [k, v] : wanted) {
    auto it = shown.find(k);
    if (it == shown.end() || it->second != v) server[k] = v;
  }
  for (const auto& [k, v] : shown)
    if (!wanted.contains(k)) server.erase(k);
  return server;
}

// Sends a map that is already the one to store, to a server that answered
// (writer lock held).
Status commit(OptionCache& cache, const OptionMap& target) {
  if (trusted_devices::auth_settings_changed(target)) {
    // The cache must never show an authentication setting the server refused.
    KMR_TRY(ipc::set_options(target));
    cache.replace(target);
    return ok_status();
  }
  cache.replace(target);
  if (auto r = ipc::set_options(target); !r.ok()) log_tolerated(r.error());
  return ok_status();
}

}  // namespace

std::string OptionCache::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  return it == map_.end() ? std::string() : it->second;
}

OptionMap OptionCache::snapshot() const {
  std::lock_guard lock(mu_);
  return map_;
}

void OptionCache::replace(OptionMap m) {
  std::lock_guard lock(mu_);
  map_ = std::move(m);
}

void OptionCache::put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  apply_change(map_, key, value);
}

void OptionCache::store_synced(OptionMap m) {
  replace(std::move(m));
  std::lock_guard lock(synced_mu_);
  synced_ = true;
}

bool OptionCache::synced() const {
  std::lock_guard lock(synced_mu_);
  return synced_;
}

OptionCache& option_cache() {
  static OptionCache cache(Config::get_options());
  return cache;
}

void log_tolerated(const std::string& error, std::source_location at) {
  KMR_LOG_DEBUG(logger, "{}, vuzadozedid::ui_interface:{}:{}:{}", error, at.file_name(), at.line(), at.column());
}

OptionHooks default_option_hooks() {
  OptionHooks h;
  h.uninstall_service = [] { return root_service::uninstall_service(true, false); };
  h.restart_audio = [] { server::audio_service::AudioControl::global().request_restart(); };
  return h;
}

std::string get_option(const OptionCache& cache, std::string_view key) { return cache.get(key); }
std::string get_option(std::string_view key) { return option_cache().get(key); }

std::string get_options_json(const OptionCache& cache) {
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : cache.snapshot()) j[k] = v;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a text that is not UTF-8
  }
}
std::string get_options_json() { return get_options_json(option_cache()); }

Status set_options(OptionCache& cache, const OptionMap& options) {
  std::lock_guard writer(cache.writer_mutex());
  const OptionMap shown = cache.snapshot();
  auto server = ipc::fetch_options();
  if (!server.ok()) {
    // As set_option: a whole map stored here would be built on a stale copy,
    // and the caller must not believe the server took it.
    if (trusted_devices::auth_settings_changed(options))
      return make_error("The host is unavailable; authentication settings were not changed");
    return make_error("The host is unavailable; the options were not changed");
  }
  return commit(cache, merge_changes(std::move(*server), shown, options));
}
Status set_options(const OptionMap& options) { return set_options(option_cache(), options); }

Status set_option(OptionCache& cache, const std::string& key, const std::string& value) {
  if (key == "trusted-device-expiration-days" && !value.empty()) {
    bool known = false;
    for (const char* d : {"0", "1", "7", "30", "90"}) known = known || value == d;
    if (!known) return make_error("Invalid trusted-device expiration period");
  }
  std::lock_guard writer(cache.writer_mutex());
  auto server = ipc::fetch_options();
  if (!server.ok()) {
    OptionMap local = Config::get_options();
    apply_change(local, key, value);
    if (trusted_devices::auth_settings_changed(local))
      return make_error("The host is unavailable; authentication settings were not changed");
    return make_error("The host is unavailable; the option was not changed");
  }
  apply_change(*server, key, value);
  return commit(cache, *server);
}
Status set_option(const std::string& key, const std::string& value) { return set_option(option_cache(), key, value); }

void set_option_with_side_effects(OptionCache& cache, const std::string& key, const std::string& value,
                                  const OptionHooks& hooks) {
  if (is_auth_key(key)) {
    if (auto r = set_option(cache, key, value); !r.ok()) log_tolerated(r.error());
    return;
  }
  if (key == "audio-input" && hooks.restart_audio) hooks.restart_audio();
  if (key == "stop-service" && value == "Y" && hooks.uninstall_service && hooks.uninstall_service()) return;
  std::lock_guard writer(cache.writer_mutex());
  cache.put(key, value);
  auto server = ipc::fetch_options();
  if (!server.ok()) {
    // One key in the local settings; a whole map would be built on this copy.
    Config::set_option(key, value);
    return;
  }
  apply_change(*server, key, value);
  (void)ipc::set_options(*server);
}
void set_option_with_side_effects(const std::string& key, const std::string& value) {
  set_option_with_side_effects(option_cache(), key, value, default_option_hooks());
}

bool option_synced() { return option_cache().synced(); }

bool main_is_option_fixed(std::string_view key) {
  return cfg::view_settings_override_map().contains(key) || cfg::local_settings_override_map().contains(key) ||
         cfg::settings_override_map().contains(key);
}

std::string main_get_hard_option(std::string_view key) { return cfg::hard_settings_map().get_or_empty(key); }

std::string get_peer_option(const std::string& id, const std::string& key) {
  const cfg::PeerConfig c = cfg::PeerConfig::load(id);
  auto it = c.options.find(key);
  return it == c.options.end() ? std::string() : it->second;
}

void set_peer_option(const std::string& id, const std::string& key, const std::string& value) {
  // Loaded right before the store, so what another process wrote stays.
  cfg::PeerConfig c = cfg::PeerConfig::load(id);
  apply_change(c.options, key, value);
  (void)cfg::PeerConfig::store(c, id);  // logged by the store
}

std::string get_local_option(std::string_view key) { return common::get_local_option_value(key); }

std::string resolve_avatar_url(std::string_view avatar, const OptionCache& cache) {
  const std::string trimmed(common::trim_unicode_space(avatar));
  if (trimmed.empty() || !trimmed.starts_with('/')) return trimmed;
  std::string api = common::get_api_server(cache.get("api-server"), cache.get("custom-rendezvous-server"));
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api.empty() ? trimmed : api + trimmed;
}
std::string resolve_avatar_url(std::string_view avatar) { return resolve_avatar_url(avatar, option_cache()); }

CommonHooks default_common_hooks() {
  CommonHooks h;
  h.download_state = [](const std::string& id) -> kmr_common::Result<std::string> {
    KMR_TRY_ASSIGN(auto state, kmrs_http::downloader().get_state(id));
    return state.to_json();
  };
  h.verified_download_url = [](const std::string& release_url) -> kmr_common::Result<std::string> {
    std::string answer = updater::update_download_state(release_url);
    if (answer.starts_with("error:")) return make_error(answer.substr(6));
    return answer;
  };
  h.remote_modify = [] { return link_records().remote_modify(); };
  return h;
}

std::string main_get_common(std::string_view key, const CommonHooks& hooks) {
  auto truth = [](bool b) { return std::string(b ? "true" : "false"); };
  if (key == "transfer-job-id") return std::to_string(::base::fs::next_transfer_job_id());
  if (key == "permanent-password-set") return truth(is_permanent_password_set());
  if (key == "local-permanent-password-set") return truth(is_local_permanent_password_set());
  if (key == "is-remote-modify-enabled-by-control-permissions") {
    auto v = hooks.remote_modify ? hooks.remote_modify() : std::nullopt;
    return v ? truth(*v) : std::string();
  }
  for (auto k : {"is-printer-installed", "is-drm-capture-supported", "is-support-printer-driver",
                 "has-gnome-shortcuts-inhibitor-permission"})
    if (key == k) return "false";
  if (key == "gnome-monitor-layout-mode") return {};
  constexpr std::string_view kDownload = "download-data-", kVerified = "verified-download-url-";
  if (key.starts_with(kDownload)) {
    std::string id(key);
    common::replace_all(id, kDownload, "");
    auto r = hooks.download_state ? hooks.download_state(id) : make_error("Downloader not found");
    return r.ok() ? *r : "error:" + r.error();
  }
  if (key.starts_with(kVerified)) {
    auto r = hooks.verified_download_url ? hooks.verified_download_url(std::string(key.substr(kVerified.size())))
                                         : make_error("the verified update is not available");
    return r.ok() ? *r : "error:" + r.error();
  }
  return {};
}

bool is_permanent_password_set() {
  const bool server_says = ipc::is_permanent_password_set();
  if (!server_says && Config::get_permanent_password_storage().first.empty()) return false;
  if (auto r = ipc::sync_permanent_password_storage(); !r.ok()) log_tolerated(r.error());
  return server_says;
}

bool is_local_permanent_password_set() {
  if (auto r = ipc::sync_permanent_password_storage(); !r.ok()) log_tolerated(r.error());
  return Config::has_permanent_password();
}

}  // namespace marivolte::ui_interface
