#include "kmr_common/config/toml_read.hpp"

namespace kmr_common::config::toml_read {

std::string text(const toml::node* n) {
  if (n) {
    if (auto s = n->as_string()) return s->get();
  }
  return {};
}

std::optional<int32_t> checked_i32(const toml::node* n) {
  if (n) {
    if (auto i = n->as_integer()) {
      int64_t v = i->get();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    }
  }
  return std::nullopt;
}

int32_t i32(const toml::node* n) { return checked_i32(n).value_or(0); }

bool boolean(const toml::node* n) {
  if (n) {
    if (auto b = n->as_boolean()) return b->get();
  }
  return false;
}

namespace {

// A table whose every value is a T; anything else empties the whole map.
template <class T>
std::map<std::string, T> typed_map(const toml::node* n) {
  std::map<std::string, T> out;
  const toml::table* t = n ? n->as_table() : nullptr;
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    auto typed = v.template as<T>();
    if (!typed) return {};
    out.emplace(std::string(k.str()), typed->get());
  }
  return out;
}

}  // namespace

std::map<std::string, bool> bool_map(const toml::node* n) { return typed_map<bool>(n); }

std::map<std::string, std::string> string_map(const toml::node* n) { return typed_map<std::string>(n); }

std::vector<std::string> text_list(const toml::node* n) {
  const auto* a = n ? n->as_array() : nullptr;
  if (!a) return {};
  std::vector<std::string> out;
  for (const auto& e : *a) {
    const auto* s = e.as_string();
    if (!s) return {};
    out.push_back(s->get());
  }
  return out;
}

namespace {

std::optional<std::vector<uint8_t>> checked_bytes(const toml::node* n) {
  const toml::array* a = n ? n->as_array() : nullptr;
  if (!a) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto v = e.as_integer();
    if (!v || v->get() < 0 || v->get() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v->get()));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> bytes(const toml::node* n) { return checked_bytes(n).value_or(std::vector<uint8_t>{}); }

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> byte_pair(const toml::node* n) {
  const toml::array* outer = n ? n->as_array() : nullptr;
  if (!outer || outer->size() != 2) return {};
  auto sk = checked_bytes(outer->get(0));
  auto pk = checked_bytes(outer->get(1));
  if (!sk || !pk) return {};
  return {std::move(*sk), std::move(*pk)};
}

std::array<int32_t, 4> four_i32(const toml::node* n) {
  const toml::array* a = n ? n->as_array() : nullptr;
  if (!a || a->size() != 4) return {};
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = checked_i32(a->get(i));
    if (!v) return {};
    out[i] = *v;
  }
  return out;
}

Result<std::vector<const toml::node*>> record_members(const toml::node& n, std::string_view key,
                                                      std::initializer_list<std::string_view> names) {
  auto fail = [&](std::string_view what) {
    return make_error("invalid value for `" + std::string(key) + "`: " + std::string(what));
  };
  std::vector<const toml::node*> out(names.size(), nullptr);
  if (const auto* t = n.as_table()) {
    size_t i = 0;
    for (auto name : names) out[i++] = t->get(name);
    return out;
  }
  if (const auto* a = n.as_array()) {
    if (a->size() > names.size()) return fail("too many members");
    for (size_t i = 0; i < a->size(); ++i) out[i] = a->get(i);
    return out;
  }
  if (n.is_date() || n.is_time() || n.is_date_time()) return out;
  return fail("expected a table");
}

}  // namespace kmr_common::config::toml_read
