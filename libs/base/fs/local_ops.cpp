#include "base/fs/local_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fs/rules.hpp"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

Status check_path(const std::string& path, std::string_view label) {
  if (path.empty()) return make_error(std::string(label) + " cannot be empty");
  if (path.find('\0') != std::string::npos) return make_error(std::string(label) + " contains null bytes");
  return {};
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Status create_dir(const std::string& path) {
  KMR_TRY(check_path(path, "directory path"));
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return make_error(ec.message());
  if (!stdfs::is_directory(path, ec)) return make_error(path + " is not a directory");
  return {};
}

Status remove_file(const std::string& path) {
  KMR_TRY(check_path(path, "file path"));
  if (::unlink(path.c_str()) != 0) return make_error(errno_text(errno));
  return {};
}

Status remove_empty_dir(const std::string& path) {
  KMR_TRY(check_path(path, "directory path"));
  if (::rmdir(path.c_str()) != 0) return make_error(errno_text(errno));
  return {};
}

Status rename_file(const std::string& path, const std::string& new_name) {
  KMR_TRY(check_path(path, "path"));
  KMR_TRY(check_new_name(new_name));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return make_error(path + " not exists");
  const stdfs::path p(path);
  const stdfs::path parent = p.parent_path();
  if (parent.empty() || !p.has_filename()) return make_error("Parent directoy of " + path + " not exists");
  const stdfs::path target = parent / new_name;
  if (::rename(path.c_str(), target.c_str()) != 0) return make_error(errno_text(errno));
  return {};
}

}  // namespace base::fs
