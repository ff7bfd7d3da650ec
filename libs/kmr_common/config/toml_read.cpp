#include "kmr_common/config/toml_read.hpp"

namespace kmr_common::config::toml_read {

std::string text(const toml::node* n) {
  if (n) {
    if (auto s = n->as_string()) return s->get();
  }
  return {};
}

int32_t i32(const toml::node* n) {
  if (n) {
    if (auto i = n->as_integer()) {
      int64_t v = i->get();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    }
  }
  return 0;
}

bool boolean(const toml::node* n) {
  if (n) {
    if (auto b = n->as_boolean()) return b->get();
  }
  return false;
}

std::map<std::string, bool> bool_map(const toml::node* n) {
  std::map<std::string, bool> out;
  const toml::table* t = n ? n->as_table() : nullptr;
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    auto b = v.as_boolean();
    if (!b) return {};
    out.emplace(std::string(k.str()), b->get());
  }
  return out;
}

std::map<std::string, std::string> string_map(const toml::node* n) {
  std::map<std::string, std::string> out;
  const toml::table* t = n ? n->as_table() : nullptr;
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    auto s = v.as_string();
    if (!s) return {};
    out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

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

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> byte_pair(const toml::node* n) {
  const toml::array* outer = n ? n->as_array() : nullptr;
  if (!outer || outer->size() != 2) return {};
  std::vector<uint8_t> parts[2];
  for (size_t i = 0; i < 2; ++i) {
    const toml::array* inner = (*outer)[i].as_array();
    if (!inner) return {};
    parts[i].reserve(inner->size());
    for (const auto& e : *inner) {
      auto v = e.as_integer();
      if (!v || v->get() < 0 || v->get() > 255) return {};
      parts[i].push_back(static_cast<uint8_t>(v->get()));
    }
  }
  return {std::move(parts[0]), std::move(parts[1])};
}

}  // namespace kmr_common::config::toml_read
