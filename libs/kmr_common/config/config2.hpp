// Config2: the second settings record (<APP_NAME>2.toml).
//
// Holds the stored layer of the main options, the fastest rendezvous server,
// the NAT type, the serial, the unlock PIN, the proxy and the trusted-device
// grants. One process-wide record behind a read-write lock, loaded on first
// use; setters store the whole file while holding the write lock. Secrets
// (unlock PIN, proxy password) are plain in memory and sealed in the file.
// The grants belong to the file: an ordinary store carries over the grants the
// file holds at that moment, and only the grant operations write them, so
// grants that another process writes survive our stores.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/toml_value.hpp"

namespace kmr_common::config {

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;

  // The password is wiped when the record goes away; declared copies and
  // moves keep moves from being copies.
  Socks5Server() = default;
  Socks5Server(std::string proxy_, std::string username_, std::string password_)
      : proxy(std::move(proxy_)), username(std::move(username_)), password(std::move(password_)) {}
  Socks5Server(const Socks5Server&) = default;
  Socks5Server(Socks5Server&&) noexcept = default;
  Socks5Server& operator=(const Socks5Server&) = default;
  Socks5Server& operator=(Socks5Server&&) noexcept = default;
  ~Socks5Server();

  // A proxy when the map holds "proxy-url" (whatever its value), else nothing.
  static std::optional<Socks5Server> from_settings_map(const SettingsMap& m);
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

class Config2 {
 public:
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  // The unlock PIN is wiped when the record goes away; declared copies and
  // moves keep moves from being copies.
  Config2() = default;
  Config2(const Config2&) = default;
  Config2(Config2&&) noexcept = default;
  Config2& operator=(const Config2&) = default;
  Config2& operator=(Config2&&) noexcept = default;
  ~Config2();

  friend bool operator==(const Config2&, const Config2&) = default;

  static std::filesystem::path file() { return ConfigPaths::file_("2"); }

  // Stored form. Reading fails as a whole only for a `socks` that is a
  // scalar or an array of more than three values.
  static Result<Config2> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const Config2& c);

  // The file's record with plain secrets; rewrites the file when a secret was
  // found in clear. Runs once, inside the first use.
  static Config2 load();
  // Writes the record with the file's grants and sealed secrets; failures are
  // logged. The caller holds the write lock.
  static void store(const Config2& c);
  // The file exactly as stored (secrets sealed); defaults for a missing file.
  static Result<Config2> load_raw(const std::filesystem::path& file);

  static Config2 get();
  static bool set(Config2 c);

  // (second-form grants text, first-form grants text) as in the file.
  static Result<std::pair<std::string, std::string>> load_trusted_devices_v2();
  static Result<bool> has_trusted_devices_v2();
  static Status set_trusted_devices_v2(std::string grants);
  static Status store_trusted_devices_v2(const Config2& grants);
  // The record in memory with the file's grants.
  static Result<Config2> get_with_file_grants();
};

// True when the settings default map holds exactly this value for the key.
bool equals_setting_default(std::string_view key, std::string_view value);

// The gate of "Invalid configuration file; saving settings without trust
// credentials", shared by every store that logs that text.
LogThrottle& invalid_configuration_file_gate();

}  // namespace kmr_common::config
