// JSON texts of directory listings for the UI's file manager. Stateless; any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/message.hpp"

namespace marivolte::common {

nlohmann::json fd_to_json_value(int32_t id, const std::string& path, const std::vector<kmr::FileEntry>& entries);
std::string fd_to_json(int32_t id, const std::string& path, const std::vector<kmr::FileEntry>& entries);
std::string fds_to_json(const std::vector<kmr::FileDirectory>& dirs);
std::string empty_dirs_to_json(const kmr::ReadEmptyDirsResponse& res);

}  // namespace marivolte::common
