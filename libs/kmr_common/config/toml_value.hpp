// TomlValue: one TOML value of any kind, deep-copied and comparable.
//
// Records keep a member whose kind is not fixed (a value read from a file and
// written back exactly as it was) in one of these.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <string>

namespace kmr_common::config {

class TomlValue {
 public:
  explicit TomlValue(const toml::node& n);
  static TomlValue string(std::string s);
  TomlValue(const TomlValue& o) : TomlValue(o.node()) {}
  TomlValue& operator=(const TomlValue& o);
  TomlValue(TomlValue&&) noexcept = default;
  TomlValue& operator=(TomlValue&&) noexcept = default;

  const toml::node& node() const { return *box_.get("v"); }
  toml::node_type type() const { return node().type(); }
  bool is_string() const { return node().is_string(); }
  // The text of a string value; empty for other kinds.
  std::string as_string() const;

  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.box_ == b.box_; }

 private:
  TomlValue() = default;
  toml::table box_;  // one entry "v"; toml++ compares and copies tables deeply
};

}  // namespace kmr_common::config
