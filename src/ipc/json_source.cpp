#include "ipc/json_source.hpp"
#include "kmr_common/base/utf8.hpp"

#include <charconv>

namespace marivolte::ipc {

using K = IpcDecodeErrorKind;

std::string_view decode_error_kind_name(IpcDecodeErrorKind kind) {
  switch (kind) {
    case K::kEndOfInput: return "end of input";
    case K::kSyntax: return "syntax error";
    case K::kTrailingCharacters: return "trailing characters";
    case K::kRecursionLimit: return "recursion limit exceeded";
    case K::kInvalidType: return "invalid type";
    case K::kInvalidValue: return "invalid value";
    case K::kInvalidLength: return "invalid length";
    case K::kUnknownVariant: return "unknown variant";
    case K::kMissingField: return "missing field";
    case K::kDuplicateField: return "duplicate field";
  }
  return "decode error";
}

std::string IpcDecodeError::message() const {
  std::string s(decode_error_kind_name(kind));
  if (!detail.empty()) s += ": " + detail;
  if (line != 0) s += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return s;
}

std::string_view json_kind_name(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "a boolean";
    case JsonKind::kNumber: return "a number";
    case JsonKind::kString: return "a string";
    case JsonKind::kArray: return "an array";
    case JsonKind::kObject: return "an object";
  }
  return "a value";
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNumber::Kind::kUnsigned: return a.u == b.u;
    case JsonNumber::Kind::kSigned: return a.i == b.i;
    case JsonNumber::Kind::kReal: return a.f == b.f && a.from_integer == b.from_integer;
  }
  return false;
}

JsonKind json_kind(const JsonValue& v) {
  if (v.is_null()) return JsonKind::kNull;
  if (v.is_bool()) return JsonKind::kBool;
  if (v.is_number()) return JsonKind::kNumber;
  if (v.is_string()) return JsonKind::kString;
  if (v.is_array()) return JsonKind::kArray;
  return JsonKind::kObject;
}

