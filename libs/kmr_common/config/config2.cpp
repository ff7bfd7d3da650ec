#include "kmr_common/config/config2.hpp"

#include <sodium.h>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/toml_read.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

using namespace std::chrono_literals;

LogThrottle& invalid_grants_gate() {
  static auto* gate = new LogThrottle{30s};
  return *gate;
}

LogThrottle& read_failure_gate() {
  static auto* gate = new LogThrottle{30s};
  return *gate;
}

using detail::config2_record;
using detail::read_lock;
using detail::write_lock;

Status too_long(std::string_view what) {
  KMR_LOG_ERROR(logger, "Refusing {} of more than {} characters", what, password_security::kSealMaxLen);
  return make_error(std::string("The ") + std::string(what) + " is longer than 128 characters");
}

bool over_seal_limit(std::string_view s) { return utf8_length(s) > password_security::kSealMaxLen; }

}  // namespace

LogThrottle& invalid_configuration_file_gate() {
  static auto* gate = new LogThrottle{30s};
  return *gate;
}

Socks5Server::~Socks5Server() {
  if (!password.empty()) sodium_memzero(password.data(), password.size());
}

Config2::~Config2() {
  if (!unlock_pin.empty()) sodium_memzero(unlock_pin.data(), unlock_pin.size());
}

std::optional<Socks5Server> Socks5Server::from_settings_map(const SettingsMap& m) {
  auto url = m.find("proxy-url");
  if (url == m.end()) return std::nullopt;
  auto value = [&](std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value("proxy-username"), value("proxy-password")};
}

void detail::reset_config2_gates() {
  invalid_grants_gate().reset();
  read_failure_gate().reset();
  invalid_configuration_file_gate().reset();
}

// ---- stored form

Result<Config2> Config2::read_toml(const toml::table& t) {
  Config2 c;
  c.rendezvous_server = toml_read::text(t.get("rendezvous_server"));
  c.nat_type = toml_read::i32(t.get("nat_type"));
  c.serial = toml_read::i32(t.get("serial"));
  c.unlock_pin = toml_read::text(t.get("unlock_pin"));
  c.trusted_devices = toml_read::text(t.get("trusted_devices"));
  if (const toml::node* v2 = t.get("trusted_devices_v2")) c.trusted_devices_v2.emplace(*v2);
  if (const toml::node* socks = t.get("socks")) {
    KMR_TRY_ASSIGN(auto m, toml_read::record_members(*socks, "socks", {"proxy", "username", "password"}));
    c.socks = Socks5Server{toml_read::text(m[0]), toml_read::text(m[1]), toml_read::text(m[2])};
  }
  c.options = toml_read::string_map(t.get("options"));
  return c;
}

Result<std::string> Config2::write_toml(const Config2& c) {
  TomlEmitter e;
  e.text("rendezvous_server", c.rendezvous_server)
      .integer("nat_type", c.nat_type)
      .integer("serial", c.serial)
      .text("unlock_pin", c.unlock_pin);
  if (!c.trusted_devices.empty()) e.text("trusted_devices", c.trusted_devices);
  if (c.trusted_devices_v2) e.value("trusted_devices_v2", c.trusted_devices_v2->node());
  if (c.socks) {
    e.text_table("socks", {{"proxy", c.socks->proxy}, {"username", c.socks->username}, {"password", c.socks->password}});
  }
  e.string_table("options", c.options);
  return e.finish();
}

Config2 Config2::load() {
  Config2 c = load_settings_file<Config2>(file(), read_toml);
  bool again = false;
  if (c.socks) {
    auto o = password_security::decrypt_str_or_original(c.socks->password, "00");
    c.socks->password = std::move(o.value);
    again = again || o.store_again;
  }
  auto pin = password_security::decrypt_str_or_original(c.unlock_pin, "00");
  c.unlock_pin = std::move(pin.value);
  again = again || pin.store_again;
  if (again) store(c);  // a secret found in clear is written sealed at once
  return c;
}

Config2 detail::initialise_config2() { return Config2::load(); }

