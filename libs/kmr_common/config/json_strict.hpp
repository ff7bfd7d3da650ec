// Strict JSON reading: the DOM parser silently keeps the last of repeated
// members, so records whose members must be unique are checked first by the
// one SAX pass (StrictSax: one value, no binary, bounded nesting). Header
// only: the codec layer and the FFmpeg module read with it too, and link no
// configuration library. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/strict_sax.hpp"

namespace kmr_common::config::json {

namespace detail {
// Records member names so that a repeated member fails.
class DuplicateCheck final : public StrictSax {
 public:
  explicit DuplicateCheck(bool every_depth) : every_depth_(every_depth) {}
  bool duplicate = false;
  bool start_object(std::size_t) override {
    if (every_depth_ || depth() == 0) open_.emplace_back();
    return open();
  }
  bool key(string_t& k) override {
    if ((every_depth_ || depth() == 1) && !open_.back().insert(k).second) duplicate = true;
    return !duplicate;
  }
  bool end_object() override {
    close();
    if (every_depth_ || depth() == 0) open_.pop_back();
    return true;
  }

 private:
  bool every_depth_;
  // One member set per open object that is checked.
  std::vector<std::set<std::string>> open_;
};

inline kmr_common::Status check_strict(std::string_view text, bool every_depth) {
  DuplicateCheck check(every_depth);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check)) {
    return kmr_common::make_error(check.duplicate ? "repeated member in JSON object" : "invalid JSON");
  }
  return kmr_common::ok_status();
}
}  // namespace detail

// A JSON object whose top-level members are unique, nested at most kMaxDepth deep.
inline kmr_common::Result<nlohmann::json> parse_strict_object(std::string_view text) {
  KMR_TRY(detail::check_strict(text, false));
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_object()) return kmr_common::make_error("JSON value is not an object");
  return j;
}

// Any JSON value in which every object, at every depth, has unique members;
// nested at most kMaxDepth deep.
inline kmr_common::Result<nlohmann::json> parse_strict_value(std::string_view text) {
  KMR_TRY(detail::check_strict(text, true));
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kmr_common::config::json
