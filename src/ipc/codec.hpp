// Codec<T>: how one type of the IPC format is written and read.
//
// The message types are plain structs and std::variants. A variant alternative
// says its shape and its name:
//   Unit<"Close">                       no payload: {"t":"Close"}
//   Newtype<"ClickTime", int64_t>       one payload value under "c"
//   a struct with kShape kTuple         a JSON array of fields()
//   a struct with kShape kRecord        a JSON object of fields(), in order
// and the templates below derive the writer and the reader from that, with the
// adjacently tagged ("t"/"c") and the externally tagged ({"Name":value}) forms.
// Readers work on a ValueSource, so the text path and the buffered path share
// every line of them. Stateless; any thread.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/decode_error.hpp"
#include "ipc/json_source.hpp"
#include "ipc/json_writer.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

template <size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) {  // NOLINT: implicit for template arguments
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

enum class Shape { kUnit, kNewtype, kTuple, kRecord };

template <FixedString Name>
struct Unit {
  static constexpr std::string_view kName = Name.view();
  static constexpr Shape kShape = Shape::kUnit;
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <FixedString Name, class T>
struct Newtype {
  static constexpr std::string_view kName = Name.view();
  static constexpr Shape kShape = Shape::kNewtype;
  T value{};
  friend bool operator==(const Newtype&, const Newtype&) = default;
};

template <class T>
struct Codec;  // specialised per type

// One named member of a record or a tuple; C reads and writes it.
template <class T, class M, class C = Codec<M>>
struct Field {
  using codec = C;
  std::string_view name;
  M T::*member;
};
template <class T, class M>
Field(std::string_view, M T::*) -> Field<T, M>;

// An owning pointer with value semantics: keeps big, rare payloads out of Data.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit like the value
  Box(const Box& o) : p_(std::make_unique<T>(*o)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A 32-bit float that is finite: a NaN or an infinity is refused when the value
// is made, so every record that holds one has a JSON form its reader accepts.
class FiniteFloat {
 public:
  FiniteFloat() = default;
  static kmr_common::Result<FiniteFloat> make(float v) {
    if (!std::isfinite(v)) return kmr_common::make_error("not a finite number");
    FiniteFloat f;
    f.v_ = v;
    return f;
  }
  float value() const { return v_; }
  friend bool operator==(const FiniteFloat&, const FiniteFloat&) = default;

 private:
  float v_ = 0;
};

// ------------------------------------------------------------------- helpers

inline IpcDecodeError missing_field(const ValueSource& src, std::string_view name) {
  return src.error(IpcDecodeErrorKind::kMissingField, "`" + std::string(name) + "`");
}
inline IpcDecodeError duplicate_field(const ValueSource& src, std::string_view name) {
  return src.error(IpcDecodeErrorKind::kDuplicateField, "`" + std::string(name) + "`");
}
inline IpcDecodeError invalid_length(const ValueSource& src, size_t n, std::string_view expected) {
  return src.error(IpcDecodeErrorKind::kInvalidLength, std::to_string(n) + ", expected " + std::string(expected));
}

template <size_t N>
std::string names_list(const std::array<std::string_view, N>& names) {
  std::string s;
  for (size_t i = 0; i < N; ++i) {
    if (i) s += ", ";
    s += "`";
    s += names[i];
    s += "`";
  }
  return s;
}

template <size_t N>
IpcDecodeError unknown_variant(const ValueSource& src, std::string_view name,
                               const std::array<std::string_view, N>& names) {
  return src.error(IpcDecodeErrorKind::kUnknownVariant,
                   "`" + std::string(name) + "`, expected one of " + names_list(names));
}

template <size_t N>
std::optional<size_t> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  std::apply(
      [&](const auto&... fs) {
        size_t i = 0;
        (f(i++, fs), ...);
      },
      t);
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// ------------------------------------------------------------ records, tuples

template <class T>
void write_record(JsonWriter& w, const T& v) {
  w.raw('{');
  for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
    if (i) w.raw(',');
    w.key(f.name);
    std::decay_t<decltype(f)>::codec::write(w, v.*f.member);
  });
  w.raw('}');
}

template <class T>
DecodeStatus read_record(ValueSource& src, T& out, std::string_view what) {
  constexpr size_t n = field_count<T>();
  IPC_TRY_ASSIGN(JsonKind k, src.peek());
  if (k != JsonKind::kObject) return src.invalid_type(k, what);
  IPC_TRY(src.begin_object());
  std::bitset<n> seen;
  while (true) {
    IPC_TRY_ASSIGN(std::optional<std::string> key, src.next_key());
    if (!key) break;
    std::optional<size_t> idx;
    for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
      if (!idx && f.name == *key) idx = i;
    });
    if (!idx) {
      IPC_TRY(src.skip_value());
      continue;
    }
    if (seen[*idx]) return duplicate_field(src, *key);
    seen[*idx] = true;
    DecodeStatus st;
    for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
      if (i == *idx) st = std::decay_t<decltype(f)>::codec::read(src, out.*f.member);
    });
    IPC_TRY(std::move(st));
  }
  std::optional<IpcDecodeError> missing;
  for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
    if (!missing && !seen[i]) missing = missing_field(src, f.name);
  });
  if (missing) return std::move(*missing);
  return {};
}

