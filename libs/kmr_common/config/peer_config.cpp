// The peer settings record: member rules, user-default fallbacks, the written
// TOML form and the JSON form.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/toml_read.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/user_default.hpp"

namespace kmr_common::config {
namespace {

constexpr std::array<std::string_view, 22> kFixedKeys{
    "password",
    "trusted_device_v2",
    "size",
    "size_ft",
    "size_pf",
    "view_style",
    "scroll_style",
    "edge_scroll_edge_thickness",
    "image_quality",
    "custom_image_quality",
    "port_forwards",
    "direct_failures",
    "keyboard_mode",
    "reverse_mouse_wheel",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "trackpad-speed",
    "custom_resolutions",
    "options",
    "ui_ux",
    "info",
    "transfer",
};

// The five switches the reader takes itself, then the nine of read_flattened_toggle.
constexpr std::array<std::string_view, 5> kOwnToggles{"show_remote_cursor", "lock_after_session_end",
                                                      "terminal-persistent", "privacy_mode", "allow_swap_key"};
constexpr std::array<std::string_view, 9> kFlattenedToggles{
    "disable_audio",        "disable_clipboard",    "enable-file-copy-paste", "show_quality_monitor",
    "follow_remote_cursor", "follow_remote_window", "view_only",              "show_my_cursor",
    "sync-init-clipboard"};

std::array<bool*, 14> toggles(PeerConfig& c) {
  return {&c.show_remote_cursor,   &c.lock_after_session_end, &c.terminal_persistent,    &c.privacy_mode,
          &c.allow_swap_key,       &c.disable_audio,          &c.disable_clipboard,      &c.enable_file_copy_paste,
          &c.show_quality_monitor, &c.follow_remote_cursor,   &c.follow_remote_window,   &c.view_only,
          &c.show_my_cursor,       &c.sync_init_clipboard};
}

Error content_error(std::string_view key, std::string_view what) {
  return make_error("invalid value for `" + std::string(key) + "`: " + std::string(what));
}

bool user_default_on(std::string_view key) { return UserDefaultConfig::read(key) == "Y"; }

int32_t int_fallback(std::string_view user_default_key) {
  return parse_i32_decimal(UserDefaultConfig::read(user_default_key)).value_or(100);
}

std::string text_member(const toml::node* n, std::string_view key) {
  if (n) {
    if (const auto* s = n->as_string(); s && !s->get().empty()) return s->get();
  }
  return UserDefaultConfig::read(key);
}

std::vector<PortForward> port_forwards_member(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a) return {};
  std::vector<PortForward> out;
  for (const auto& e : *a) {
    const auto* t = e.as_array();
    if (!t || t->size() != 3) return {};
    auto local = toml_read::checked_i32(t->get(0));
    const auto* host = t->get(1)->as_string();
    auto remote = toml_read::checked_i32(t->get(2));
    if (!local || !host || !remote) return {};
    out.push_back({*local, host->get(), *remote});
  }
  return out;
}

std::optional<Resolution> resolution(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    const toml::node* w = t->get("w");
    const toml::node* h = t->get("h");
    if (!w || !h) return std::nullopt;
    auto wv = toml_read::checked_i32(w);
    auto hv = toml_read::checked_i32(h);
    if (!wv || !hv) return std::nullopt;
    return Resolution{*wv, *hv};
  }
  if (const auto* a = n.as_array(); a && a->size() == 2) {
    auto wv = toml_read::checked_i32(a->get(0));
    auto hv = toml_read::checked_i32(a->get(1));
    if (wv && hv) return Resolution{*wv, *hv};
  }
  return std::nullopt;
}

std::map<std::string, Resolution> resolutions_member(const toml::node& n) {
  const auto* t = n.as_table();
  if (!t) return {};
  std::map<std::string, Resolution> out;
  for (const auto& [k, v] : *t) {
    auto r = resolution(v);
    if (!r) return {};
    out.emplace(std::string(k.str()), *r);
  }
  return out;
}

