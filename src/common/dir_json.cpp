#include "common/dir_json.hpp"

namespace marivolte::common {

using nlohmann::json;

namespace {
// The writer throws on invalid UTF-8; such a listing is reported as "".
template <class F>
std::string dump_or_empty(F&& make) {
  try {
    return make().dump();
  } catch (const json::exception&) {
    return {};
  }
}
}  // namespace

json fd_to_json_value(int32_t id, const std::string& path, const std::vector<kmr::FileEntry>& entries) {
  json arr = json::array();
  for (const auto& e : entries) {
    arr.push_back(json{{"entry_type", static_cast<int32_t>(e.entry_type)},
                       {"modified_time", e.modified_time},
                       {"name", e.name},
                       {"size", e.size}});
  }
  return json{{"entries", std::move(arr)}, {"id", id}, {"path", path}};
}

std::string fd_to_json(int32_t id, const std::string& path, const std::vector<kmr::FileEntry>& entries) {
  return dump_or_empty([&] { return fd_to_json_value(id, path, entries); });
}

std::string fds_to_json(const std::vector<kmr::FileDirectory>& dirs) {
  std::string out = "[";
  out.reserve(128);
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string one = fd_to_json(dirs[i].id, dirs[i].path, dirs[i].entries);
    if (one.empty()) return {};
    if (i != 0) out += ',';
    out += one;
  }
  out += ']';
  return out;
}

std::string empty_dirs_to_json(const kmr::ReadEmptyDirsResponse& res) {
  return dump_or_empty([&] {
    json arr = json::array();
    for (const auto& d : res.empty_dirs) arr.push_back(fd_to_json_value(d.id, d.path, d.entries));
    return json{{"empty_dirs", std::move(arr)}, {"path", res.path}};
  });
}

}  // namespace marivolte::common
