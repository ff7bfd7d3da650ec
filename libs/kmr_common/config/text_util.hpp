// Small text helpers of the configuration store; the UTF-8 ones live in the
// base library so the record runtime shares them.
#pragma once

#include <string>
#include <string_view>

#include "kmr_common/base/utf8.hpp"

namespace kmr_common::config {

using kmr_common::is_valid_utf8;
using kmr_common::utf8_length;
using kmr_common::utf8_lossy;
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace kmr_common::config
