#include "ipc/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/json_tree.hpp"

namespace marivolte::ipc {

void JsonWriter::unsigned_integer(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::signed_integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::float32(float v) {
  if (!std::isfinite(v)) {  // unreachable through the record types; a reader refuses it
    out_.append("null");
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out_.append(s);
  if (s.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
}

void JsonWriter::string(std::string_view s) {
  if (kmr_common::is_valid_utf8(s)) out_.append(kmr_common::config::json::quote(s));
  else out_.append(kmr_common::config::json::quote(kmr_common::utf8_lossy(s)));
}

}  // namespace marivolte::ipc