template <class T>
void write_tuple(JsonWriter& w, const T& v) {
  w.raw('[');
  for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
    if (i) w.raw(',');
    std::decay_t<decltype(f)>::codec::write(w, v.*f.member);
  });
  w.raw(']');
}

template <class T>
DecodeStatus read_tuple(ValueSource& src, T& out, std::string_view what) {
  constexpr size_t n = field_count<T>();
  IPC_TRY_ASSIGN(JsonKind k, src.peek());
  if (k != JsonKind::kArray) return src.invalid_type(k, what);
  IPC_TRY(src.begin_array());
  DecodeStatus st;
  for_each_indexed(T::fields(), [&](size_t i, const auto& f) {
    if (!st.ok()) return;
    auto more = src.next_element();
    if (!more.ok()) {
      st = std::move(more).take_error();
      return;
    }
    if (!more.value()) {
      st = invalid_length(src, i, what);
      return;
    }
    st = std::decay_t<decltype(f)>::codec::read(src, out.*f.member);
  });
  IPC_TRY(std::move(st));
  IPC_TRY_ASSIGN(bool extra, src.next_element());
  if (extra) return src.extra_element(n);
  return {};
}

template <class T>
concept RecordType = requires { requires T::kShape == Shape::kRecord; };
template <class T>
concept TupleType = requires { requires T::kShape == Shape::kTuple; };

template <RecordType T>
struct Codec<T> {
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
  static DecodeStatus read(ValueSource& s, T& v) { return read_record(s, v, "struct " + std::string(T::kName)); }
};

template <TupleType T>
struct Codec<T> {
  static void write(JsonWriter& w, const T& v) { write_tuple(w, v); }
  static DecodeStatus read(ValueSource& s, T& v) {
    return read_tuple(s, v, "tuple " + std::string(T::kName) + " with " + std::to_string(field_count<T>()) +
                                " elements");
  }
};

// ----------------------------------------------------------------- primitives

template <>
struct Codec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static DecodeStatus read(ValueSource& s, bool& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kBool) return s.invalid_type(k, "a boolean");
    IPC_TRY_ASSIGN(v, s.read_bool());
    return {};
  }
};

