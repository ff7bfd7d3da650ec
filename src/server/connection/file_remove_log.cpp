#include "server/connection/file_remove_log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace marivolte::server::connection {
namespace {

// The non-empty components of a '/' separated path; a leading '/' is kept
// as a component of its own so that "/a" and "a" differ.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

std::string entry(int32_t id, int32_t conn_id, const std::string& path, bool dir) {
  try {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["connId"] = conn_id;
    j["path"] = path;
    j["dir"] = dir;
    return j.dump();
  } catch (...) {
    // A path that is not UTF-8.
    return {};
  }
}

}  // namespace

bool is_direct_child(std::string_view parent, std::string_view child) {
  auto c = components(child);
  // Without a last component above a root there is no parent.
  if (c.empty() || (c.size() == 1 && c[0] == "/")) return false;
  c.pop_back();
  return c == components(parent);
}

void FileRemoveLog::on_remove_file(kmr::FileRemoveFile f, SteadyTime now) {
  last_change_ = now;
  files_.push_back(std::move(f));
}

void FileRemoveLog::on_remove_dir(kmr::FileRemoveDir d, SteadyTime now) {
  last_change_ = now;
  std::erase_if(files_, [&](const kmr::FileRemoveFile& f) { return is_direct_child(d.path, f.path); });
  std::erase_if(dirs_, [&](const kmr::FileRemoveDir& x) { return is_direct_child(d.path, x.path); });
  const bool inside = std::any_of(dirs_.begin(), dirs_.end(),
                                  [&](const kmr::FileRemoveDir& x) { return is_direct_child(x.path, d.path); });
  if (!inside) dirs_.push_back(std::move(d));
}

std::vector<ipc::Data> FileRemoveLog::on_timer(SteadyTime now) {
  std::vector<ipc::Data> out;
  if (now - last_change_ < std::chrono::seconds(1)) return out;
  for (const auto& f : files_) out.emplace_back(ipc::data::FileTransferLog{"remove", entry(f.id, conn_id_, f.path, false)});
  for (const auto& d : dirs_) out.emplace_back(ipc::data::FileTransferLog{"remove", entry(d.id, conn_id_, d.path, true)});
  files_.clear();
  dirs_.clear();
  return out;
}

}  // namespace marivolte::server::connection
