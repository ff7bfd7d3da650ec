#include "common/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace marivolte::common {

namespace {

// Records member names so that a repeated member fails (the DOM keeps the last one).
class DuplicateCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DuplicateCheck(bool every_depth = false) : every_depth_(every_depth) {}
  bool duplicate = false;
  int depth = 0;
  std::set<std::string> seen;
  // One member set per open object, when every depth is checked.
  std::vector<std::set<std::string>> open;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    if (every_depth_) open.emplace_back();
    return depth <= 64;
  }
  bool key(string_t& k) override {
    if (every_depth_) {
      if (!open.back().insert(k).second) duplicate = true;
    } else if (depth == 1 && !seen.insert(k).second) {
      duplicate = true;
    }
    return !duplicate;
  }
  bool end_object() override {
    --depth;
    if (every_depth_) open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { ++depth; return depth <= 64; }
  bool end_array() override { --depth; return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool every_depth_;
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