template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class I>
DecodeStatus read_integer(ValueSource& s, I& v) {
  constexpr std::string_view tname = integer_type_name<I>();
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k != JsonKind::kNumber) return s.invalid_type(k, tname);
  IPC_TRY_ASSIGN(JsonNumber n, s.read_number());
  switch (n.kind) {
    case JsonNumber::Kind::kReal:
      return s.error(IpcDecodeErrorKind::kInvalidType, "a real number, expected " + std::string(tname));
    case JsonNumber::Kind::kUnsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return s.error(IpcDecodeErrorKind::kInvalidValue,
                       "integer " + std::to_string(n.u) + ", expected " + std::string(tname));
      }
      v = static_cast<I>(n.u);
      return {};
    case JsonNumber::Kind::kSigned:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<int64_t>(std::numeric_limits<I>::min())) {
          v = static_cast<I>(n.i);
          return {};
        }
      }
      return s.error(IpcDecodeErrorKind::kInvalidValue,
                     "integer " + std::to_string(n.i) + ", expected " + std::string(tname));
  }
  return {};
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.signed_integer(v);
    else w.unsigned_integer(v);
  }
  static DecodeStatus read(ValueSource& s, I& v) { return read_integer(s, v); }
};

template <>
struct Codec<FiniteFloat> {
  static void write(JsonWriter& w, const FiniteFloat& v) { w.float32(v.value()); }
  static DecodeStatus read(ValueSource& s, FiniteFloat& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kNumber) return s.invalid_type(k, "f32");
    IPC_TRY_ASSIGN(JsonNumber n, s.read_number());
    double d = n.kind == JsonNumber::Kind::kReal       ? n.f
               : n.kind == JsonNumber::Kind::kUnsigned ? static_cast<double>(n.u)
                                                       : static_cast<double>(n.i);
    // Values up to half a unit above the largest float still round to it.
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    if (!(std::fabs(d) < limit)) return s.error(IpcDecodeErrorKind::kInvalidValue, "number out of the f32 range");
    v = FiniteFloat::make(static_cast<float>(d)).value();
    return {};
  }
};

template <>
struct Codec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static DecodeStatus read(ValueSource& s, std::string& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kString) return s.invalid_type(k, "a string");
    IPC_TRY_ASSIGN(v, s.read_string());
    return {};
  }
};

template <>
struct Codec<kmr_common::Bytes> {
  static void write(JsonWriter& w, const kmr_common::Bytes& v) {
    w.raw('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      w.unsigned_integer(v[i]);
    }
    w.raw(']');
  }
  static DecodeStatus read(ValueSource& s, kmr_common::Bytes& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kArray) return s.invalid_type(k, "a byte array");
    IPC_TRY(s.begin_array());
    std::vector<uint8_t> out;
    while (true) {
      IPC_TRY_ASSIGN(bool more, s.next_element());
      if (!more) break;
      uint8_t b = 0;
      IPC_TRY(read_integer(s, b));
      out.push_back(b);
    }
    v = kmr_common::Bytes(std::move(out));
    return {};
  }
};

// A fixed-size byte value: an array of exactly N numbers.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static void write(JsonWriter& w, const std::array<uint8_t, N>& v) {
    w.raw('[');
    for (size_t i = 0; i < N; ++i) {
      if (i) w.raw(',');
      w.unsigned_integer(v[i]);
    }
    w.raw(']');
  }
  static DecodeStatus read(ValueSource& s, std::array<uint8_t, N>& v) {
    const std::string what = "an array of " + std::to_string(N) + " bytes";
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kArray) return s.invalid_type(k, what);
    IPC_TRY(s.begin_array());
    for (size_t i = 0; i < N; ++i) {
      IPC_TRY_ASSIGN(bool more, s.next_element());
      if (!more) return invalid_length(s, i, what);
      IPC_TRY(read_integer(s, v[i]));
    }
    IPC_TRY_ASSIGN(bool extra, s.next_element());
    if (extra) return s.extra_element(N);
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static DecodeStatus read(ValueSource& s, std::optional<T>& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k == JsonKind::kNull) {
      v.reset();
      return s.read_null();
    }
    T inner{};
    IPC_TRY(Codec<T>::read(s, inner));
    v = std::move(inner);
    return {};
  }
};

