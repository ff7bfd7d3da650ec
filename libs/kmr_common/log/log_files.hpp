// RotatingLogFiles: the log files of one process role in one folder.
//
// Each file is named after the moment it was started,
// "<base>_<YYYY-MM-DD_HH-MM-SS>.log" in local time (with "_N" appended when
// that name exists already). A new file starts when the local calendar day
// changes or when the current one reaches its size limit; after each start
// only the newest `max_files` files of the base name remain. Lines are
// written straight to the file. Not thread-safe: the sink that owns it locks.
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

  // Creates the folder and opens the first file.
  static Result<std::unique_ptr<RotatingLogFiles>> open(std::filesystem::path dir, std::string base,
                                                        std::chrono::system_clock::time_point now,
                                                        uint64_t max_bytes = kDefaultMaxBytes,
                                                        size_t max_files = kDefaultMaxFiles);
  ~RotatingLogFiles();
  RotatingLogFiles(const RotatingLogFiles&) = delete;
  RotatingLogFiles& operator=(const RotatingLogFiles&) = delete;

  // Writes one formatted line (with its newline), rotating first when due.
  void write(std::string_view line, std::chrono::system_clock::time_point now);
  void flush();
  const std::filesystem::path& current_path() const { return path_; }

 private:
  RotatingLogFiles(std::filesystem::path dir, std::string base, uint64_t max_bytes, size_t max_files);
  Status start_file(std::chrono::system_clock::time_point now);
  void remove_old_files();

  std::filesystem::path dir_;
  std::string base_;
  uint64_t max_bytes_;
  size_t max_files_;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  int day_ = 0;  // local yyyymmdd of the current file
};

}  // namespace kmr_common::log
