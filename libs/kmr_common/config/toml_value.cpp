#include "kmr_common/config/toml_value.hpp"

namespace kmr_common::config {
namespace {

// The box of a moved-from value: the empty string.
const toml::table& empty_box() {
  static const auto* t = new toml::table{{"v", std::string()}};
  return *t;
}

}  // namespace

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

TomlValue& TomlValue::operator=(TomlValue&& o) noexcept {
  if (this != &o) box_ = std::move(o.box_);
  return *this;
}

const toml::node& TomlValue::node() const {
  if (const toml::node* n = box_.get("v")) return *n;
  return *empty_box().get("v");
}

bool operator==(const TomlValue& a, const TomlValue& b) {
  auto box = [](const TomlValue& t) -> const toml::table& { return t.box_.empty() ? empty_box() : t.box_; };
  return box(a) == box(b);
}

std::string TomlValue::as_string() const {
  if (auto s = node().as_string()) return s->get();
  return {};
}

}  // namespace kmr_common::config