template <class T>
struct Codec<Box<T>> {
  static void write(JsonWriter& w, const Box<T>& v) { Codec<T>::write(w, *v); }
  static DecodeStatus read(ValueSource& s, Box<T>& v) { return Codec<T>::read(s, *v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.raw('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      Codec<T>::write(w, v[i]);
    }
    w.raw(']');
  }
  static DecodeStatus read(ValueSource& s, std::vector<T>& v) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kArray) return s.invalid_type(k, "a sequence");
    IPC_TRY(s.begin_array());
    v.clear();
    while (true) {
      IPC_TRY_ASSIGN(bool more, s.next_element());
      if (!more) break;
      T e{};
      IPC_TRY(Codec<T>::read(s, e));
      v.push_back(std::move(e));
    }
    return {};
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.raw('[');
    Codec<A>::write(w, v.first);
    w.raw(',');
    Codec<B>::write(w, v.second);
    w.raw(']');
  }
  static DecodeStatus read(ValueSource& s, std::pair<A, B>& v) {
    constexpr std::string_view what = "a tuple of size 2";
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kArray) return s.invalid_type(k, what);
    IPC_TRY(s.begin_array());
    IPC_TRY_ASSIGN(bool first, s.next_element());
    if (!first) return invalid_length(s, 0, what);
    IPC_TRY(Codec<A>::read(s, v.first));
    IPC_TRY_ASSIGN(bool second, s.next_element());
    if (!second) return invalid_length(s, 1, what);
    IPC_TRY(Codec<B>::read(s, v.second));
    IPC_TRY_ASSIGN(bool extra, s.next_element());
    if (extra) return s.extra_element(2);
    return {};
  }
};

// Text-keyed maps: written in the map's order; a repeated key keeps the later value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static void write(JsonWriter& w, const std::map<std::string, V>& m) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.raw(',');
      first = false;
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.raw('}');
  }
  static DecodeStatus read(ValueSource& s, std::map<std::string, V>& m) {
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k != JsonKind::kObject) return s.invalid_type(k, "a map");
    IPC_TRY(s.begin_object());
    m.clear();
    while (true) {
      IPC_TRY_ASSIGN(std::optional<std::string> key, s.next_key());
      if (!key) break;
      V v{};
      IPC_TRY(Codec<V>::read(s, v));
      m.insert_or_assign(std::move(*key), std::move(v));
    }
    return {};
  }
};

// ------------------------------------------------------------ tagged variants

template <class V>
struct VariantNames;
template <class... Alts>
struct VariantNames<std::variant<Alts...>> {
  static constexpr std::array<std::string_view, sizeof...(Alts)> kNames{Alts::kName...};
};

template <class Alt>
constexpr bool content_may_be_missing() {
  if constexpr (Alt::kShape == Shape::kUnit) {
    return true;
  } else if constexpr (Alt::kShape == Shape::kNewtype) {
    using P = decltype(Alt::value);
    return requires(P p) { p.has_value(); p.reset(); };  // an optional payload
  } else {
    return false;
  }
}

template <class Alt>
DecodeStatus read_alternative(ValueSource& s, Alt& alt, std::string_view enum_name) {
  const std::string qualified = std::string(enum_name) + "::" + std::string(Alt::kName);
  if constexpr (Alt::kShape == Shape::kUnit) {
    // A unit's content is null, also where it came before the tag and was
    // buffered (a buffered tag value may be {}, its content may not).
    IPC_TRY_ASSIGN(JsonKind k, s.peek());
    if (k == JsonKind::kObject) return s.invalid_type(k, "null for the unit variant " + qualified);
    return s.read_unit_value(qualified);
  } else if constexpr (Alt::kShape == Shape::kNewtype) {
    return Codec<decltype(Alt::value)>::read(s, alt.value);
  } else if constexpr (Alt::kShape == Shape::kTuple) {
    return read_tuple(s, alt,
                      "tuple variant " + qualified + " with " + std::to_string(field_count<Alt>()) + " elements");
  } else {
    return read_record(s, alt, "struct variant " + qualified);
  }
}

