#include "base/fs/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kmr_common/config/text_util.hpp"

namespace base::fs {
namespace {

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
namespace stdfs = std::filesystem;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

uint64_t seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec); }

// One directory's entries with their real names.
Result<std::vector<LocalFile>> read_dir_local(const stdfs::path& path, bool include_hidden) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return make_error(std::strerror(e));
  }
  std::vector<LocalFile> out;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool hidden = name.front() == '.';
    if (hidden && !include_hidden) continue;
    kmr::FileEntry e;
    const bool link = S_ISLNK(st.st_mode);
    bool is_dir = S_ISDIR(st.st_mode);
    if (link) {
      struct stat target {};
      is_dir = ::fstatat(::dirfd(dir.get()), name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (is_dir) {
      e.entry_type = link ? kmr::FileType::DirLink : kmr::FileType::Dir;
    } else {
      e.entry_type = link ? kmr::FileType::FileLink : kmr::FileType::File;
      if (!link) e.size = static_cast<uint64_t>(st.st_size);
    }
    e.name = kmr_common::config::utf8_lossy(name);
    e.is_hidden = hidden;
    e.modified_time = seconds(st.st_mtim);
    out.push_back(LocalFile{std::move(e), name});
  }
  return out;
}

void walk(const stdfs::path& path, const std::string& local_prefix, const std::string& wire_prefix,
          bool include_hidden, size_t max_files, std::vector<LocalFile>& out, bool top, Status& top_error) {
  if (out.size() >= max_files) return;
  auto entries = read_dir_local(path, include_hidden);
  if (!entries.ok()) {
    if (top) top_error = kmr_common::Error{entries.error()};
    return;
  }
  for (LocalFile& f : *entries) {
    if (out.size() >= max_files) return;
    const std::string local = local_prefix.empty() ? f.local_name : local_prefix + "/" + f.local_name;
    const std::string wire = wire_prefix.empty() ? f.entry.name : wire_prefix + "/" + f.entry.name;
    if (f.entry.entry_type == kmr::FileType::Dir) {
      Status ignored;
      walk(path / f.local_name, local, wire, include_hidden, max_files, out, false, ignored);
    } else if (f.entry.entry_type == kmr::FileType::File) {
      f.entry.name = wire;
      f.local_name = local;
      out.push_back(std::move(f));
    }
  }
}

void empty_dirs(const stdfs::path& path, bool include_hidden, std::vector<kmr::FileDirectory>& out) {
  auto entries = read_dir_local(path, include_hidden);
  if (!entries.ok()) return;
  if (entries->empty()) {
    kmr::FileDirectory d;
    d.path = wire_text(path);
    out.push_back(std::move(d));
    return;
  }
  for (const LocalFile& f : *entries) {
    if (f.entry.entry_type == kmr::FileType::Dir) empty_dirs(path / f.local_name, include_hidden, out);
  }
}

}  // namespace

std::string wire_text(const stdfs::path& p) { return kmr_common::config::utf8_lossy(std::string_view(p.native())); }

Result<kmr::FileDirectory> read_dir(const stdfs::path& path, bool include_hidden) {
  KMR_TRY_ASSIGN(std::vector<LocalFile> entries, read_dir_local(path, include_hidden));
  kmr::FileDirectory dir;
  dir.path = wire_text(path);
  dir.entries.reserve(entries.size());
  for (LocalFile& f : entries) dir.entries.push_back(std::move(f.entry));
  return dir;
}

Result<std::vector<LocalFile>> get_recursive_local_files(const stdfs::path& path, bool include_hidden,
                                                         size_t max_files) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<LocalFile> out;
    Status err;
    walk(path, "", "", include_hidden, max_files, out, true, err);
    if (!err.ok()) return kmr_common::Error{err.error()};
    return out;
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    kmr::FileEntry e;
    e.entry_type = kmr::FileType::File;
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified_time = seconds(st.st_mtim);
    return std::vector<LocalFile>{LocalFile{std::move(e), ""}};
  }
  return make_error("Not exists");
}

Result<std::vector<kmr::FileEntry>> get_recursive_files(const stdfs::path& path, bool include_hidden,
                                                        size_t max_files) {
  KMR_TRY_ASSIGN(std::vector<LocalFile> files, get_recursive_local_files(path, include_hidden, max_files));
  std::vector<kmr::FileEntry> out;
  out.reserve(files.size());
  for (LocalFile& f : files) out.push_back(std::move(f.entry));
  return out;
}

Result<std::vector<kmr::FileDirectory>> read_empty_dirs_recursive(const stdfs::path& path, bool include_hidden) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    KMR_TRY_ASSIGN(std::vector<LocalFile> entries, read_dir_local(path, include_hidden));
    std::vector<kmr::FileDirectory> out;
    if (entries.empty()) {
      kmr::FileDirectory d;
      d.path = wire_text(path);
      out.push_back(std::move(d));
      return out;
    }
    for (const LocalFile& f : entries) {
      if (f.entry.entry_type == kmr::FileType::Dir) empty_dirs(path / f.local_name, include_hidden, out);
    }
    return out;
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::vector<kmr::FileDirectory>{};
  return make_error("Not exists");
}

Status remove_all_empty_dirs(const stdfs::path& path) {
  KMR_TRY_ASSIGN(std::vector<LocalFile> entries, read_dir_local(path, true));
  for (const LocalFile& f : entries) {
    const stdfs::path child = path / f.local_name;
    switch (f.entry.entry_type) {
      case kmr::FileType::Dir: (void)remove_all_empty_dirs(child); break;
      case kmr::FileType::DirLink:
      case kmr::FileType::FileLink: ::unlink(child.c_str()); break;
      default: break;
    }
  }
  ::rmdir(path.c_str());
  return {};
}

bool is_file_exists(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base::fs
