// JsonTree: one JSON value read through nlohmann's SAX interface.
//
// The DOM parser keeps only the last of two equal member names and has no
// depth limit; the records read from the configuration sync and the account
// caches must see both. Objects therefore keep every member in text order,
// duplicates included, and reading stops past a fixed nesting depth. Numbers
// keep their kind: a number written without fraction or exponent stays an
// integer, also when it is too large for 64 bits. Plain values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/strict_sax.hpp"

namespace kmr_common::config::json {

struct Node;
struct Member;
using Array = std::vector<Node>;

// Members in text order, repeated names included.
struct Object {
  std::vector<Member> members;

  // Defined below, once Member is complete.
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  size_t size() const;
  bool empty() const;
  const Member& front() const;
  friend bool operator==(const Object& a, const Object& b);
};

struct Null {
  friend bool operator==(Null, Null) = default;
};
// An integer written without fraction or exponent that fits no 64-bit type.
struct BigInteger {
  std::string text;
  friend bool operator==(const BigInteger&, const BigInteger&) = default;
};

struct Node {
  std::variant<Null, bool, int64_t, uint64_t, BigInteger, double, std::string, Array, Object> v;

  bool is_null() const { return std::holds_alternative<Null>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  // Written without fraction or exponent (any size).
  bool is_integer() const {
    return std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
           std::holds_alternative<BigInteger>(v);
  }
  bool is_number() const { return is_integer() || std::holds_alternative<double>(v); }
  // Plain value: null, a truth value, a number or a text.
  bool is_plain() const { return !is_array() && !is_object(); }
  // The integer when it lies in [lo, hi].
  bool integer_in(int64_t lo, int64_t hi, int64_t& out) const;

  const std::string& str() const { return std::get<std::string>(v); }
  const Array& arr() const { return std::get<Array>(v); }
  const Object& obj() const { return std::get<Object>(v); }

  friend bool operator==(const Node&, const Node&) = default;
};

struct Member {
  std::string first;  // the name
  Node second;        // the value
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::vector<Member>::const_iterator Object::begin() const { return members.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members.end(); }
inline size_t Object::size() const { return members.size(); }
inline bool Object::empty() const { return members.empty(); }
inline const Member& Object::front() const { return members.front(); }
inline bool operator==(const Object& a, const Object& b) { return a.members == b.members; }

// Exactly one JSON value, with nothing but white space after it.
Result<Node> parse(std::string_view text);

// A JSON string literal: standard escapes, invalid UTF-8 replaced by U+FFFD
// (as utf8_lossy does).
std::string quote(std::string_view s);

// The tokens of one JSON text in order, for a reader that decodes while it
// reads (its errors come in text order, and no tree is built). White space
// between tokens is passed over; a byte order mark is an error. Not
// thread-safe; the text must outlive the reader.
class TokenReader {
 public:
  enum class Token : uint8_t {
    kBeginArray, kEndArray, kBeginObject, kEndObject, kColon, kComma,
    kNull, kTrue, kFalse, kString, kNumber,
    kEnd,    // nothing but white space is left
    kError,  // no token can start here: see error()
  };

  explicit TokenReader(std::string_view text);
  ~TokenReader();
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;

  // The next token, which stays next until take().
  Token peek();
  void take();

  // Where errors point: the start of the token peek() gave, or else the end
  // of the last one taken.
  size_t position() const { return next_ ? start_ : taken_; }
  // Of the token peek() gave: where it starts and its bytes.
  size_t start() const { return start_; }
  std::string_view raw() const { return text_.substr(start_, end_ - start_); }
  // A kString's text, moved out.
  std::string take_string();
  // A kNumber as parse reads it: uint64, int64, BigInteger or a finite double.
  Node number() const;
  // A kNumber that the lexer read as a 64-bit integer (no tree node: byte
  // arrays are long lists of them); none for any other number.
  std::optional<uint64_t> unsigned_number() const;
  std::optional<int64_t> signed_number() const;
  // A kError's reason, and whether the text ended inside the token.
  const std::string& error() const { return error_; }
  bool error_at_end() const { return error_at_end_; }

 private:
  struct Lexer;
  std::unique_ptr<Lexer> lexer_;
  std::string_view text_;
  std::optional<Token> next_;
  size_t start_ = 0, end_ = 0;  // of the next token
  size_t taken_ = 0;            // where the last taken token ended
  std::string error_;
  bool error_at_end_ = false;
};

}  // namespace kmr_common::config::json
