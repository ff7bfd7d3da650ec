// Strict JSON reading: the DOM parser silently keeps the last of repeated
// members, so records whose members must be unique are checked first.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

// A JSON object whose top-level members are unique, nested at most 64 deep.
kmr_common::Result<nlohmann::json> parse_strict_object(std::string_view text);
// Any JSON value in which every object, at every depth, has unique members;
// nested at most 64 deep.
kmr_common::Result<nlohmann::json> parse_strict_value(std::string_view text);

}  // namespace marivolte::common