toml::array int_array(const auto& values) {
  toml::array a;
  for (auto v : values) a.push_back(static_cast<int64_t>(v));
  return a;
}

toml::array text_array(const std::vector<std::string>& values) {
  toml::array a;
  for (const auto& v : values) a.push_back(v);
  return a;
}

}  // namespace

std::optional<PeerConfig::Field> PeerConfig::match_key(std::string_view key) {
  for (size_t i = 0; i < kFixedKeys.size(); ++i) {
    if (kFixedKeys[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

Result<bool> PeerConfig::read_flattened_toggle(FlattenedRest& rest, std::string_view key) {
  std::optional<bool> value;
  for (auto& e : rest.entries) {
    if (e.taken || e.key != key) continue;
    e.taken = true;
    if (value) return make_error("duplicate field `" + std::string(key) + "`");
    const auto* b = e.value->as_boolean();
    value = b ? b->get() : false;
  }
  if (value) return *value;
  return user_default_on(key);
}

int32_t custom_image_quality_from_text(std::string_view text) {
  auto v = parse_real(text);
  if (!v) return 50;
  const double d = std::trunc(*v);
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

std::vector<int32_t> PeerConfig::default_custom_image_quality() {
  return {custom_image_quality_from_text(UserDefaultConfig::read("custom_image_quality"))};
}

Result<PeerConfig> PeerConfig::read_toml(const toml::table& t) {
  PeerConfig c;
  std::array<const toml::node*, 22> seen{};
  FlattenedRest rest;
  for (const auto& [k, v] : t) {
    if (auto f = match_key(k.str())) {
      seen[static_cast<size_t>(*f)] = &v;
    } else {
      rest.entries.push_back({std::string(k.str()), &v});
    }
  }
  auto at = [&](Field f) { return seen[static_cast<size_t>(f)]; };

  if (const auto* n = at(Field::password)) c.password = toml_read::bytes(n);
  if (const auto* n = at(Field::trusted_device_v2)) {
    if (!n->is_string()) return content_error("trusted_device_v2", "expected a string");
    c.trusted_device_v2 = n->as_string()->get();
  }
  if (const auto* n = at(Field::size)) c.size = toml_read::four_i32(n);
  if (const auto* n = at(Field::size_ft)) c.size_ft = toml_read::four_i32(n);
  if (const auto* n = at(Field::size_pf)) c.size_pf = toml_read::four_i32(n);

  auto ranged = [&](Field f, std::string_view key, std::string_view fallback_key, int32_t lo,
                    int32_t hi) -> Result<int32_t> {
    const toml::node* n = at(f);
    if (!n) return int_fallback(fallback_key);
    auto v = toml_read::checked_i32(n);
    if (!v) return content_error(key, "expected a 32-bit integer");
    if (*v < lo || *v > hi) return int_fallback(fallback_key);
    return *v;
  };
  KMR_TRY_ASSIGN(c.edge_scroll_edge_thickness, ranged(Field::edge_scroll_edge_thickness,
                                                      "edge_scroll_edge_thickness", "edge-scroll-edge-thickness",
                                                      20, 150));
  KMR_TRY_ASSIGN(c.trackpad_speed, ranged(Field::trackpad_speed, "trackpad-speed", "trackpad-speed", 10, 1000));

  if (const auto* n = at(Field::custom_image_quality)) {
    const auto* a = n->as_array();
    if (!a) return content_error("custom_image_quality", "expected an array of integers");
    for (const auto& e : *a) {
      auto v = toml_read::checked_i32(&e);
      if (!v) return content_error("custom_image_quality", "expected an array of integers");
      c.custom_image_quality.push_back(*v);
    }
  }
  if (c.custom_image_quality.size() != 1 || c.custom_image_quality[0] < 10 || c.custom_image_quality[0] > 4095) {
    c.custom_image_quality = default_custom_image_quality();
  }

  if (const auto* n = at(Field::port_forwards)) c.port_forwards = port_forwards_member(*n);
  if (const auto* n = at(Field::direct_failures)) c.direct_failures = toml_read::checked_i32(n).value_or(0);
  if (const auto* n = at(Field::custom_resolutions)) c.custom_resolutions = resolutions_member(*n);
  if (const auto* n = at(Field::options)) c.options = toml_read::string_map(n);
  if (const auto* n = at(Field::ui_ux)) c.ui_ux = toml_read::string_map(n);
  if (const auto* n = at(Field::info)) {
    KMR_TRY_ASSIGN(auto m, toml_read::record_members(*n, "info", {"username", "hostname", "platform"}));
    c.info = {toml_read::text(m[0]), toml_read::text(m[1]), toml_read::text(m[2])};
  }
  if (const auto* n = at(Field::transfer)) {
    KMR_TRY_ASSIGN(auto m, toml_read::record_members(*n, "transfer", {"write_jobs", "read_jobs"}));
    c.transfer = {toml_read::text_list(m[0]), toml_read::text_list(m[1])};
  }

  // Missing or unusable texts follow the user default, looked up in member order.
  c.view_style = text_member(at(Field::view_style), "view_style");
  c.scroll_style = text_member(at(Field::scroll_style), "scroll_style");
  c.image_quality = text_member(at(Field::image_quality), "image_quality");
  c.keyboard_mode = text_member(at(Field::keyboard_mode), "keyboard_mode");
  c.reverse_mouse_wheel = text_member(at(Field::reverse_mouse_wheel), "reverse_mouse_wheel");
  c.displays_as_individual_windows =
      text_member(at(Field::displays_as_individual_windows), "displays_as_individual_windows");
  c.use_all_my_displays_for_the_remote_session = text_member(
      at(Field::use_all_my_displays_for_the_remote_session), "use_all_my_displays_for_the_remote_session");

  auto flags = toggles(c);
  for (size_t i = 0; i < kOwnToggles.size(); ++i) {
    KMR_TRY_ASSIGN(*flags[i], read_flattened_toggle(rest, kOwnToggles[i]));
  }
  for (size_t i = 0; i < kFlattenedToggles.size(); ++i) {
    KMR_TRY_ASSIGN(*flags[kOwnToggles.size() + i], read_flattened_toggle(rest, kFlattenedToggles[i]));
  }
  return c;
}

Result<std::string> PeerConfig::write_toml(const PeerConfig& c) {
  TomlEmitter e;
  auto flags = toggles(const_cast<PeerConfig&>(c));
  auto flag = [&](size_t i) {
    e.boolean(i < kOwnToggles.size() ? kOwnToggles[i] : kFlattenedToggles[i - kOwnToggles.size()], *flags[i]);
  };
  auto text_if = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) e.text(k, v);
  };
  e.value("password", int_array(c.password));
  text_if("trusted_device_v2", c.trusted_device_v2);
  e.value("size", int_array(c.size));
  e.value("size_ft", int_array(c.size_ft));
  e.value("size_pf", int_array(c.size_pf));
  text_if("view_style", c.view_style);
  text_if("scroll_style", c.scroll_style);
  e.integer("edge_scroll_edge_thickness", c.edge_scroll_edge_thickness);
  text_if("image_quality", c.image_quality);
  if (!c.custom_image_quality.empty()) e.value("custom_image_quality", int_array(c.custom_image_quality));
  for (size_t i = 0; i < 5; ++i) flag(i);
  toml::array forwards;
  for (const auto& p : c.port_forwards) {
    forwards.push_back(toml::array{static_cast<int64_t>(p.local_port), p.remote_host,
                                   static_cast<int64_t>(p.remote_port)});
  }
  e.value("port_forwards", forwards);
  e.integer("direct_failures", c.direct_failures);
  for (size_t i = 5; i < 11; ++i) flag(i);
  text_if("keyboard_mode", c.keyboard_mode);
  for (size_t i = 11; i < 14; ++i) flag(i);
  text_if("reverse_mouse_wheel", c.reverse_mouse_wheel);
  text_if("displays_as_individual_windows", c.displays_as_individual_windows);
  text_if("use_all_my_displays_for_the_remote_session", c.use_all_my_displays_for_the_remote_session);
  e.integer("trackpad-speed", c.trackpad_speed);
  if (!c.custom_resolutions.empty()) {
    e.ordered_table({"custom_resolutions"}, {});
    for (const auto& [k, r] : c.custom_resolutions) {
      const toml::value<int64_t> w(r.w);
      const toml::value<int64_t> h(r.h);
      e.ordered_table({"custom_resolutions", k}, {{"w", &w}, {"h", &h}});
    }
  }
  if (!c.options.empty()) e.string_table("options", c.options);
  e.string_table("ui_ux", c.ui_ux);
  e.text_table("info", {{"username", c.info.username}, {"hostname", c.info.hostname},
                        {"platform", c.info.platform}});
  const toml::array write_jobs = text_array(c.transfer.write_jobs);
  const toml::array read_jobs = text_array(c.transfer.read_jobs);
  e.ordered_table({"transfer"}, {{"write_jobs", &write_jobs}, {"read_jobs", &read_jobs}});
  return e.finish();
}

FileResult<PeerConfig> PeerConfig::parse_file(const std::filesystem::path& file) {
  return read_settings_file<PeerConfig>(file, read_toml);
}

std::string PeerConfig::to_json() const {
  using J = nlohmann::ordered_json;
  J j = J::object();
  auto flags = toggles(const_cast<PeerConfig&>(*this));
  auto flag = [&](size_t i) {
    j[std::string(i < kOwnToggles.size() ? kOwnToggles[i] : kFlattenedToggles[i - kOwnToggles.size()])] = *flags[i];
  };
  auto text_if = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  j["password"] = password;
  text_if("trusted_device_v2", trusted_device_v2);
  j["size"] = size;
  j["size_ft"] = size_ft;
  j["size_pf"] = size_pf;
  text_if("view_style", view_style);
  text_if("scroll_style", scroll_style);
  j["edge_scroll_edge_thickness"] = edge_scroll_edge_thickness;
  text_if("image_quality", image_quality);
  if (!custom_image_quality.empty()) j["custom_image_quality"] = custom_image_quality;
  for (size_t i = 0; i < 5; ++i) flag(i);
  J forwards = J::array();
  for (const auto& p : port_forwards) forwards.push_back(J::array({p.local_port, p.remote_host, p.remote_port}));
  j["port_forwards"] = forwards;
  j["direct_failures"] = direct_failures;
  for (size_t i = 5; i < 11; ++i) flag(i);
  text_if("keyboard_mode", keyboard_mode);
  for (size_t i = 11; i < 14; ++i) flag(i);
  text_if("reverse_mouse_wheel", reverse_mouse_wheel);
  text_if("displays_as_individual_windows", displays_as_individual_windows);
  text_if("use_all_my_displays_for_the_remote_session", use_all_my_displays_for_the_remote_session);
  j["trackpad-speed"] = trackpad_speed;
  if (!custom_resolutions.empty()) {
    J r = J::object();
    for (const auto& [k, v] : custom_resolutions) r[k] = J{{"w", v.w}, {"h", v.h}};
    j["custom_resolutions"] = r;
  }
  if (!options.empty()) j["options"] = J(options);
  j["ui_ux"] = J(ui_ux);
  j["info"] = J{{"username", info.username}, {"hostname", info.hostname}, {"platform", info.platform}};
  j["transfer"] = J{{"write_jobs", transfer.write_jobs}, {"read_jobs", transfer.read_jobs}};
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace kmr_common::config
