// FilterSpec: the text form of a log filter, as the log-filter environment
// variable gives it.
//
// A comma-separated list of items: a bare level sets the level of every
// target not named otherwise; "module::path=level" sets the level of that
// module and its sub-modules (the longest matching path wins). Levels: off,
// error, warn, info, debug, trace, in any letter case. A plain value; any
// thread may use a parsed spec.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace kmr_common::log {

class FilterSpec {
 public:
  // Nothing when any item is malformed or the text holds no item.
  static std::optional<FilterSpec> parse(std::string_view text);
  bool allows(std::string_view target, Level level) const;
  // The level that applies to a target (Level::off when nothing passes).
  Level level_for(std::string_view target) const;
  // As a facade filter (set_filter).
  Filter to_filter() const;

 private:
  Level default_level_ = Level::off;
  std::vector<std::pair<std::string, Level>> modules_;
};

}  // namespace kmr_common::log
