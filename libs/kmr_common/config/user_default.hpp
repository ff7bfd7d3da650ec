// UserDefaultConfig: the user's defaults of the per-peer view settings
// (<APP_NAME>_default.toml), and their built-in defaults and accepted values.
//
// A caller's own record is loaded, changed with set (which stores it) and
// dropped. `read` serves the peer settings reader from a process-wide cache
// behind a mutex, reloaded when it is more than one second old (by the
// process clock). Lock order: the cache, then the view-settings override map,
// then the view-settings default map. Any thread.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/paths.hpp"

namespace kmr_common::config {

class UserDefaultConfig {
 public:
  std::map<std::string, std::string> options;

  friend bool operator==(const UserDefaultConfig&, const UserDefaultConfig&) = default;

  static std::filesystem::path file() { return ConfigPaths::file_("_default"); }
  static Result<UserDefaultConfig> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const UserDefaultConfig& c);

  // Never fails: a missing file gives the empty record silently, another
  // failure the empty record and one error line.
  static UserDefaultConfig load();
  void store() const;

  // The effective default of a key: override map, own value, default map,
  // then the built-in rules.
  std::string get(std::string_view key) const;
  void set(std::string key, std::string value);

  // get on the cached record.
  static std::string read(std::string_view key);

  std::optional<std::string> get_layered(std::string_view key) const;
  std::string get_choice(std::string_view key, std::string_view builtin,
                         std::initializer_list<std::string_view> accepted) const;
  std::string get_int_in_range(std::string_view key, int32_t min, int32_t max) const;
  std::string get_real_in_range(std::string_view key, double builtin, double min, double max) const;
};

// Forgets the cache (tests).
void reset_user_default_cache();

// "+12" / "-3" / "7": an optional sign, then decimal digits only, in range.
std::optional<int32_t> parse_i32_decimal(std::string_view s);
// A decimal real number as the whole text (sign, fraction, exponent, inf, nan).
std::optional<double> parse_real(std::string_view s);
// Shortest plain decimal that reads back as the same number: 50, 12.5.
std::string format_real(double v);

}  // namespace kmr_common::config
