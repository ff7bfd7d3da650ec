#include "protocol/file_transfer_rules.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::file_transfer"};

using kmr_common::make_error;
namespace fs = std::filesystem;

}  // namespace

uint64_t max_files_limit(std::string_view v) {
  uint64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    KMR_LOG_WARN(logger, "Option {} is not a whole number ({}); using {}", kMaxFilesOption, v, kDefaultMaxFiles);
    return kDefaultMaxFiles;
  }
  return n == 0 ? kDefaultMaxFiles : n;
}

kmr_common::Status check_file_count(uint64_t count, uint64_t limit) {
  if (count <= limit) return {};
  return make_error("file transfer rejected: too many files (" + std::to_string(count) + " files exceeds limit of " +
                    std::to_string(limit) + "). Adjust '" + std::string(kMaxFilesOption) +
                    "' option to increase limit.");
}

bool uses_digest_step(std::string_view peer_version, kmr::FileTransferSendRequest::FileType type) {
  return version_at_least(peer_version, kVersionFileDigest) && type == kmr::FileTransferSendRequest::FileType::Generic;
}

bool peer_can_resume(std::string_view peer_version) { return version_at_least(peer_version, kVersionFileResume); }

std::optional<kmr::FileTransferSendConfirmRequest> upload_decision(const kmr::FileTransferDigest& writer,
                                                                   bool job_may_continue, StandingChoice choice) {
  kmr::FileTransferSendConfirmRequest c;
  c.id = writer.id;
  c.file_num = writer.file_num;
  if (writer.is_identical && writer.transferred_size > 0 && job_may_continue) {
    c.set_offset_blk(resume_offset_blk(writer.transferred_size));
    return c;
  }
  switch (choice) {
    case StandingChoice::kSkip: c.set_skip(true); return c;
    case StandingChoice::kOverwrite: c.set_offset_blk(0); return c;
    case StandingChoice::kNone: return std::nullopt;
  }
  return std::nullopt;
}

kmr_common::Status remove_dir_recursive(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) {
    return make_error("Failed to remove " + path.string() + ": not a directory");
  }
  // Depth first: links and empty folders go, regular files stay.
  std::vector<fs::path> dirs, links;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return make_error("Failed to read directory " + path.string() + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      links.push_back(it->path());
    } else if (fs::is_directory(st)) {
      dirs.push_back(it->path());
    }
  }
  for (const fs::path& l : links) fs::remove(l, ec);
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);  // fails while not empty
  fs::remove(path, ec);
  if (fs::exists(fs::symlink_status(path, ec))) {
    return make_error("Failed to remove directory " + path.string() + ": it still holds files");
  }
  return {};
}

void normalize_entry_names(kmr::FileDirectory& dir, std::string_view peer_platform) {
  if (peer_platform != "Windows") return;
  for (kmr::FileEntry& e : dir.entries) std::replace(e.name.begin(), e.name.end(), '\\', '/');
}

kmr::FileResponse file_error(int32_t id, std::string text, int32_t file_num) {
  kmr::FileResponse r;
  kmr::FileTransferError& e = r.mut_error();
  e.id = id;
  e.error = std::move(text);
  e.file_num = file_num;
  return r;
}

kmr::FileResponse listing_error(int32_t id, std::string text) { return file_error(id, std::move(text), -1); }

kmr::FileResponse listing_answer(kmr_common::Result<kmr::FileDirectory> listed) {
  if (!listed.ok()) return listing_error(0, listed.error());
  kmr::FileResponse resp;
  resp.set_dir(std::move(listed).value());
  return resp;
}

std::optional<kmr::FileResponse> one_way_refusal(const kmr::FileAction& a) {
  using AC = kmr::FileAction::UnionCase;
  int32_t id = 0;
  switch (a.union_case()) {
    case AC::kSend: id = a.send().id; break;
    case AC::kCreate: id = a.create().id; break;
    case AC::kRemoveDir: id = a.remove_dir().id; break;
    case AC::kRemoveFile: id = a.remove_file().id; break;
    case AC::kRename: id = a.rename().id; break;
    default: return std::nullopt;
  }
  return file_error(id, std::string(kOneWayTip), 0);
}

std::optional<kmr::FileResponse> nul_path_refusal(const kmr::FileAction& a) {
  using AC = kmr::FileAction::UnionCase;
  auto nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  int32_t id = 0;
  bool bad = false;
  switch (a.union_case()) {
    case AC::kReadDir: bad = nul(a.read_dir().path); break;
    case AC::kSend: id = a.send().id; bad = nul(a.send().path); break;
    case AC::kReceive:
      id = a.receive().id;
      bad = nul(a.receive().path);
      for (const auto& f : a.receive().files) bad = bad || nul(f.name);
      break;
    case AC::kCreate: id = a.create().id; bad = nul(a.create().path); break;
    case AC::kRemoveDir: id = a.remove_dir().id; bad = nul(a.remove_dir().path); break;
    case AC::kRemoveFile: id = a.remove_file().id; bad = nul(a.remove_file().path); break;
    case AC::kAllFiles: id = a.all_files().id; bad = nul(a.all_files().path); break;
    case AC::kRename: id = a.rename().id; bad = nul(a.rename().path) || nul(a.rename().new_name); break;
    case AC::kReadEmptyDirs: bad = nul(a.read_empty_dirs().path); break;
    default: break;
  }
  if (!bad) return std::nullopt;
  return file_error(id, std::string(kNulInPath), 0);
}

}  // namespace marivolte::protocol
