// The main options: three-layer lookup, storing only what the layers do not
// already give, truth values, and the readers of fixed settings.
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/text_util.hpp"

namespace kmr_common::config {
namespace {

using detail::config2_record;
using detail::read_lock;
using detail::write_lock;

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// Drops what may not be stored: overridden keys and values equal to their
// default. Text that is not UTF-8 is repaired, or the emitter would refuse
// every later store of the record.
std::map<std::string, std::string> storable(const std::map<std::string, std::string>& options) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : options) {
    std::string key = utf8_lossy(k);
    std::string value = utf8_lossy(v);
    if (option_may_be_stored(settings_override_map(), key, settings_default_map(), value)) {
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  return out;
}

}  // namespace

std::string Config::get_option(std::string_view key) {
  auto& r = config2_record();
  auto l = read_lock(r);
  if (auto v = settings_override_map().get(key)) return *v;
  if (auto it = r.rec.options.find(std::string(key)); it != r.rec.options.end()) return it->second;
  return settings_default_map().get_or_empty(key);
}

std::map<std::string, std::string> Config::get_options() {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : settings_default_map().snapshot()) out.insert_or_assign(k, v);
  {
    auto& r = config2_record();
    auto l = read_lock(r);
    for (const auto& [k, v] : r.rec.options) out.insert_or_assign(k, v);
  }
  for (auto& [k, v] : settings_override_map().snapshot()) out.insert_or_assign(k, v);
  return out;
}

bool Config::get_bool_option(std::string_view key) { return option2bool(key, get_option(key)); }

bool option2bool(std::string_view key, std::string_view value) {
  if (starts_with(key, "enable-")) return value != "N";
  if (starts_with(key, "allow-")) return value == "Y";
  if (key == "force-always-relay" || key == "direct-server" || key == "stop-service") return value == "Y";
  return value != "N";
}

bool use_websocket() { return Config::get_option("allow-websocket") == "Y"; }

bool option_may_be_stored(const LockedSettings& overrides, std::string_view key, const LockedSettings& defaults,
                          std::string_view value) {
  if (overrides.contains(key)) return false;
  return !defaults.has_value(key, value);
}

void Config::set_option(std::string key, std::string value) {
  key = utf8_lossy(key);
  value = utf8_lossy(value);
  bool may_store = option_may_be_stored(settings_override_map(), key, settings_default_map(), value);
  auto& r = config2_record();
  auto w = write_lock(r);
  auto& opts = r.rec.options;
  if (!may_store || value.empty()) {
    if (opts.erase(key) > 0) Config2::store(r.rec);
    return;
  }
  auto it = opts.find(key);
  if (it != opts.end() && it->second == value) return;
  opts.insert_or_assign(std::move(key), std::move(value));
  Config2::store(r.rec);
}

void Config::set_options(std::map<std::string, std::string> options) {
  options = storable(options);
  auto& r = config2_record();
  auto w = write_lock(r);
  if (r.rec.options == options) return;
  r.rec.options = std::move(options);
  Config2::store(r.rec);
}

void Config::set_options_keeping(std::map<std::string, std::string> options, const std::vector<std::string>& keep) {
  options = storable(options);
  auto& r = config2_record();
  auto w = write_lock(r);
  for (const auto& k : keep) {
    if (auto it = r.rec.options.find(k); it != r.rec.options.end()) {
      options.insert_or_assign(k, it->second);
    } else {
      options.erase(k);
    }
  }
  if (r.rec.options == options) return;
  r.rec.options = std::move(options);
  Config2::store(r.rec);
}

bool is_register_device_disabled() { return builtin_settings_map().has_value("register-device", "N"); }
bool is_disable_change_permanent_password() {
  return builtin_settings_map().has_value("disable-change-permanent-password", "Y");
}
bool is_disable_change_id() { return builtin_settings_map().has_value("disable-change-id", "Y"); }
bool is_disable_unlock_pin() { return builtin_settings_map().has_value("disable-unlock-pin", "Y"); }
bool is_incoming_only() { return hard_settings_map().has_value("conn-type", "incoming"); }
bool is_outgoing_only() { return hard_settings_map().has_value("conn-type", "outgoing"); }
bool is_hard_option_on(std::string_view key) { return hard_settings_map().has_value(key, "Y"); }

}  // namespace kmr_common::config