template <class Alt>
void write_alternative(JsonWriter& w, const Alt& alt) {
  if constexpr (Alt::kShape == Shape::kNewtype) {
    Codec<decltype(Alt::value)>::write(w, alt.value);
  } else if constexpr (Alt::kShape == Shape::kTuple) {
    write_tuple(w, alt);
  } else if constexpr (Alt::kShape == Shape::kRecord) {
    write_record(w, alt);
  }
}

template <class V>
struct VariantTable {
  using Reader = DecodeStatus (*)(ValueSource&, V&, std::string_view);
  using Missing = DecodeStatus (*)(ValueSource&, V&);

  template <size_t I>
  static DecodeStatus read_one(ValueSource& s, V& v, std::string_view enum_name) {
    return read_alternative(s, v.template emplace<I>(), enum_name);
  }
  template <size_t I>
  static DecodeStatus missing_one(ValueSource& s, V& v) {
    using Alt = std::variant_alternative_t<I, V>;
    if constexpr (content_may_be_missing<Alt>()) {
      v.template emplace<I>();
      return {};
    } else {
      return missing_field(s, "c");
    }
  }
  template <size_t... I>
  static constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
    return {&read_one<I>...};
  }
  template <size_t... I>
  static constexpr std::array<Missing, sizeof...(I)> missings(std::index_sequence<I...>) {
    return {&missing_one<I>...};
  }
  static constexpr auto kReaders = readers(std::make_index_sequence<std::variant_size_v<V>>());
  static constexpr auto kMissing = missings(std::make_index_sequence<std::variant_size_v<V>>());
};

// The tag under "t": "Name", or {"Name":null}.
template <class V>
Decoded<size_t> read_object_tag(ValueSource& s, std::string_view enum_name) {
  const auto& names = VariantNames<V>::kNames;
  IPC_TRY_ASSIGN(EnumHead head, s.begin_external_enum("enum " + std::string(enum_name)));
  auto idx = find_name(names, head.name);
  if (!idx) return unknown_variant(s, head.name, names);
  if (head.has_value) {
    IPC_TRY(s.read_unit_value(head.name));
    IPC_TRY(s.end_external_enum());
  }
  return *idx;
}

// Adjacently tagged: {"t":Name,"c":payload} with "t"/"c" in either order, other
// keys skipped, or the array [Name, payload].
template <class V>
DecodeStatus read_adjacent(ValueSource& s, V& out, std::string_view enum_name) {
  using Table = VariantTable<V>;
  constexpr size_t n = std::variant_size_v<V>;
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k == JsonKind::kObject) {
    IPC_TRY(s.begin_object());
    std::optional<size_t> tag;
    bool content_done = false;
    std::optional<JsonValue> buffered;
    while (true) {
      IPC_TRY_ASSIGN(std::optional<std::string> key, s.next_key());
      if (!key) break;
      if (*key == "t") {
        if (tag) return duplicate_field(s, "t");
        IPC_TRY_ASSIGN(size_t idx, read_object_tag<V>(s, enum_name));
        tag = idx;
        if (buffered) {
          BufferedSource bs(*buffered, s.where());
          IPC_TRY(Table::kReaders[idx](bs, out, enum_name));
          content_done = true;
          buffered.reset();
        }
      } else if (*key == "c") {
        if (content_done || buffered) return duplicate_field(s, "c");
        if (tag) {
          IPC_TRY(Table::kReaders[*tag](s, out, enum_name));
          content_done = true;
        } else {
          IPC_TRY_ASSIGN(JsonValue b, s.buffer_value());
          buffered = std::move(b);
        }
      } else {
        IPC_TRY(s.skip_value());
      }
    }
    if (!tag) return missing_field(s, "t");
    if (!content_done) return Table::kMissing[*tag](s, out);
    return {};
  }
  if (k == JsonKind::kArray) {
    constexpr std::string_view what = "tag and content";
    IPC_TRY(s.begin_array());
    IPC_TRY_ASSIGN(bool has_tag, s.next_element());
    if (!has_tag) return invalid_length(s, 0, what);
    IPC_TRY_ASSIGN(ArrayTag at, s.read_array_tag("enum " + std::string(enum_name)));
    size_t idx = 0;
    if (at.name) {
      auto found = find_name(VariantNames<V>::kNames, *at.name);
      if (!found) return unknown_variant(s, *at.name, VariantNames<V>::kNames);
      idx = *found;
    } else if (at.index >= n) {
      return s.error(IpcDecodeErrorKind::kInvalidValue, "integer `" + std::to_string(at.index) +
                                                            "`, expected variant index 0 <= i < " + std::to_string(n));
    } else {
      idx = static_cast<size_t>(at.index);
    }
    IPC_TRY_ASSIGN(bool has_content, s.next_element());
    if (!has_content) return invalid_length(s, 1, what);
    IPC_TRY(Table::kReaders[idx](s, out, enum_name));
    IPC_TRY_ASSIGN(bool extra, s.next_element());
    if (extra) return s.extra_element(2);
    return {};
  }
  return s.invalid_type(k, "enum " + std::string(enum_name));
}

