// Open enumerations of the generated records.
//
// A generated enumeration is `enum class E : int32_t`, which holds any 32-bit
// number, so a number the schema doesn't name survives read, copy, compare and
// write. Code that acts on a value converts it first with from_i32 and decides
// what an unnamed number means. The generator specialises from_i32 and
// enum_name for every enumeration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kmr_proto {

// The named value with number n, or none.
template <class E>
std::optional<E> from_i32(int32_t n);

// The schema's name of the value; empty for an unnamed number.
template <class E>
std::string_view enum_name(E e);

template <class E>
  requires std::is_enum_v<E>
constexpr int32_t to_i32(E e) {
  return static_cast<int32_t>(e);
}

}  // namespace kmr_proto
