#include "kmr_common/log/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace kmr_common::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

bool valid_module(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '-') return false;
  return true;
}

bool under(std::string_view target, std::string_view module) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

std::optional<FilterSpec> FilterSpec::parse(std::string_view text) {
  FilterSpec spec;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    any = true;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(item);
      if (!l) return std::nullopt;
      spec.default_level_ = *l;
      continue;
    }
    std::string_view module = trim(item.substr(0, eq));
    auto l = parse_level(trim(item.substr(eq + 1)));
    if (!l || !valid_module(module)) return std::nullopt;
    spec.modules_.emplace_back(std::string(module), *l);
  }
  if (!any) return std::nullopt;
  return spec;
}

Level FilterSpec::level_for(std::string_view target) const {
  Level level = default_level_;
  size_t best = 0;
  bool found = false;
  for (const auto& [module, l] : modules_) {
    if (under(target, module) && (!found || module.size() >= best)) {
      level = l;
      best = module.size();
      found = true;
    }
  }
  return level;
}

bool FilterSpec::allows(std::string_view target, Level level) const {
  Level min = level_for(target);
  return min != Level::off && level != Level::off && static_cast<int>(level) >= static_cast<int>(min);
}

Filter FilterSpec::to_filter() const {
  return [spec = *this](std::string_view target, Level level) { return spec.allows(target, level); };
}

}  // namespace kmr_common::log
