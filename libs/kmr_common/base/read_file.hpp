// Whole-file reads that report failures as errors. Stream iterators over an
// ifstream throw out of a failed read(2) (a /proc entry of a process that just
// ended fails with ESRCH), which no caller expects.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "kmr_common/base/result.hpp"

namespace kmr_common {

// Reads at most `limit` bytes; a longer file is an error.
Result<std::string> read_whole_file(const std::filesystem::path& file, size_t limit);

}  // namespace kmr_common
