// The one-line debug form of generated records, for log lines:
//   KeyEvent { down: true, modifiers: [Shift], union: Some(Chr(97)),
//              special_fields: SpecialFields { unknown_fields: {}, cached_size: 0 } }
// Texts are quoted and escaped, enumerations show their schema name (or the
// number when unnamed), absent nested records show as None.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/protobuf/enum.hpp"
#include "kmr_common/protobuf/field.hpp"
#include "kmr_common/protobuf/unknown_fields.hpp"

namespace kmr_proto::debug {

void append(std::string& out, bool v);
void append(std::string& out, int32_t v);
void append(std::string& out, uint32_t v);
void append(std::string& out, int64_t v);
void append(std::string& out, uint64_t v);
void append(std::string& out, double v);
void append(std::string& out, const std::string& v);
void append(std::string& out, const kmr_common::Bytes& v);

template <class E>
  requires std::is_enum_v<E>
void append(std::string& out, E e) {
  std::string_view name = enum_name(e);
  if (name.empty()) {
    append(out, to_i32(e));
  } else {
    out += name;
  }
}

template <class T>
  requires requires(const T& r) { { r.debug_string() } -> std::convertible_to<std::string>; }
void append(std::string& out, const T& r) {
  out += r.debug_string();
}

template <class T>
void append(std::string& out, const Field<T>& f) {
  if (!f.has()) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, f.get());
  out += ')';
}

template <class T>
void append(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append(out, v[i]);
  }
  out += ']';
}

class Writer {
 public:
  explicit Writer(std::string_view type_name);
  template <class V>
  void field(std::string_view name, const V& v) {
    begin(name);
    append(out_, v);
  }
  void no_union_member();
  template <class V>
  void union_member(std::string_view camel_name, const V& v) {
    begin("union");
    out_ += "Some(";
    out_ += camel_name;
    out_ += '(';
    append(out_, v);
    out_ += "))";
  }
  std::string finish(const UnknownFieldsPtr& unknown, const CachedSize& cached);

 private:
  void begin(std::string_view name);
  std::string out_;
  bool first_ = true;
};

}  // namespace kmr_proto::debug