template <class V>
void write_adjacent(JsonWriter& w, const V& v) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        w.raw("{\"t\":");
        w.string(Alt::kName);
        if constexpr (Alt::kShape != Shape::kUnit) {
          w.raw(",\"c\":");
          write_alternative(w, alt);
        }
        w.raw('}');
      },
      v);
}

// Externally tagged: "Name" for a unit, {"Name":payload} otherwise.
template <class V>
DecodeStatus read_external(ValueSource& s, V& out, std::string_view enum_name) {
  const auto& names = VariantNames<V>::kNames;
  IPC_TRY_ASSIGN(EnumHead head, s.begin_external_enum("enum " + std::string(enum_name)));
  auto idx = find_name(names, head.name);
  if (!idx) return unknown_variant(s, head.name, names);
  DecodeStatus st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (I != *idx) return;
          using Alt = std::variant_alternative_t<I, V>;
          [[maybe_unused]] auto& alt = out.template emplace<I>();
          if constexpr (Alt::kShape == Shape::kUnit) {
            if (head.has_value) st = s.read_unit_value(head.name);
          } else {
            if (!head.has_value) {
              st = s.error(IpcDecodeErrorKind::kInvalidType,
                           "unit variant, expected newtype variant " + std::string(Alt::kName));
            } else {
              st = read_alternative(s, alt, enum_name);
            }
          }
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
  IPC_TRY(std::move(st));
  if (head.has_value) IPC_TRY(s.end_external_enum());
  return {};
}

template <class V>
void write_external(JsonWriter& w, const V& v) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (Alt::kShape == Shape::kUnit) {
          w.string(Alt::kName);
        } else {
          w.raw('{');
          w.key(Alt::kName);
          write_alternative(w, alt);
          w.raw('}');
        }
      },
      v);
}

// A plain enum of unit variants: "Name" or {"Name":null}.
template <class E, size_t N>
DecodeStatus read_plain_enum(ValueSource& s, E& out, std::string_view enum_name,
                             const std::array<std::string_view, N>& names) {
  IPC_TRY_ASSIGN(EnumHead head, s.begin_external_enum("enum " + std::string(enum_name)));
  auto idx = find_name(names, head.name);
  if (!idx) return unknown_variant(s, head.name, names);
  if (head.has_value) {
    IPC_TRY(s.read_unit_value(head.name));
    IPC_TRY(s.end_external_enum());
  }
  out = static_cast<E>(*idx);
  return {};
}

}  // namespace marivolte::ipc

// Boilerplate of a struct alternative: its name, shape and equality. The struct
// then lists its members in `static constexpr auto fields()`.
#define IPC_STRUCT_ALTERNATIVE(Type, Name, ShapeKind)                                 \
  static constexpr std::string_view kName = Name;                                    \
  static constexpr ::marivolte::ipc::Shape kShape = ::marivolte::ipc::Shape::ShapeKind; \
  friend bool operator==(const Type&, const Type&) = default
