// Strict JSON reading for the core's records: the reader of libs/kmr_common
// under the names the core's modules use.
#pragma once

#include "kmr_common/config/json_strict.hpp"

namespace marivolte::common {

using kmr_common::config::json::parse_strict_object;
using kmr_common::config::json::parse_strict_value;

}  // namespace marivolte::common
