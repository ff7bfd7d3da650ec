// A temporary folder for the clipboard tests, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/read_file.hpp"

namespace clipboard::testing {

// The folder exists from construction to destruction, and copying is deleted because two owners of
// one path would both remove it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kmr-clip-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl's own buffer, so path_ is assigned after the
    // call; on failure path_ stays empty.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports filesystem errors without throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using marivolte::testing::read_file;

}  // namespace clipboard::testing
