// Status: small named texts kept between runs (<APP_NAME>_status.toml).
//
// One process-wide map behind a read-write lock, loaded on first use. `set`
// writes only when the value changes; it re-reads the file under the file's
// lock and changes only its key there, so a process with an older copy does
// not revert another's values. Any thread.
//
// The name is the store's own; inside kmr_common::config it hides
// kmr_common::Status, so only the files that need it include this header.
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/paths.hpp"

namespace kmr_common::config {

class Status {
 public:
  std::map<std::string, std::string> values;

  static std::filesystem::path file() { return ConfigPaths::file_("_status"); }
  static Result<Status> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const Status& s);

  static std::string get(std::string_view key);
  static void set(std::string key, std::string value);
};

}  // namespace kmr_common::config