void Config2::store(const Config2& c) {
  Config2 copy = c;
  const auto path = file();
  auto on_file = read_settings_file<Config2>(path, read_toml);
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::string previous_pin, previous_socks_password;
  if (on_file.ok()) {
    Config2& f = on_file.value();
    trusted_devices = std::move(f.trusted_devices);
    trusted_devices_v2 = std::move(f.trusted_devices_v2);
    previous_pin = std::move(f.unlock_pin);
    if (f.socks) previous_socks_password = std::move(f.socks->password);
    if (trusted_devices_v2 && !trusted_devices_v2->is_string()) {
      if (auto line = invalid_grants_gate().line(
              "Invalid trusted-device grants field; saving settings without V2 trust credentials")) {
        KMR_LOG_WARN(logger, "{}", *line);
      }
      trusted_devices_v2.reset();
    }
  } else if (on_file.error().is_not_found()) {
    // nothing to carry over
  } else if (on_file.error().is_invalid_content()) {
    if (auto line =
            invalid_configuration_file_gate().line("Invalid configuration file; saving settings without trust credentials")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
    move_aside(path);  // kept for recovery instead of being overwritten
  } else {
    // Writing now could lose grants the file holds; try again at the next store.
    if (auto line = read_failure_gate().line("Failed to read config2; skipping save: " + on_file.error().text())) {
      KMR_LOG_ERROR(logger, "{}", *line);
    }
    return;
  }
  copy.trusted_devices = std::move(trusted_devices);
  copy.trusted_devices_v2 = std::move(trusted_devices_v2);
  if (copy.socks) {
    copy.socks->password = detail::seal_for_store(copy.socks->password, previous_socks_password, "The proxy password");
  }
  copy.unlock_pin = detail::seal_for_store(copy.unlock_pin, previous_pin, "The unlock PIN");
  auto st = store_settings_file(path, copy, write_toml);
  if (!st.ok()) log_store_failure("2", st.error());
}

Result<Config2> Config2::load_raw(const std::filesystem::path& path) {
  auto r = read_settings_file<Config2>(path, read_toml);
  if (r.ok()) return std::move(r).value();
  if (r.error().is_not_found()) return Config2{};
  if (r.error().kind == SettingsFileErrorKind::bad_toml) return make_error("Invalid configuration file");
  return r.error().to_error();
}

// ---- whole record

Config2 Config2::get() {
  auto& r = config2_record();
  auto l = read_lock(r);
  return r.rec;
}

bool Config2::set(Config2 c) {
  auto& r = config2_record();
  auto w = write_lock(r);
  if (r.rec == c) return false;
  r.rec = std::move(c);
  store(r.rec);
  return true;
}

// ---- trusted-device grants

Result<std::pair<std::string, std::string>> Config2::load_trusted_devices_v2() {
  auto& r = config2_record();
  auto l = read_lock(r);
  KMR_TRY_ASSIGN(Config2 f, load_raw(file()));
  if (!f.trusted_devices_v2) return std::pair{std::string(), f.trusted_devices};
  if (!f.trusted_devices_v2->is_string()) return make_error("Invalid trusted-device grants field");
  return std::pair{f.trusted_devices_v2->as_string(), f.trusted_devices};
}

Result<bool> Config2::has_trusted_devices_v2() {
  auto& r = config2_record();
  auto l = read_lock(r);
  KMR_TRY_ASSIGN(Config2 f, load_raw(file()));
  if (!f.trusted_devices_v2) return false;
  return !f.trusted_devices_v2->is_string() || !f.trusted_devices_v2->as_string().empty();
}

Status Config2::set_trusted_devices_v2(std::string grants) {
  // The older list stays: it is read for the import, never written here.
  Config2 c;
  {
    auto& r = config2_record();
    auto l = read_lock(r);
    KMR_TRY_ASSIGN(Config2 f, load_raw(file()));
    c.trusted_devices = std::move(f.trusted_devices);
  }
  if (!grants.empty()) c.trusted_devices_v2 = TomlValue::string(std::move(grants));
  return store_trusted_devices_v2(c);
}

Status Config2::store_trusted_devices_v2(const Config2& grants) {
  if (grants.trusted_devices_v2 && !grants.trusted_devices_v2->is_string()) {
    return make_error("Invalid trusted-device grants field");
  }
  auto& r = config2_record();
  auto w = write_lock(r);
  const auto path = file();
  KMR_TRY_ASSIGN(Config2 f, load_raw(path));
  if (f.trusted_devices != grants.trusted_devices || f.trusted_devices_v2 != grants.trusted_devices_v2) {
    f.trusted_devices = grants.trusted_devices;
    f.trusted_devices_v2 = grants.trusted_devices_v2;
    // Every other member goes back as the file held it, sealed values included.
    auto st = store_settings_file(path, f, write_toml);
    if (!st.ok()) return st.error().to_error();
  }
  r.rec.trusted_devices = grants.trusted_devices;
  r.rec.trusted_devices_v2 = grants.trusted_devices_v2;
  return ok_status();
}

Result<Config2> Config2::get_with_file_grants() {
  auto& r = config2_record();
  auto l = read_lock(r);
  KMR_TRY_ASSIGN(Config2 f, load_raw(file()));
  Config2 out = r.rec;
  out.trusted_devices = std::move(f.trusted_devices);
  out.trusted_devices_v2 = std::move(f.trusted_devices_v2);
  return out;
}

// ---- NAT type, serial, unlock PIN

int32_t Config::get_nat_type() {
  auto& r = config2_record();
  auto l = read_lock(r);
  return r.rec.nat_type;
}

void Config::set_nat_type(int32_t v) {
  auto& r = config2_record();
  auto w = write_lock(r);
  if (r.rec.nat_type == v) return;
  r.rec.nat_type = v;
  Config2::store(r.rec);
}

int32_t Config::get_serial() {
  auto& r = config2_record();
  auto l = read_lock(r);
  return r.rec.serial > 3 ? r.rec.serial : 3;
}

std::string Config::get_unlock_pin() {
  if (is_disable_unlock_pin()) return {};
  auto& r = config2_record();
  auto l = read_lock(r);
  return r.rec.unlock_pin;
}

Status Config::set_unlock_pin(std::string pin) {
  if (is_disable_unlock_pin()) return ok_status();
  if (over_seal_limit(pin)) return too_long("unlock PIN");
  auto& r = config2_record();
  auto w = write_lock(r);
  if (r.rec.unlock_pin == pin) return ok_status();
  r.rec.unlock_pin = std::move(pin);
  Config2::store(r.rec);
  return ok_status();
}

// ---- proxy

bool equals_setting_default(std::string_view key, std::string_view value) {
  return settings_default_map().has_value(key, value);
}

std::optional<Socks5Server> Config::get_socks() {
  if (auto s = settings_override_map().read(Socks5Server::from_settings_map)) return s;
  {
    auto& r = config2_record();
    auto l = read_lock(r);
    if (r.rec.socks) return r.rec.socks;
  }
  return settings_default_map().read(Socks5Server::from_settings_map);
}

bool Config::has_proxy() {
  // An empty proxy address is no proxy: connections then go direct, and so
  // do the UDP and relay decisions that ask here.
  auto s = get_socks();
  return s && !s->proxy.empty();
}

Status Config::set_socks(std::optional<Socks5Server> socks) {
  if (settings_override_map().contains("proxy-url")) return ok_status();  // fixed by the custom client
  if (socks && over_seal_limit(socks->password)) return too_long("proxy password");
  if (socks) {
    // Kept in clear: bytes that are not UTF-8 would block every store.
    socks->proxy = utf8_lossy(socks->proxy);
    socks->username = utf8_lossy(socks->username);
  }
  auto& r = config2_record();
  auto w = write_lock(r);
  if (!r.rec.socks) {
    if (!socks) return ok_status();
    if (settings_default_map().contains("proxy-url") && equals_setting_default("proxy-url", socks->proxy) &&
        equals_setting_default("proxy-username", socks->username) &&
        equals_setting_default("proxy-password", socks->password)) {
      return ok_status();  // the default already gives this proxy
    }
  } else if (socks && *socks == *r.rec.socks) {
    return ok_status();
  }
  r.rec.socks = std::move(socks);
  Config2::store(r.rec);
  return ok_status();
}

}  // namespace kmr_common::config
