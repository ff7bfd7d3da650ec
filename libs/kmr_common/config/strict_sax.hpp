// StrictSax: the one SAX pass of every strict JSON reader. It takes exactly
// one value (the caller passes strict = true to sax_parse), refuses binary
// values and nesting past kMaxDepth, and keeps the first error's text.
// Readers that build or check more derive from it and call open() and close()
// around each container. Header only, as the UI reads it from the bridge's
// headers too. Not thread-safe; one per parse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace kmr_common::config::json {

// Deeper values are refused: a peer, a server or a file could otherwise nest without end.
inline constexpr int kMaxDepth = 64;

class StrictSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail("invalid JSON at byte " + std::to_string(pos) + ": " + ex.what());
  }

  // The first error, empty while there is none.
  const std::string& error() const { return error_; }

 protected:
  bool fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
    return false;
  }
  bool open() { return ++depth_ <= kMaxDepth || fail("JSON nesting is deeper than the limit"); }
  bool close() {
    --depth_;
    return true;
  }
  int depth() const { return depth_; }

 private:
  int depth_ = 0;
  std::string error_;
};

}  // namespace kmr_common::config::json
