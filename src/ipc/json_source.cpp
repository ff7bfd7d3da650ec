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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::pair<size_t, size_t> TextSource::line_column() const {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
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

void TextSource::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

DecodeStatus TextSource::finish() {
  skip_ws();
  if (!at_end()) return error(K::kTrailingCharacters, "text after the value");
  return {};
}

Decoded<JsonKind> TextSource::peek() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "a value was expected");
  char c = text_[pos_];
  switch (c) {
    case '{': return JsonKind::kObject;
    case '[': return JsonKind::kArray;
    case '"': return JsonKind::kString;
    case 't':
    case 'f': return JsonKind::kBool;
    case 'n': return JsonKind::kNull;
    default:
      if (c == '-' || is_digit(c)) return JsonKind::kNumber;
      return error(K::kSyntax, "expected a value");
  }
}

Decoded<JsonValue> TextSource::scalar(JsonKind expected) {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, std::string(json_kind_name(expected)) + " was expected");
  const char c = text_[pos_];
  const bool fits = expected == JsonKind::kNumber ? (c == '-' || is_digit(c))
                    : expected == JsonKind::kString ? c == '"'
                    : expected == JsonKind::kBool   ? (c == 't' || c == 'f')
                                                    : c == 'n';
  if (!fits) return error(K::kSyntax, "expected " + std::string(json_kind_name(expected)));
  auto read = kmr_common::config::json::read_scalar(text_.substr(pos_));
  if (auto* e = std::get_if<kmr_common::config::json::ScalarError>(&read)) {
    return error(e->at_end ? K::kEndOfInput : K::kSyntax, e->message);
  }
  auto& token = std::get<kmr_common::config::json::Scalar>(read);
  if (json_kind(token.value) != expected) return error(K::kSyntax, "expected " + std::string(json_kind_name(expected)));
  pos_ += token.length;
  return std::move(token.value);
}

Decoded<std::string> TextSource::read_string() {
  IPC_TRY_ASSIGN(JsonValue v, scalar(JsonKind::kString));
  return std::move(std::get<std::string>(v.v));
}

DecodeStatus TextSource::read_null() {
  IPC_TRY(scalar(JsonKind::kNull));
  return {};
}

Decoded<bool> TextSource::read_bool() {
  IPC_TRY_ASSIGN(JsonValue v, scalar(JsonKind::kBool));
  return std::get<bool>(v.v);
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

Decoded<JsonValue> TextSource::number_token() {
  const size_t start = (skip_ws(), pos_);
  IPC_TRY_ASSIGN(JsonValue v, scalar(JsonKind::kNumber));
  // The JSON layer reads -0 as the integer 0; the format keeps it a real number.
  if (const auto* i = std::get_if<int64_t>(&v.v); i && *i == 0 && text_[start] == '-') {
    v.v = kmr_common::config::json::BigInteger{"-0"};
  }
  return v;
}

Decoded<JsonNumber> TextSource::read_number() {
  IPC_TRY_ASSIGN(JsonValue v, number_token());
  return json_number(v);
}

DecodeStatus TextSource::open(Frame f) {
  if (frames_.size() >= static_cast<size_t>(kMaxNesting - 1)) {
    return error(K::kRecursionLimit, "more than 127 nested arrays and objects");
  }
  ++pos_;
  frames_.push_back(f);
  return {};
}

DecodeStatus TextSource::begin_array() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "an array was expected");
  if (text_[pos_] != '[') return error(K::kSyntax, "expected an array");
  return open(Frame::kArrayFirst);
}

Decoded<bool> TextSource::next_element() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "inside an array");
  Frame& top = frames_.back();
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  if (top == Frame::kArrayFirst) {
    top = Frame::kArray;
    return true;
  }
  if (c != ',') return error(K::kSyntax, "expected , or ] after an array element");
  ++pos_;
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "inside an array");
  if (text_[pos_] == ']') return error(K::kSyntax, "comma before ]");
  return true;
}

DecodeStatus TextSource::begin_object() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "an object was expected");
  if (text_[pos_] != '{') return error(K::kSyntax, "expected an object");
  return open(Frame::kObjectFirst);
}

DecodeStatus TextSource::read_key_after_comma_or_first(std::optional<std::string>& key, bool keep) {
  if (text_[pos_] != '"') return error(K::kSyntax, "object key must be a string");
  IPC_TRY_ASSIGN(std::string k, read_string());
  key = keep ? std::move(k) : std::string();
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "inside an object");
  if (text_[pos_] != ':') return error(K::kSyntax, "expected : after an object key");
  ++pos_;
  return {};
}

Decoded<std::optional<std::string>> TextSource::next_key() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "inside an object");
  Frame& top = frames_.back();
  char c = text_[pos_];
  std::optional<std::string> key;
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    return key;
  }
  if (top == Frame::kObjectFirst) {
    top = Frame::kObject;
  } else {
    if (c != ',') return error(K::kSyntax, "expected , or } after an object member");
    ++pos_;
    skip_ws();
    if (at_end()) return error(K::kEndOfInput, "inside an object");
    if (text_[pos_] == '}') return error(K::kSyntax, "comma before }");
  }
  IPC_TRY(read_key_after_comma_or_first(key, true));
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
      Frame f = frames_.back();
      if (f == Frame::kArrayFirst || f == Frame::kArray) {
        IPC_TRY_ASSIGN(more, next_element());
        continue;
      }
      skip_ws();
      if (at_end()) return error(K::kEndOfInput, "inside an object");
      char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        frames_.pop_back();
        continue;
      }
      if (f == Frame::kObjectFirst) {
        frames_.back() = Frame::kObject;
      } else {
        if (c != ',') return error(K::kSyntax, "expected , or } after an object member");
        ++pos_;
        skip_ws();
        if (at_end()) return error(K::kEndOfInput, "inside an object");
        if (text_[pos_] == '}') return error(K::kSyntax, "comma before }");
      }
      std::optional<std::string> ignored;
      IPC_TRY(read_key_after_comma_or_first(ignored, false));
      more = true;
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
    case JsonKind::kNumber: return number_token();
    default: return scalar(k);
  }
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
