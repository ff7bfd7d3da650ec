// The JSON reading layer of the IPC format: one pull interface, two sources.
//
// Every payload reader is written once against ValueSource. TextSource pulls
// tokens straight from the frame text (the normal path: "t" before "c"), its
// strings, numbers and literals read by the JSON layer (json_tree);
// BufferedSource walks a JsonValue, the tree a content read before its tag was
// kept in. The few places where the two legitimately differ (extra
// tuple elements, the one-key enum object, an index as an array-form tag) are
// methods of the source, so both orders give the same values otherwise.
//
// Nesting: each source gives out at most kMaxNesting - 1 open arrays/objects at
// once, skipped values included. Skipping is iterative, so no input can exhaust
// the stack. Not thread-safe; a source lives for one decoding call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/json_tree.hpp"
#include "ipc/decode_error.hpp"

namespace marivolte::ipc {

// The nesting budget: opening a container while one unit is left fails, so 127
// levels may be open at once, the top-level value included.
inline constexpr int kMaxNesting = 128;

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
std::string_view json_kind_name(JsonKind k);

struct JsonNumber {
  // Integers that fit neither 64-bit range, and -0, are real numbers; from_integer
  // remembers that their literal had no fraction or exponent.
  enum class Kind : uint8_t { kUnsigned, kSigned, kReal };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  bool from_integer = false;
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);
};

// Values read ahead (a content before its tag) are kept in the JSON layer's
// tree, members in text order with repeated keys. Numbers stay as the text
// had them: -0 and integers past 64 bits as BigInteger, so that they still
// read as real numbers that came from an integer.
using JsonValue = kmr_common::config::json::Node;
JsonKind json_kind(const JsonValue& v);
// The number a number value holds, in the kinds the format tells apart.
JsonNumber json_number(const JsonValue& v);

// The head of an externally tagged value: "Name", or {"Name": value}.
struct EnumHead {
  std::string name;
  bool has_value = false;  // an object: the member's value comes next, then end_external_enum
};

// The tag of an array-form pair: a name, or (buffered content only) an index.
struct ArrayTag {
  std::optional<std::string> name;
  uint64_t index = 0;
};

class ValueSource {
 public:
  virtual ~ValueSource() = default;

  virtual bool buffered() const = 0;
  // The kind of the next value, without consuming it.
  virtual Decoded<JsonKind> peek() = 0;
  virtual DecodeStatus read_null() = 0;
  virtual Decoded<bool> read_bool() = 0;
  virtual Decoded<JsonNumber> read_number() = 0;
  virtual Decoded<std::string> read_string() = 0;

  // Containers. After begin_array, each next_element() says whether another
  // element follows (and positions at it) or consumes the closing bracket.
  virtual DecodeStatus begin_array() = 0;
  virtual Decoded<bool> next_element() = 0;
  virtual DecodeStatus begin_object() = 0;
  // The next member's key (then its value is next), or nothing at the closing brace.
  virtual Decoded<std::optional<std::string>> next_key() = 0;

  // Passes over the next value, checking it is well-formed.
  virtual DecodeStatus skip_value() = 0;
  // Reads the next value whole into a tree.
  virtual Decoded<JsonValue> buffer_value() = 0;

  // The error for an element found past the `expected` ones of a fixed-size array.
  virtual IpcDecodeError extra_element(size_t expected) = 0;

  // Externally tagged values (plain enums, keys, results, the tag of a pair).
  virtual Decoded<EnumHead> begin_external_enum(std::string_view what) = 0;
  virtual DecodeStatus end_external_enum() = 0;
  // The value of a variant without payload inside {"Name": value}.
  virtual DecodeStatus read_unit_value(std::string_view what) = 0;
  // The first element of an array-form pair.
  virtual Decoded<ArrayTag> read_array_tag(std::string_view what) = 0;

  // An error stamped with the current position.
  virtual IpcDecodeError error(IpcDecodeErrorKind kind, std::string detail) const = 0;
  // Line and column for errors (a buffered source reports where it was taken up).
  virtual std::pair<size_t, size_t> where() const = 0;

