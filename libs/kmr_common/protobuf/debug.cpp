/*
 * Builds the debug text of a record by appending to one string. Writer opens the record with its
 * type name, begin puts the separator and name before each entry, and the append overloads write
 * the values. finish adds the closing entry and moves the text out, so a Writer serves for one
 * record.
 */
#include "kmr_common/protobuf/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kmr_proto::debug {

namespace {

template <class N>
void append_number(std::string& out, N v) {
  // 32 bytes hold the longest results, 20 characters for a 64-bit integer and 24 for a double in
  // its shortest exact form, so the result needs no error check.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append(std::string& out, bool v) { out += v ? "true" : "false"; }
void append(std::string& out, int32_t v) { append_number(out, v); }
void append(std::string& out, uint32_t v) { append_number(out, v); }
void append(std::string& out, int64_t v) { append_number(out, v); }
void append(std::string& out, uint64_t v) { append_number(out, v); }

void append(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    append_number(out, v);
  }
}

void append(std::string& out, const std::string& v) {
  out += '"';
  // Read as unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text
  // passes unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append(std::string& out, const kmr_common::Bytes& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append_number(out, static_cast<unsigned>(v[i]));
  }
  out += ']';
}

Writer::Writer(std::string_view type_name) {
  out_ += type_name;
  out_ += " {";
}

void Writer::begin(std::string_view name) {
  // The first entry follows the brace with a space, later ones with a comma: "KeyEvent { down:
  // true, union: None".
  out_ += first_ ? " " : ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
}

void Writer::no_union_member() {
  begin("union");
  out_ += "None";
}

std::string Writer::finish(const UnknownFieldsPtr& unknown, const CachedSize& cached) {
  begin("special_fields");
  out_ += "SpecialFields { unknown_fields: ";
  out_ += unknown.get().debug_string();
  out_ += ", cached_size: ";
  append(out_, cached.get());
  out_ += " } }";
  return std::move(out_);
}

}  // namespace kmr_proto::debug
