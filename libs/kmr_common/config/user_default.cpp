#include "kmr_common/config/user_default.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/toml_read.hpp"

namespace kmr_common::config {
namespace {

// Every `read` of a peer record asks about thirty keys; one file read a second is enough.
constexpr auto kCacheLifetime = std::chrono::seconds(1);

struct Cache {
  std::mutex mu;
  std::optional<UserDefaultConfig> rec;
  std::chrono::steady_clock::time_point loaded_at;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

std::optional<int32_t> parse_i32_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t digits_from = s.front() == '-' ? 1 : 0;
  if (digits_from == s.size()) return std::nullopt;
  for (size_t i = digits_from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range of a double: the sign decides which infinity (or zero).
    const bool neg = s.front() == '-';
    const bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    return tiny ? 0.0 : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::string format_real(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<UserDefaultConfig> UserDefaultConfig::read_toml(const toml::table& t) {
  UserDefaultConfig c;
  c.options = toml_read::string_map(t.get("options"));
  return c;
}

Result<std::string> UserDefaultConfig::write_toml(const UserDefaultConfig& c) {
  TomlEmitter e;
  e.string_table("options", c.options);
  return e.finish();
}

UserDefaultConfig UserDefaultConfig::load() { return load_settings_file<UserDefaultConfig>(file(), read_toml); }

void UserDefaultConfig::store() const {
  auto st = store_settings_file(file(), *this, write_toml);
  if (!st.ok()) log_store_failure("_default", st.error());
}

std::optional<std::string> UserDefaultConfig::get_layered(std::string_view key) const {
  return view_settings_override_map().read([&](const SettingsMap& over) -> std::optional<std::string> {
    if (auto it = over.find(key); it != over.end()) return it->second;
    if (auto it = options.find(std::string(key)); it != options.end()) return it->second;
    return view_settings_default_map().get(key);
  });
}

std::string UserDefaultConfig::get_choice(std::string_view key, std::string_view builtin,
                                          std::initializer_list<std::string_view> accepted) const {
  if (auto v = get_layered(key)) {
    for (auto a : accepted) {
      if (*v == a) return *v;
    }
  }
  return std::string(builtin);
}

std::string UserDefaultConfig::get_int_in_range(std::string_view key, int32_t min, int32_t max) const {
  if (auto v = get_layered(key)) {
    if (auto n = parse_i32_decimal(*v); n && *n >= min && *n <= max) return std::to_string(*n);
  }
  return "100";
}

std::string UserDefaultConfig::get_real_in_range(std::string_view key, double builtin, double min,
                                                 double max) const {
  if (auto v = get_layered(key)) {
    // NaN fails both comparisons.
    if (auto n = parse_real(*v); n && *n >= min && *n <= max) return format_real(*n);
  }
  return format_real(builtin);
}

std::string UserDefaultConfig::get(std::string_view key) const {
  if (key == "view_style") return get_choice(key, "original", {"adaptive"});
  if (key == "scroll_style") return get_choice(key, "scrollauto", {"scrolledge", "scrollbar"});
  if (key == "image_quality") return get_choice(key, "balanced", {"best", "low", "custom"});
  if (key == "codec-preference") return get_choice(key, "auto", {"vp8", "vp9", "av1", "h264", "h265"});
  if (key == "keyboard_mode") return get_choice(key, "map", {"legacy", "translate"});
  if (key == "enable-file-copy-paste") return get_choice(key, "Y", {"", "N"});
  if (key == "custom_image_quality") return get_real_in_range(key, 50, 10, 4095);
  if (key == "custom-fps") return get_real_in_range(key, 30, 5, 120);
  if (key == "trackpad-speed") return get_int_in_range(key, 10, 1000);
  if (key == "edge-scroll-edge-thickness") return get_int_in_range(key, 20, 150);
  return get_layered(key).value_or(std::string());
}

void UserDefaultConfig::set(std::string key, std::string value) {
  key = utf8_lossy(key);
  value = utf8_lossy(value);
  const bool keep = !view_settings_override_map().contains(key) && !view_settings_default_map().has_value(key, value);
  if (!keep) {
    if (options.erase(key) > 0) store();
    return;
  }
  if (value.empty()) {
    options.erase(key);
    store();
    return;
  }
  options.insert_or_assign(std::move(key), std::move(value));
  store();
}

std::string UserDefaultConfig::read(std::string_view key) {
  auto& c = cache();
  std::lock_guard g(c.mu);
  if (!c.rec || process_clock().steady_now() - c.loaded_at > kCacheLifetime) {
    c.rec = load();
    c.loaded_at = process_clock().steady_now();
  }
  return c.rec->get(key);
}

void reset_user_default_cache() {
  auto& c = cache();
  std::lock_guard g(c.mu);
  c.rec.reset();
}

}  // namespace kmr_common::config
