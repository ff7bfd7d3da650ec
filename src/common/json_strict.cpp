#include "common/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

#include "kmr_common/config/strict_sax.hpp"

namespace marivolte::common {

namespace {

// Records member names so that a repeated member fails (the DOM keeps the last one).
class DuplicateCheck final : public kmr_common::config::json::StrictSax {
 public:
  explicit DuplicateCheck(bool every_depth = false) : every_depth_(every_depth) {}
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

}  // namespace

kmr_common::Result<nlohmann::json> parse_strict_object(std::string_view text) {
  DuplicateCheck check;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check)) {
    return kmr_common::make_error(check.duplicate ? "repeated member in JSON object" : "invalid JSON");
  }
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_object()) return kmr_common::make_error("JSON value is not an object");
  return j;
}

kmr_common::Result<nlohmann::json> parse_strict_value(std::string_view text) {
  DuplicateCheck check(true);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check)) {
    return kmr_common::make_error(check.duplicate ? "repeated member in JSON object" : "invalid JSON");
  }
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace marivolte::common
