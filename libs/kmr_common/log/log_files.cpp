#include "kmr_common/log/log_files.hpp"

#include <algorithm>
#include <ctime>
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

}  // namespace

RotatingLogFiles::RotatingLogFiles(fs::path dir, std::string base, uint64_t max_bytes, size_t max_files)
    : dir_(std::move(dir)), base_(std::move(base)), max_bytes_(max_bytes), max_files_(max_files) {}

RotatingLogFiles::~RotatingLogFiles() {
  if (file_) std::fclose(file_);
}

Result<std::unique_ptr<RotatingLogFiles>> RotatingLogFiles::open(fs::path dir, std::string base,
                                                                 std::chrono::system_clock::time_point now,
                                                                 uint64_t max_bytes, size_t max_files) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("cannot create log folder " + dir.string() + ": " + ec.message());
  std::unique_ptr<RotatingLogFiles> f(new RotatingLogFiles(std::move(dir), std::move(base), max_bytes, max_files));
  KMR_TRY(f->start_file(now));
  return f;
}

Status RotatingLogFiles::start_file(std::chrono::system_clock::time_point now) {
  std::tm tm = local_tm(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  fs::path path = dir_ / (base_ + "_" + stamp + ".log");
  for (int n = 1; fs::exists(path); ++n) path = dir_ / (base_ + "_" + stamp + "_" + std::to_string(n) + ".log");
  std::FILE* f = std::fopen(path.c_str(), "ae");  // "e": close-on-exec
  if (!f) return make_error("cannot open log file " + path.string());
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
  if (files.size() <= max_files_) return;
  // Fixed-width time stamps: name order is age order.
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + max_files_ < files.size(); ++i)
    if (files[i] != path_) fs::remove(files[i], ec);
}

void RotatingLogFiles::write(std::string_view line, std::chrono::system_clock::time_point now) {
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
