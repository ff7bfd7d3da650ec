#include "kmr_common/config/toml_value.hpp"

namespace kmr_common::config {

TomlValue::TomlValue(const toml::node& n) {
  n.visit([this](const auto& v) { box_.insert_or_assign("v", v); });
}

TomlValue TomlValue::string(std::string s) {
  TomlValue t;
  t.box_.insert_or_assign("v", std::move(s));
  return t;
}

TomlValue& TomlValue::operator=(const TomlValue& o) {
  if (this != &o) box_ = o.box_;
  return *this;
}

std::string TomlValue::as_string() const {
  if (auto s = node().as_string()) return s->get();
  return {};
}

}  // namespace kmr_common::config
