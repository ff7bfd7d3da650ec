// Tolerant member readers for settings records read from TOML.
//
// Each takes the member's node (nullptr when the key is missing) and gives the
// member's value, or its default when the value is of another kind or out of
// range. Pure functions; any thread.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kmr_common::config::toml_read {

std::string text(const toml::node* n);
// A TOML integer within the signed 32-bit range, else 0.
int32_t i32(const toml::node* n);
bool boolean(const toml::node* n);
// A table whose values are all booleans; any other value empties the whole map.
std::map<std::string, bool> bool_map(const toml::node* n);
// A table whose values are all strings; any other value empties the whole map.
std::map<std::string, std::string> string_map(const toml::node* n);
// An array of strings; any other element empties the whole list.
std::vector<std::string> text_list(const toml::node* n);
// An array of exactly two arrays of integers 0..255; anything else gives two
// empty sequences.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> byte_pair(const toml::node* n);

}  // namespace kmr_common::config::toml_read
