#include "ipc/json_source.hpp"
#include "kmr_common/base/utf8.hpp"

#include <charconv>
#include <limits>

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

bool operator==(const BufferedContent& a, const BufferedContent& b) {
  return a.v == b.v;
}

IpcDecodeError ValueSource::invalid_type(JsonKind found, std::string_view expected) const {
  return error(K::kInvalidType, std::string(json_kind_name(found)) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------- TextSource

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a real literal that std::from_chars called out of range: true when its
// magnitude is too large (as opposed to too small, which reads as zero).
bool literal_overflows(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (seen_nonzero) continue;
      if (lit[i] != '0') seen_nonzero = true;
      else --magnitude;
    }
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (exp < 100000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp > 0;
}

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

DecodeStatus TextSource::expect_literal(std::string_view word) {
  std::string_view rest = text_.substr(pos_);
  if (rest.substr(0, word.size()) == word) {
    pos_ += word.size();
    return {};
  }
  if (rest.size() < word.size() && word.substr(0, rest.size()) == rest) {
    pos_ = text_.size();
    return error(K::kEndOfInput, "inside a literal");
  }
  return error(K::kSyntax, "expected " + std::string(word));
}

DecodeStatus TextSource::read_null() {
  skip_ws();
  return expect_literal("null");
}

Decoded<bool> TextSource::read_bool() {
  skip_ws();
  if (!at_end() && text_[pos_] == 't') {
    IPC_TRY(expect_literal("true"));
    return true;
  }
  IPC_TRY(expect_literal("false"));
  return false;
}

Decoded<JsonNumber> TextSource::read_number() {
  skip_ws();
  const size_t start = pos_;
  bool neg = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (at_end()) return error(K::kEndOfInput, "inside a number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error(K::kSyntax, "leading zero in a number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return error(K::kSyntax, "invalid number");
  }
  const size_t int_end = pos_;
  bool real = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (at_end()) return error(K::kEndOfInput, "inside a number");
    if (!is_digit(text_[pos_])) return error(K::kSyntax, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    real = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return error(K::kEndOfInput, "inside a number");
    if (!is_digit(text_[pos_])) return error(K::kSyntax, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    real = true;
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  JsonNumber n;
  if (!real) {
    uint64_t mag = 0;
    bool fits = true;
    for (size_t i = neg ? start + 1 : start; i < int_end; ++i) {
      uint64_t d = static_cast<uint64_t>(text_[i] - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        fits = false;
        break;
      }
      mag = mag * 10 + d;
    }
    if (fits && !neg) {
      n.kind = JsonNumber::Kind::kUnsigned;
      n.u = mag;
      return n;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (fits && neg && mag != 0 && mag <= kMinMagnitude) {
      n.kind = JsonNumber::Kind::kSigned;
      n.i = mag == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      return n;
    }
    n.from_integer = true;  // -0, or beyond the 64-bit ranges
  }
  n.kind = JsonNumber::Kind::kReal;
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) return error(K::kSyntax, "number out of range");
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != lit.data() + lit.size()) {
    return error(K::kSyntax, "invalid number");
  }
  n.f = d;
  return n;
}

DecodeStatus TextSource::scan_string(std::string* out) {
  ++pos_;  // opening quote
  while (true) {
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return error(K::kEndOfInput, "inside a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return error(K::kSyntax, "control character in a string");
    ++pos_;
    if (at_end()) return error(K::kEndOfInput, "inside a string");
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return error(K::kSyntax, "invalid escape");
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    auto read_hex4 = [&](uint32_t& v) -> DecodeStatus {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (at_end()) return error(K::kEndOfInput, "inside a string");
        int h = hex_value(text_[pos_]);
        if (h < 0) return error(K::kSyntax, "invalid \\u escape");
        v = v * 16 + static_cast<uint32_t>(h);
        ++pos_;
      }
      return {};
    };
    uint32_t cp = 0;
    IPC_TRY(read_hex4(cp));
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error(K::kSyntax, "lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (at_end()) return error(K::kEndOfInput, "inside a string");
        if (text_[pos_] != want) return error(K::kSyntax, "lone high surrogate");
        ++pos_;
      }
      uint32_t low = 0;
      IPC_TRY(read_hex4(low));
      if (low < 0xDC00 || low > 0xDFFF) return error(K::kSyntax, "lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) kmr_common::append_utf8(*out, cp);
  }
}

Decoded<std::string> TextSource::read_string() {
  skip_ws();
  if (at_end()) return error(K::kEndOfInput, "a string was expected");
  if (text_[pos_] != '"') return error(K::kSyntax, "expected a string");
  std::string s;
  IPC_TRY(scan_string(&s));
  return s;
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
  if (keep) {
    key.emplace();
    IPC_TRY(scan_string(&*key));
  } else {
    key.emplace();
    IPC_TRY(scan_string(nullptr));
  }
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
      case JsonKind::kString: IPC_TRY(scan_string(nullptr)); break;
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

Decoded<BufferedContent> TextSource::buffer_value() {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  BufferedContent out;
  switch (k) {
    case JsonKind::kNull: IPC_TRY(read_null()); break;
    case JsonKind::kBool: {
      IPC_TRY_ASSIGN(bool b, read_bool());
      out.v = b;
      break;
    }
    case JsonKind::kNumber: {
      IPC_TRY_ASSIGN(JsonNumber n, read_number());
      out.v = n;
      break;
    }
    case JsonKind::kString: {
      IPC_TRY_ASSIGN(std::string s, read_string());
      out.v = std::move(s);
      break;
    }
    case JsonKind::kArray: {
      IPC_TRY(begin_array());
      BufferedContent::Array a;
      while (true) {
        IPC_TRY_ASSIGN(bool more, next_element());
        if (!more) break;
        IPC_TRY_ASSIGN(BufferedContent e, buffer_value());
        a.push_back(std::move(e));
      }
      out.v = std::move(a);
      break;
    }
    case JsonKind::kObject: {
      IPC_TRY(begin_object());
      BufferedContent::Object o;
      while (true) {
        IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
        if (!key) break;
        IPC_TRY_ASSIGN(BufferedContent e, buffer_value());
        o.push_back({std::move(*key), std::move(e)});
      }
      out.v = std::move(o);
      break;
    }
  }
  return out;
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
