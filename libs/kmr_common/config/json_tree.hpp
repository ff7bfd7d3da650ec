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
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config::json {

// Deeper values are refused: a peer or a file could otherwise nest without end.
inline constexpr int kMaxDepth = 64;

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

// One string, number or literal at the very start of `text` (no white space
// before it), for readers that pull a text token by token. Numbers come as
// parse gives them; one that is not finite is an error.
struct Scalar {
  Node value;
  size_t length = 0;  // bytes of the token
};
struct ScalarError {
  std::string message;
  bool at_end = false;  // the text ended inside the token
};
std::variant<Scalar, ScalarError> read_scalar(std::string_view text);

}  // namespace kmr_common::config::json