  // Helpers over the primitives above.
  IpcDecodeError invalid_type(JsonKind found, std::string_view expected) const;
};

// Pulls tokens from a JSON text. The text must outlive the source.
class TextSource final : public ValueSource {
 public:
  explicit TextSource(std::string_view text) : text_(text), tokens_(text) {}

  // After the top-level value: only whitespace may follow.
  DecodeStatus finish();

  bool buffered() const override { return false; }
  Decoded<JsonKind> peek() override;
  DecodeStatus read_null() override;
  Decoded<bool> read_bool() override;
  Decoded<JsonNumber> read_number() override;
  Decoded<std::string> read_string() override;
  DecodeStatus begin_array() override;
  Decoded<bool> next_element() override;
  DecodeStatus begin_object() override;
  Decoded<std::optional<std::string>> next_key() override;
  DecodeStatus skip_value() override;
  Decoded<JsonValue> buffer_value() override;
  IpcDecodeError extra_element(size_t expected) override;
  Decoded<EnumHead> begin_external_enum(std::string_view what) override;
  DecodeStatus end_external_enum() override;
  DecodeStatus read_unit_value(std::string_view what) override;
  Decoded<ArrayTag> read_array_tag(std::string_view what) override;
  IpcDecodeError error(IpcDecodeErrorKind kind, std::string detail) const override;
  std::pair<size_t, size_t> where() const override { return line_column(); }

  std::pair<size_t, size_t> line_column() const;

 private:
  enum class Frame : uint8_t { kArrayFirst, kArray, kObjectFirst, kObject };
  using Token = kmr_common::config::json::TokenReader::Token;

  DecodeStatus open(Frame f);
  IpcDecodeError token_error() const;
  // A syntax error `what`, or the end of input `where` when the text has ended.
  IpcDecodeError unexpected(std::string_view what, std::string_view where);
  // Takes the next token, which must be `token`.
  DecodeStatus expect(Token token, std::string_view what, std::string_view where);
  Decoded<JsonValue> number_value();

  std::string_view text_;
  kmr_common::config::json::TokenReader tokens_;
  std::vector<Frame> frames_;  // open containers, innermost last
};

// Walks a JsonValue. `where` stamps its errors (the text position at
// which the buffered content was taken up).
class BufferedSource final : public ValueSource {
 public:
  BufferedSource(const JsonValue& root, std::pair<size_t, size_t> where)
      : cur_(&root), where_(where) {}

  bool buffered() const override { return true; }
  Decoded<JsonKind> peek() override;
  DecodeStatus read_null() override;
  Decoded<bool> read_bool() override;
  Decoded<JsonNumber> read_number() override;
  Decoded<std::string> read_string() override;
  DecodeStatus begin_array() override;
  Decoded<bool> next_element() override;
  DecodeStatus begin_object() override;
  Decoded<std::optional<std::string>> next_key() override;
  DecodeStatus skip_value() override;
  Decoded<JsonValue> buffer_value() override;
  IpcDecodeError extra_element(size_t expected) override;
  Decoded<EnumHead> begin_external_enum(std::string_view what) override;
  DecodeStatus end_external_enum() override;
  DecodeStatus read_unit_value(std::string_view what) override;
  Decoded<ArrayTag> read_array_tag(std::string_view what) override;
  IpcDecodeError error(IpcDecodeErrorKind kind, std::string detail) const override;
  std::pair<size_t, size_t> where() const override { return where_; }

 private:
  struct Frame {
    const JsonValue* node;
    size_t next;
  };
  Decoded<const JsonValue*> take(JsonKind expected);

  const JsonValue* cur_;  // the value to be read next; null once consumed
  std::vector<Frame> frames_;
  std::pair<size_t, size_t> where_;
};

using kmr_common::is_valid_utf8;
using kmr_common::utf8_length;

}  // namespace marivolte::ipc
