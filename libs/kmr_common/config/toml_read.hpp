// Tolerant member readers for settings records read from TOML.
//
// Each takes the member's node (nullptr when the key is missing) and gives the
// member's value, or its default when the value is of another kind or out of
// range. Pure functions; any thread.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config::toml_read {

std::string text(const toml::node* n);
// A TOML integer within the signed 32-bit range, else nothing.
std::optional<int32_t> checked_i32(const toml::node* n);
// checked_i32, else 0.
int32_t i32(const toml::node* n);
bool boolean(const toml::node* n);
// A table whose values are all booleans; any other value empties the whole map.
std::map<std::string, bool> bool_map(const toml::node* n);
// A table whose values are all strings; any other value empties the whole map.
std::map<std::string, std::string> string_map(const toml::node* n);
// An array of strings; any other element empties the whole list.
std::vector<std::string> text_list(const toml::node* n);
// An array of integers 0..255; anything else gives the empty sequence.
std::vector<uint8_t> bytes(const toml::node* n);
// An array of exactly two arrays of integers 0..255; anything else gives two
// empty sequences.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> byte_pair(const toml::node* n);
// An array of exactly four 32-bit integers; anything else gives four zeros.
std::array<int32_t, 4> four_i32(const toml::node* n);

// The members of a nested record, one per name (nullptr when absent): by name
// from a table, by position from an array of at most that many values. A date
// or time reads as an empty table. Any other kind, or a longer array, fails the
// whole record with "invalid value for `key`: ...".
Result<std::vector<const toml::node*>> record_members(const toml::node& n, std::string_view key,
                                                      std::initializer_list<std::string_view> names);

}  // namespace kmr_common::config::toml_read
