// JsonWriter: appends compact JSON to one growing buffer in a single pass.
//
// The IPC writer never produces a text its reader refuses: texts that are
// not valid UTF-8 have each bad sequence replaced by U+FFFD (a frame the
// connection-manager link cannot decode would close the link), and the float
// kinds it takes are finite by construction. The one payload that can hold a
// value without a readable form (a trusted-device value read from a file)
// marks the writer failed; such a text is never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marivolte::ipc {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void raw(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void unsigned_integer(uint64_t v);
  void signed_integer(int64_t v);
  // Shortest form that reads back as the same float, with a fraction or an
  // exponent; null for a value that is not finite.
  void float32(float v);
  // A JSON string: " \ and control characters escaped, everything else as UTF-8.
  void string(std::string_view s);
  // "key": (the key is a plain identifier of the format)
  void key(std::string_view k) {
    string(k);
    raw(':');
  }

  // Keeps the first reason why the text cannot be sent.
  void fail(std::string why) {
    if (!error_) error_ = std::move(why);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string& out_;
  std::optional<std::string> error_;
};

}  // namespace marivolte::ipc
