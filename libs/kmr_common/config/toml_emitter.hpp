// TomlEmitter: writes settings records as TOML in member order.
//
// toml++ sorts keys when it writes, but the settings files keep the order and
// layout of their records: plain members first, one per line ("key = value"),
// then each table member under its own heading. Strings are literal ('...')
// wherever TOML allows, basic with escapes otherwise; a top-level array is
// written one element per line, indented by four spaces, each followed by a
// comma. One emitter per text; not shared between threads.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config {

class TomlEmitter {
 public:
  TomlEmitter& text(std::string_view key, std::string_view value);
  TomlEmitter& integer(std::string_view key, int64_t value);
  TomlEmitter& boolean(std::string_view key, bool value);
  // An array of byte arrays, each written as integers on one line.
  TomlEmitter& byte_arrays(std::string_view key, std::initializer_list<std::span<const uint8_t>> arrays);
  // Any TOML value: a table becomes a table under the heading `key`, any other
  // kind a plain line.
  TomlEmitter& value(std::string_view key, const toml::node& v);
  TomlEmitter& string_table(std::string_view key, const std::map<std::string, std::string>& m);
  TomlEmitter& bool_table(std::string_view key, const std::map<std::string, bool>& m);
  // A table of text members in the order given.
  TomlEmitter& text_table(std::string_view key,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> members);
  TomlEmitter& table(std::string_view key, const toml::table& t);
  // A table under the heading `path` (dotted) whose plain members keep the
  // order given; no members gives the heading alone.
  TomlEmitter& ordered_table(const std::vector<std::string>& path,
                             std::initializer_list<std::pair<std::string_view, const toml::node*>> members);

  // The text, or an error when a plain member followed a table or a string
  // was not valid UTF-8.
  Result<std::string> finish() const;

  // A TOML string: literal when allowed, basic otherwise.
  static std::string quote(std::string_view s);
  // A key: bare when it is [A-Za-z0-9_-]+, quoted otherwise.
  static std::string key(std::string_view k);

 private:
  void plain_line(std::string_view key, const std::string& rendered);
  void heading(const std::vector<std::string>& path);
  void write_table(std::vector<std::string>& path, const toml::table& t);
  std::string render(const toml::node& v, bool top_level);
  std::string checked_quote(std::string_view s);
  // The heading `path`, then one plain line per member, its value rendered by `render`.
  template <class Members, class Render>
  TomlEmitter& members_table(const std::vector<std::string>& path, const Members& members, Render render);

  std::string out_;
  bool in_table_ = false;
  std::string error_;
};

}  // namespace kmr_common::config
