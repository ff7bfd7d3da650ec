// JSON texts of directory listings for the UI's file manager, the peer
// messages that answer a listing or refuse a one-way transfer, and the
// privacy-mode notice. Stateless; any thread.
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

// The path and entry names may be local bytes: invalid UTF-8 becomes U+FFFD;
// the local side keeps its real names for its own I/O.
kmr::Message new_dir_response(int32_t id, std::string path, std::vector<kmr::FileEntry> entries);
kmr::Message new_one_way_refusal(int32_t id);

}  // namespace marivolte::common
