#include "kmr_common/log/log_files.hpp"

#include "kmr_common/base/private_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>
#include <vector>

namespace kmr_common::log {

namespace fs = std::filesystem;

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

int day_of(const std::tm& tm) { return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday; }

bool is_our_file(const std::string& name, const std::string& base) {
  return name.size() > base.size() + 5 && name.compare(0, base.size() + 1, base + "_") == 0 &&
         name.compare(name.size() - 4, 4, ".log") == 0;
}

// The role's folder, when it is ours, tightened to 0700 too: it holds IDs and addresses.
Status make_log_dirs(const fs::path& dir) {
  if (auto r = make_private_dirs(dir); !r.ok()) return make_error("cannot create log folder: " + r.error());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("log folder is not a folder: " + dir.string());
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return ok_status();
}

}  // namespace

RotatingLogFiles::RotatingLogFiles(fs::path dir, std::string base, Limits limits)
    : dir_(std::move(dir)),
      base_(std::move(base)),
      max_bytes_(limits.max_bytes),
      max_files_(limits.max_files),
      max_total_bytes_(limits.max_total_bytes),
      deferred_(limits.deferred) {}

RotatingLogFiles::~RotatingLogFiles() {
  if (file_) std::fclose(file_);
}

Result<std::unique_ptr<RotatingLogFiles>> RotatingLogFiles::open(fs::path dir, std::string base,
                                                                 std::chrono::system_clock::time_point now,
                                                                 uint64_t max_bytes, size_t max_files) {
  Limits limits;
  limits.max_bytes = max_bytes;
  limits.max_files = max_files;
  return open(std::move(dir), std::move(base), now, limits);
}

Result<std::unique_ptr<RotatingLogFiles>> RotatingLogFiles::open(fs::path dir, std::string base,
                                                                 std::chrono::system_clock::time_point now,
                                                                 Limits limits) {
  std::unique_ptr<RotatingLogFiles> f(new RotatingLogFiles(std::move(dir), std::move(base), limits));
  if (limits.deferred) return f;
  KMR_TRY(make_log_dirs(f->dir_));
  KMR_TRY(f->start_file(now));
  return f;
}

Status RotatingLogFiles::start_file(std::chrono::system_clock::time_point now) {
  std::tm tm = local_tm(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  fs::path path = dir_ / (base_ + "_" + stamp + ".log");
  for (int n = 1; fs::exists(path); ++n) path = dir_ / (base_ + "_" + stamp + "_" + std::to_string(n) + ".log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    return make_error("cannot open log file " + path.string());
  }
  if (file_) std::fclose(file_);
  file_ = f;
  path_ = std::move(path);
  size_ = 0;
  day_ = day_of(tm);
  remove_old_files();
  return ok_status();
}

void RotatingLogFiles::remove_old_files() {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (e.is_regular_file(ec) && is_our_file(e.path().filename().string(), base_)) files.push_back(e.path());
  }
  // Fixed-width time stamps: name order is age order. Newest first, kept
  // while the count and the total size allow; the current file always.
  std::sort(files.begin(), files.end(), std::greater<>());
  uint64_t total = 0;
  size_t kept = 0;
  for (const auto& f : files) {
    if (f == path_) continue;
    const auto size = fs::file_size(f, ec);
    total += ec ? 0 : size;
    if (kept + 1 < max_files_ && total <= max_total_bytes_) {
      ++kept;
      continue;
    }
    fs::remove(f, ec);
  }
}

void RotatingLogFiles::write(std::string_view line, std::chrono::system_clock::time_point now, bool urgent) {
  if (deferred_) {
    if (!urgent) {
      if (held_.size() + line.size() <= kDeferredBytes) held_.append(line);
      return;
    }
    deferred_ = false;
    if (!make_log_dirs(dir_).ok() || !start_file(now).ok()) return;
    size_ += std::fwrite(held_.data(), 1, held_.size(), file_);
    std::string().swap(held_);
  }
  bool new_day = day_of(local_tm(now)) != day_;
  if (new_day || size_ >= max_bytes_) {
    // When the new file cannot be opened, keep writing to the old one.
    (void)start_file(now);
  }
  if (!file_) return;
  size_ += std::fwrite(line.data(), 1, line.size(), file_);
}

void RotatingLogFiles::flush() {
  if (file_) std::fflush(file_);
}

}  // namespace kmr_common::log
