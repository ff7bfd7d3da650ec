// TomlValue: one TOML value of any kind, deep-copied and comparable.
//
// Records keep a member whose kind is not fixed (a value read from a file and
// written back exactly as it was) in one of these. A moved-from value is the
// empty string, so a record that was moved from can still be copied and read.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <string>

namespace kmr_common::config {

class TomlValue {
 public:
  explicit TomlValue(const toml::node& n);
  static TomlValue string(std::string s);
  TomlValue(const TomlValue& o) : box_(o.box_) {}
  TomlValue& operator=(const TomlValue& o);
  TomlValue(TomlValue&& o) noexcept : box_(std::move(o.box_)) {}
  TomlValue& operator=(TomlValue&& o) noexcept;

  const toml::node& node() const;
  toml::node_type type() const { return node().type(); }
  bool is_string() const { return node().is_string(); }
  // The text of a string value; empty for other kinds.
  std::string as_string() const;

  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  TomlValue() = default;
  toml::table box_;  // one entry "v", or none after a move; toml++ compares and copies tables deeply
};

}  // namespace kmr_common::config
