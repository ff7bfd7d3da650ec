#include "common/dir_json.hpp"

#include "kmr_common/base/utf8.hpp"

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

kmr::Message new_dir_response(int32_t id, std::string path, std::vector<kmr::FileEntry> entries) {
  // Linux names are bytes; the peer's reader refuses text that is not UTF-8,
  // so such names are shown with U+FFFD instead of losing the listing.
  kmr::FileDirectory dir;
  dir.id = id;
  dir.path = kmr_common::utf8_lossy(std::string_view(path));
  for (kmr::FileEntry& e : entries) e.name = kmr_common::utf8_lossy(std::string_view(e.name));
  dir.entries = std::move(entries);
  kmr::FileResponse fr;
  fr.set_dir(std::move(dir));
  kmr::Message msg;
  msg.set_file_response(std::move(fr));
  return msg;
}

kmr::Message new_one_way_refusal(int32_t id) {
  kmr::FileTransferError err;
  err.id = id;
  err.error = "one-way-file-transfer-tip";
  kmr::FileResponse fr;
  fr.set_error(std::move(err));
  kmr::Message msg;
  msg.set_file_response(std::move(fr));
  return msg;
}

}  // namespace marivolte::common
