// RotatingLogFiles: the log files of one process role in one folder.
//
// Each file is named after the moment it was started,
// "<base>_<YYYY-MM-DD_HH-MM-SS>.log" in local time (with "_N" appended when
// that name exists already). A new file starts when the local calendar day
// changes or when the current one reaches its size limit; after each start
// only the newest `max_files` files of the base name remain, and only as many
// of the newest as fit in `max_total_bytes` together. They hold IDs and peer
// addresses: files are 0600, the folders made for them 0700 (the role's
// folder is tightened to 0700 when it is ours). Deferred, nothing is made
// until the first urgent line (a warning or worse), and the lines before it
// are kept in memory (up to kDeferredBytes) and written first: a run that
// goes well leaves no file. Lines are written straight to the file. Not
// thread-safe: the sink that owns it locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace kmr_common::log {

class RotatingLogFiles {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 16777216;
  static constexpr size_t kDefaultMaxFiles = 90;
  static constexpr uint64_t kDefaultMaxTotalBytes = 268435456;
  static constexpr size_t kDeferredBytes = 65536;

  struct Limits {
    uint64_t max_bytes = kDefaultMaxBytes;
    size_t max_files = kDefaultMaxFiles;
    uint64_t max_total_bytes = kDefaultMaxTotalBytes;
    bool deferred = false;
  };

  // Creates the folder and opens the first file.
  static Result<std::unique_ptr<RotatingLogFiles>> open(std::filesystem::path dir, std::string base,
                                                        std::chrono::system_clock::time_point now,
                                                        uint64_t max_bytes = kDefaultMaxBytes,
                                                        size_t max_files = kDefaultMaxFiles);
  static Result<std::unique_ptr<RotatingLogFiles>> open(std::filesystem::path dir, std::string base,
                                                        std::chrono::system_clock::time_point now, Limits limits);
  ~RotatingLogFiles();
  RotatingLogFiles(const RotatingLogFiles&) = delete;
  RotatingLogFiles& operator=(const RotatingLogFiles&) = delete;

  // Writes one formatted line (with its newline), rotating first when due.
  void write(std::string_view line, std::chrono::system_clock::time_point now, bool urgent = false);
  void flush();
  const std::filesystem::path& current_path() const { return path_; }

 private:
  RotatingLogFiles(std::filesystem::path dir, std::string base, Limits limits);
  Status start_file(std::chrono::system_clock::time_point now);
  void remove_old_files();

  std::filesystem::path dir_;
  std::string base_;
  uint64_t max_bytes_;
  size_t max_files_;
  uint64_t max_total_bytes_;
  bool deferred_;
  std::string held_;  // the lines of a deferred log before its first urgent one
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  int day_ = 0;  // local yyyymmdd of the current file
};

}  // namespace kmr_common::log
