// A whole file's bytes, for tests that check what was written; a file that
// cannot be opened reads as the empty text.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace marivolte::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace marivolte::testing
