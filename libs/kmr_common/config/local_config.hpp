// LocalConfig: the local UI's settings (<APP_NAME>_local.toml): last remote
// id, keyboard layout type, favourites, local options and UI options.
//
// One process-wide record behind a read-write lock, loaded on first use.
// Getters copy under the read lock. A setter that changes something takes the
// write lock and the settings file's lock, re-reads the file and writes it
// back with only its own key changed, so a process holding an older copy does
// not revert what another process stored (an access token, the language).
// Lookups go override map, record, default map (the local settings maps).
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/paths.hpp"

namespace kmr_common::config {

class LocalConfig {
 public:
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_ux;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  static std::filesystem::path file() { return ConfigPaths::file_("_local"); }
  static Result<LocalConfig> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const LocalConfig& c);
  static LocalConfig load();
  static void store(const LocalConfig& c);

  static std::string get_option(std::string_view key);
  static bool get_bool_option(std::string_view key);
  static void set_option(std::string key, std::string value);
  // The same lookup on the file as it is now; the process record is untouched.
  static std::string get_option_from_file(std::string_view key);
  static void set_remote_id(std::string id);
  static std::vector<std::string> get_fav();
};

std::string get_local_ux_option(std::string_view key);
void set_local_ux_option(std::string key, std::string value);
std::string get_local_kb_layout_type();
void set_local_kb_layout_type(std::string kb_layout_type);
std::string main_get_last_remote_id();
void main_store_fav(std::vector<std::string> fav);

}  // namespace kmr_common::config