IpcDecodeError ValueSource::invalid_type(JsonKind found, std::string_view expected) const {
  return error(K::kInvalidType, std::string(json_kind_name(found)) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------- TextSource

namespace {

using T = kmr_common::config::json::TokenReader::Token;

}  // namespace

std::pair<size_t, size_t> TextSource::line_column() const {
  const size_t pos = tokens_.position();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

IpcDecodeError TextSource::error(IpcDecodeErrorKind kind, std::string detail) const {
  auto [line, col] = line_column();
  return IpcDecodeError{kind, std::move(detail), line, col};
}

IpcDecodeError TextSource::token_error() const {
  return error(tokens_.error_at_end() ? K::kEndOfInput : K::kSyntax, tokens_.error());
}

IpcDecodeError TextSource::unexpected(std::string_view what, std::string_view where) {
  if (tokens_.peek() == T::kEnd) return error(K::kEndOfInput, std::string(where));
  return error(K::kSyntax, std::string(what));
}

DecodeStatus TextSource::finish() {
  if (tokens_.peek() != T::kEnd) return error(K::kTrailingCharacters, "text after the value");
  return {};
}

Decoded<JsonKind> TextSource::peek() {
  switch (tokens_.peek()) {
    case T::kBeginObject: return JsonKind::kObject;
    case T::kBeginArray: return JsonKind::kArray;
    case T::kString: return JsonKind::kString;
    case T::kTrue:
    case T::kFalse: return JsonKind::kBool;
    case T::kNull: return JsonKind::kNull;
    case T::kNumber: return JsonKind::kNumber;
    case T::kEnd: return error(K::kEndOfInput, "a value was expected");
    case T::kError: {
      // A broken value has the kind its first byte names; reading it fails.
      const char c = text_[tokens_.start()];
      if (c == '"') return JsonKind::kString;
      if (c == 't' || c == 'f') return JsonKind::kBool;
      if (c == 'n') return JsonKind::kNull;
      if (c == '-' || (c >= '0' && c <= '9')) return JsonKind::kNumber;
      return token_error();
    }
    default: return error(K::kSyntax, "expected a value");
  }
}

DecodeStatus TextSource::expect(T token, std::string_view what, std::string_view where) {
  const T t = tokens_.peek();
  if (t == token) {
    tokens_.take();
    return {};
  }
  if (t == T::kError && tokens_.error_at_end()) return token_error();
  return unexpected(what, where);
}

DecodeStatus TextSource::read_null() { return expect(T::kNull, "expected null", "null was expected"); }

Decoded<bool> TextSource::read_bool() {
  const T t = tokens_.peek();
  if (t == T::kTrue || t == T::kFalse) {
    tokens_.take();
    return t == T::kTrue;
  }
  if (t == T::kError && tokens_.error_at_end()) return token_error();
  return unexpected("expected a boolean", "a boolean was expected");
}

JsonNumber json_number(const JsonValue& v) {
  JsonNumber n;
  if (const auto* u = std::get_if<uint64_t>(&v.v)) {
    n.u = *u;
    return n;
  }
  if (const auto* i = std::get_if<int64_t>(&v.v)) {
    if (*i >= 0) {
      n.u = static_cast<uint64_t>(*i);
      return n;
    }
    n.kind = JsonNumber::Kind::kSigned;
    n.i = *i;
    return n;
  }
  n.kind = JsonNumber::Kind::kReal;
  if (const auto* d = std::get_if<double>(&v.v)) {
    n.f = *d;
    return n;
  }
  // Beyond the 64-bit ranges, or -0: a real number that was written as an integer.
  n.from_integer = true;
  const std::string& t = std::get<kmr_common::config::json::BigInteger>(v.v).text;
  std::from_chars(t.data(), t.data() + t.size(), n.f);
  return n;
}

Decoded<JsonValue> TextSource::number_value() {
  const T t = tokens_.peek();
  if (t != T::kNumber) {
    const char c = t == T::kError ? text_[tokens_.start()] : 'x';
    if (c == '-' || (c >= '0' && c <= '9')) return token_error();
    return unexpected("expected a number", "a number was expected");
  }
  JsonValue v = tokens_.number();
  // The JSON layer reads -0 as the integer 0; the format keeps it a real number.
  if (tokens_.raw() == "-0") v.v = kmr_common::config::json::BigInteger{"-0"};
  tokens_.take();
  return v;
}

Decoded<JsonNumber> TextSource::read_number() {
  if (tokens_.peek() == T::kNumber) {
    JsonNumber n;
    if (auto u = tokens_.unsigned_number()) {
      n.u = *u;
      tokens_.take();
      return n;
    }
    if (auto i = tokens_.signed_number(); i && *i < 0) {
      n.kind = JsonNumber::Kind::kSigned;
      n.i = *i;
      tokens_.take();
      return n;
    }
  }
  IPC_TRY_ASSIGN(JsonValue v, number_value());
  return json_number(v);
}

Decoded<std::string> TextSource::read_string() {
  const T t = tokens_.peek();
  if (t != T::kString) {
    if (t == T::kError && text_[tokens_.start()] == '"') return token_error();
    return unexpected("expected a string", "a string was expected");
  }
  std::string s = tokens_.take_string();
  tokens_.take();
  return s;
}

DecodeStatus TextSource::open(Frame f) {
  if (frames_.size() >= static_cast<size_t>(kMaxNesting - 1)) {
    return error(K::kRecursionLimit, "more than 127 nested arrays and objects");
  }
  tokens_.take();
  frames_.push_back(f);
  return {};
}

DecodeStatus TextSource::begin_array() {
  if (tokens_.peek() != T::kBeginArray) return unexpected("expected an array", "an array was expected");
  return open(Frame::kArrayFirst);
}

Decoded<bool> TextSource::next_element() {
  Frame& top = frames_.back();
  const T t = tokens_.peek();
  if (t == T::kEndArray) {
    tokens_.take();
    frames_.pop_back();
    return false;
  }
  if (top == Frame::kArrayFirst) {
    if (t == T::kEnd) return error(K::kEndOfInput, "inside an array");
    top = Frame::kArray;
    return true;
  }
  if (t != T::kComma) return unexpected("expected , or ] after an array element", "inside an array");
  tokens_.take();
  const T after = tokens_.peek();
  if (after == T::kEnd) return error(K::kEndOfInput, "inside an array");
  if (after == T::kEndArray) return error(K::kSyntax, "comma before ]");
  return true;
}

DecodeStatus TextSource::begin_object() {
  if (tokens_.peek() != T::kBeginObject) return unexpected("expected an object", "an object was expected");
  return open(Frame::kObjectFirst);
}

Decoded<std::optional<std::string>> TextSource::next_key() {
  Frame& top = frames_.back();
  std::optional<std::string> key;
  const T t = tokens_.peek();
  if (t == T::kEndObject) {
    tokens_.take();
    frames_.pop_back();
    return key;
  }
  if (top == Frame::kObjectFirst) {
    if (t == T::kEnd) return error(K::kEndOfInput, "inside an object");
    top = Frame::kObject;
  } else {
    if (t != T::kComma) return unexpected("expected , or } after an object member", "inside an object");
    tokens_.take();
    const T after = tokens_.peek();
    if (after == T::kEnd) return error(K::kEndOfInput, "inside an object");
    if (after == T::kEndObject) return error(K::kSyntax, "comma before }");
  }
  const T k = tokens_.peek();
  if (k != T::kString && !(k == T::kError && text_[tokens_.start()] == '"')) {
    return error(K::kSyntax, "object key must be a string");
  }
  IPC_TRY_ASSIGN(std::string name, read_string());
  IPC_TRY(expect(T::kColon, "expected : after an object key", "inside an object"));
  key = std::move(name);
  return key;
}

DecodeStatus TextSource::skip_value() {
  const size_t base = frames_.size();
  while (true) {
    IPC_TRY_ASSIGN(JsonKind k, peek());
    switch (k) {
      case JsonKind::kArray: IPC_TRY(open(Frame::kArrayFirst)); break;
      case JsonKind::kObject: IPC_TRY(open(Frame::kObjectFirst)); break;
      case JsonKind::kString: IPC_TRY(read_string()); break;
      case JsonKind::kNumber: IPC_TRY(read_number()); break;
      case JsonKind::kBool: IPC_TRY(read_bool()); break;
      case JsonKind::kNull: IPC_TRY(read_null()); break;
    }
    // Move on to the next value to check, or finish once the skipped one closes.
    bool more = false;
    while (!more && frames_.size() > base) {
      const Frame f = frames_.back();
      if (f == Frame::kArrayFirst || f == Frame::kArray) {
        IPC_TRY_ASSIGN(more, next_element());
      } else {
        IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
        more = key.has_value();
      }
    }
    if (!more) return {};
  }
}

Decoded<JsonValue> TextSource::buffer_value() {
  namespace json = kmr_common::config::json;
  IPC_TRY_ASSIGN(JsonKind k, peek());
  switch (k) {
    case JsonKind::kArray: {
      IPC_TRY(begin_array());
      json::Array a;
      while (true) {
        IPC_TRY_ASSIGN(bool more, next_element());
        if (!more) break;
        IPC_TRY_ASSIGN(JsonValue e, buffer_value());
        a.push_back(std::move(e));
      }
      return JsonValue{std::move(a)};
    }
    case JsonKind::kObject: {
      IPC_TRY(begin_object());
      json::Object o;
      while (true) {
        IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
        if (!key) break;
        IPC_TRY_ASSIGN(JsonValue e, buffer_value());
        o.members.push_back({std::move(*key), std::move(e)});
      }
      return JsonValue{std::move(o)};
    }
    case JsonKind::kNumber: return number_value();
    case JsonKind::kString: {
      IPC_TRY_ASSIGN(std::string str, read_string());
      return JsonValue{std::move(str)};
    }
    case JsonKind::kBool: {
      IPC_TRY_ASSIGN(bool b, read_bool());
      return JsonValue{b};
    }
    case JsonKind::kNull: IPC_TRY(read_null()); return JsonValue{kmr_common::config::json::Null{}};
  }
  return error(K::kSyntax, "expected a value");
}

IpcDecodeError TextSource::extra_element(size_t expected) {
  return error(K::kTrailingCharacters, "more than " + std::to_string(expected) + " elements");
}

Decoded<EnumHead> TextSource::begin_external_enum(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k == JsonKind::kString) {
    IPC_TRY_ASSIGN(std::string name, read_string());
    return EnumHead{std::move(name), false};
  }
  if (k == JsonKind::kObject) {
    IPC_TRY(begin_object());
    IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
    if (!key) return error(K::kSyntax, "expected a variant name of " + std::string(what));
    return EnumHead{std::move(*key), true};
  }
  return error(K::kSyntax, "expected a string or an object for " + std::string(what));
}

DecodeStatus TextSource::end_external_enum() {
  IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
  if (key) return error(K::kSyntax, "expected } after the single variant member");
  return {};
}

DecodeStatus TextSource::read_unit_value(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k != JsonKind::kNull) return invalid_type(k, "null for the unit variant " + std::string(what));
  return read_null();
}

Decoded<ArrayTag> TextSource::read_array_tag(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k != JsonKind::kString) return invalid_type(k, "a variant name of " + std::string(what));
  IPC_TRY_ASSIGN(std::string name, read_string());
  return ArrayTag{std::move(name), 0};
}

}  // namespace marivolte::ipc
