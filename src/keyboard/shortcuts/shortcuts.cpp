#include "keyboard/shortcuts/shortcuts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "common/json_strict.hpp"
#include "kmr_common/log/log.hpp"
#include "common/session_events.hpp"

namespace marivolte::keyboard::shortcuts {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::keyboard::shortcuts"};

using kmr_common::make_error;
using nlohmann::json;
using P = PhysicalKey;

constexpr std::string_view kOnRelease[] = {"close_tab",       "toggle_chat",     "switch_sides",
                                           "restart_remote",  "switch_tab_next", "switch_tab_prev",
                                           "send_clipboard_keystrokes"};
constexpr std::string_view kReleaseFirst[] = {"insert_lock",          "toggle_view_only",      "send_ctrl_alt_del",
                                              "keyboard_mode_map",    "keyboard_mode_legacy",  "toggle_show_my_cursor",
                                              "keyboard_mode_translate"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view a) {
  return std::find(std::begin(list), std::end(list), a) != std::end(list);
}

kmr_common::Result<ShortcutModifier> modifier_of(const json& v) {
  if (!v.is_string()) return make_error("a modifier is not a text");
  const std::string& s = v.get_ref<const std::string&>();
  if (s == "primary") return ShortcutModifier::kPrimary;
  if (s == "ctrl") return ShortcutModifier::kCtrl;
  if (s == "alt") return ShortcutModifier::kAlt;
  if (s == "shift") return ShortcutModifier::kShift;
  return make_error("unknown modifier \"" + s + "\"");
}

// The three members of a record written as an object or as a list of three;
// absent object members are null. Nothing when `v` is neither.
std::optional<std::array<const json*, 3>> three_members(const json& v, const std::array<const char*, 3>& names) {
  std::array<const json*, 3> out{};
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      out[i] = it == v.end() ? nullptr : &*it;
    }
    return out;
  }
  if (v.is_array() && v.size() == 3) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::nullopt;
}

kmr_common::Result<Binding> binding_of(const json& v) {
  const auto members = three_members(v, {"action", "mods", "key"});
  if (!members) return make_error("a binding is neither an object nor a list of three");
  const auto [action, mods, key] = *members;
  if (!action || !action->is_string()) return make_error("a binding has no text \"action\"");
  if (!key || !key->is_string()) return make_error("a binding has no text \"key\"");
  if (!mods || !mods->is_array()) return make_error("a binding has no list \"mods\"");
  Binding b;
  b.action = action->get<std::string>();
  b.key = key->get<std::string>();
  for (const json& m : *mods) {
    auto mod = modifier_of(m);
    if (!mod.ok()) return make_error(mod.error());
    b.mods.insert(mod.value());
  }
  return b;
}

kmr_common::Result<bool> flag_of(const json* v, const char* name) {
  if (!v) return false;
  if (!v->is_boolean()) return make_error(std::string("\"") + name + "\" is not true or false");
  return v->get<bool>();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string action_fields(const std::string& action) { return json{{"action", action}}.dump(); }

}  // namespace

kmr_common::Result<Bindings> parse_bindings(std::string_view text) {
  auto parsed = common::parse_strict_value(text);
  if (!parsed.ok()) return make_error(parsed.error());
  const json& j = parsed.value();
  const auto members = three_members(j, {"enabled", "pass_through", "bindings"});
  if (!members) return make_error("the configuration is neither an object nor a list of three");
  const auto [enabled, pass, list] = *members;
  Bindings out;
  auto e = flag_of(enabled, "enabled");
  if (!e.ok()) return make_error(e.error());
  auto p = flag_of(pass, "pass_through");
  if (!p.ok()) return make_error(p.error());
  out.enabled = e.value();
  out.pass_through = p.value();
  if (list) {
    if (!list->is_array()) return make_error("\"bindings\" is not a list");
    for (const json& b : *list) {
      auto binding = binding_of(b);
      if (!binding.ok()) return make_error(binding.error());
      out.bindings.push_back(std::move(binding).value());
    }
  }
  return out;
}

std::string default_bindings_json() {
  static constexpr std::pair<const char*, const char*> kDefaults[] = {
      {"send_ctrl_alt_del", "delete"},        {"toggle_fullscreen", "enter"},
      {"switch_display_next", "arrow_right"}, {"switch_display_prev", "arrow_left"},
      {"screenshot", "p"},                    {"toggle_show_remote_cursor", "m"},
      {"toggle_mute", "s"},                   {"toggle_block_input", "i"},
      {"toggle_chat", "c"},
  };
  // Members in the order the UI's settings file shows them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [action, key] : kDefaults) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["action"] = action;
    b["mods"] = nlohmann::ordered_json::array({"primary", "alt", "shift"});
    b["key"] = key;
    list.push_back(std::move(b));
  }
  return list.dump();
}

bool fires_on_release(std::string_view action) { return listed(kOnRelease, action); }
bool releases_held_keys_first(std::string_view action) {
  return fires_on_release(action) || listed(kReleaseFirst, action);
}
bool action_available(std::string_view action) { return action != "reset_canvas"; }

std::optional<std::string_view> key_name(const LocalKey& key) {
  static constexpr std::pair<P, std::string_view> kNames[] = {
      {P::kKeyA, "a"}, {P::kKeyB, "b"}, {P::kKeyC, "c"}, {P::kKeyD, "d"}, {P::kKeyE, "e"}, {P::kKeyF, "f"},
      {P::kKeyG, "g"}, {P::kKeyH, "h"}, {P::kKeyI, "i"}, {P::kKeyJ, "j"}, {P::kKeyK, "k"}, {P::kKeyL, "l"},
      {P::kKeyM, "m"}, {P::kKeyN, "n"}, {P::kKeyO, "o"}, {P::kKeyP, "p"}, {P::kKeyQ, "q"}, {P::kKeyR, "r"},
      {P::kKeyS, "s"}, {P::kKeyT, "t"}, {P::kKeyU, "u"}, {P::kKeyV, "v"}, {P::kKeyW, "w"}, {P::kKeyX, "x"},
      {P::kKeyY, "y"}, {P::kKeyZ, "z"}, {P::kNum0, "digit0"}, {P::kNum1, "digit1"}, {P::kNum2, "digit2"},
      {P::kNum3, "digit3"}, {P::kNum4, "digit4"}, {P::kNum5, "digit5"}, {P::kNum6, "digit6"},
      {P::kNum7, "digit7"}, {P::kNum8, "digit8"}, {P::kNum9, "digit9"}, {P::kF1, "f1"}, {P::kF2, "f2"},
      {P::kF3, "f3"}, {P::kF4, "f4"}, {P::kF5, "f5"}, {P::kF6, "f6"}, {P::kF7, "f7"}, {P::kF8, "f8"},
      {P::kF9, "f9"}, {P::kF10, "f10"}, {P::kF11, "f11"}, {P::kF12, "f12"}, {P::kUpArrow, "arrow_up"},
      {P::kDownArrow, "arrow_down"}, {P::kLeftArrow, "arrow_left"}, {P::kRightArrow, "arrow_right"},
      {P::kHome, "home"}, {P::kEnd, "end"}, {P::kPageUp, "page_up"}, {P::kPageDown, "page_down"},
      {P::kReturn, "enter"}, {P::kKpReturn, "enter"}, {P::kSpace, "space"}, {P::kTab, "tab"},
      {P::kBackspace, "backspace"}, {P::kDelete, "delete"}, {P::kInsert, "insert"},
  };
  for (const auto& [k, name] : kNames) {
    if (k == key.key) return name;
  }
  return std::nullopt;
}

kmr::KeyEvent ctrl_guard_event(bool down, bool swap) {
  kmr::KeyEvent e;
  e.set_chr(swap ? 0xE05B : 29);
  e.down = down;
  e.mode = kmr::KeyboardMode::Map;
  return e;
}

// Where a matcher run sends: a fixed session (UI) or the current one at each send (hook).
struct Shortcuts::Target {
  std::function<std::shared_ptr<KeySession>()> session;
  void send(const kmr::KeyEvent& e) const {
    if (auto s = session()) s->send_key_event(e);
  }
};

Shortcuts::Shortcuts(Keyboard& keyboard, std::function<std::string()> read_option)
    : kb_(keyboard), read_option_(std::move(read_option)) {}

void Shortcuts::reload_config() {
  const std::string text = read_option_();
  auto next = std::make_shared<Bindings>();
  if (!text.empty()) {
    auto parsed = parse_bindings(text);
    if (parsed.ok()) {
      *next = std::move(parsed).value();
    } else {
      KMR_LOG_WARN(logger, "Failed to parse keyboard shortcut config: {}", parsed.error());
    }
  }
  std::erase_if(next->bindings, [](const Binding& b) { return !action_available(b.action); });
  std::unique_lock lk(cache_mu_);
  cache_ = std::move(next);
}

std::optional<std::string> Shortcuts::find_action(const LocalKeyEvent& e) {
  std::shared_ptr<const Bindings> cfg;
  {
    std::shared_lock lk(cache_mu_);
    cfg = cache_;
  }
  if (!cfg->enabled || cfg->pass_through || e.kind != EventKind::kPress) return std::nullopt;
  const auto name = key_name(e.key);
  if (!name) return std::nullopt;
  std::set<ShortcutModifier> mods;
  if (kb_.modifier_pressed(P::kMetaLeft) || kb_.modifier_pressed(P::kMetaRight)) mods.insert(ShortcutModifier::kPrimary);
  if (kb_.modifier_pressed(P::kControlLeft) || kb_.modifier_pressed(P::kControlRight)) mods.insert(ShortcutModifier::kCtrl);
  if (kb_.modifier_pressed(P::kAlt) || kb_.modifier_pressed(P::kAltGr)) mods.insert(ShortcutModifier::kAlt);
  if (kb_.modifier_pressed(P::kShiftLeft) || kb_.modifier_pressed(P::kShiftRight)) mods.insert(ShortcutModifier::kShift);
  if (mods.empty()) return std::nullopt;
  for (const Binding& b : cfg->bindings) {
    if (b.key == *name && !b.mods.empty() && b.mods == mods) return b.action;
  }
  return std::nullopt;
}

bool Shortcuts::process_key_event(const SessionId& id, const LocalKeyEvent& e, std::string_view mode_name,
                                  const std::shared_ptr<KeySession>& session) {
  return process(id, e, mode_name, Target{[session] { return session; }});
}

bool Shortcuts::process_native_key_event(const LocalKeyEvent& e, std::string_view mode_name) {
  const auto id = kb_.sessions().current_id();
  Sessions& sessions = kb_.sessions();
  return process(id.value_or(SessionId{}), e, mode_name, Target{[&sessions] { return sessions.current(); }});
}

bool Shortcuts::process(const SessionId& id, const LocalKeyEvent& e, std::string_view mode_name,
                        const Target& target) {
  if (e.kind == EventKind::kRelease) {
    std::lock_guard lk(held_mu_);
    if (auto it = held_.find(id); it != held_.end()) {
      it->second.erase(e.key);
      if (it->second.empty()) held_.erase(it);
    }
  }
  bool consumed = false;
  {
    std::lock_guard lk(consumed_mu_);
    consumed = consumed_.count(e.key) > 0;
    if (consumed && e.kind == EventKind::kRelease) consumed_.erase(e.key);
  }
  if (consumed && e.kind == EventKind::kRelease) {
    std::optional<std::pair<SessionId, std::string>> deferred;
    {
      std::lock_guard lk(deferred_mu_);
      if (auto it = deferred_.find(e.key); it != deferred_.end()) {
        deferred = std::move(it->second);
        deferred_.erase(it);
      }
    }
    if (deferred) kb_.sessions().push_event(deferred->first, session_events::shortcut_triggered, action_fields(deferred->second));
    return true;
  }
  if (consumed && e.kind == EventKind::kPress) return true;

  const bool repeat = e.kind == EventKind::kPress && kb_.key_is_down(e.key);
  if (!repeat) {
    auto action = find_action(e);
    if (!action && e.kind != EventKind::kPress) return false;
    if (action) {
      fire(id, e, *action, mode_from_name(mode_name), target);
      return true;
    }
  }
  if (e.kind != EventKind::kPress || is_modifier_key(e.key)) return false;
  std::map<LocalKey, LocalKeyEvent> held;
  {
    std::lock_guard lk(held_mu_);
    if (auto it = held_.find(id); it != held_.end()) {
      held = std::move(it->second);
      held_.erase(it);
    }
  }
  auto session = target.session();
  if (held.empty() || !session) return false;
  const std::string peer = lower(session->peer_platform());
  const auto mode = mode_from_name(mode_name);
  for (const auto& [key, press] : held) {
    if (!kb_.modifier_pressed(key)) continue;
    for (const auto& ev : kb_.process_event(peer, press, mode, std::nullopt)) target.send(ev);
  }
  return false;
}

void Shortcuts::fire(const SessionId& id, const LocalKeyEvent& e, const std::string& action, kmr::KeyboardMode mode,
                     const Target& target) {
  auto session = target.session();
  const std::string peer = session ? lower(session->peer_platform()) : std::string();
  auto release = [&](LocalKeyEvent ev) {
    ev.kind = EventKind::kRelease;
    for (const auto& out : kb_.process_event(peer, ev, mode, std::nullopt)) target.send(out);
  };
  if (fires_on_release(action) || releases_held_keys_first(action)) {
    for (const auto& [key, press] : kb_.keys_down()) {
      if (!is_modifier_key(key)) release(press);
    }
  }
  std::map<LocalKey, LocalKeyEvent> m, h;
  for (const auto& [key, press] : kb_.keys_down()) {
    if (!is_modifier_key(key)) continue;
    m.emplace(key, press);
    if (kb_.modifier_pressed(key)) h.emplace(key, press);
  }
  const bool swap = session && session->get_toggle_option("allow_swap_key");
  const bool guard = peer == "windows" && !m.empty() && std::all_of(m.begin(), m.end(), [&](const auto& entry) {
    const P k = entry.first.key;
    return k == P::kAlt || k == P::kAltGr ||
           (swap ? (k == P::kControlLeft || k == P::kControlRight) : (k == P::kMetaLeft || k == P::kMetaRight));
  });
  // Windows acts on a lone Alt or Windows key release (menu bar, start menu): a Control press around it stops that.
  if (guard) target.send(ctrl_guard_event(true, swap));
  for (const auto& [key, press] : m) release(press);
  if (guard) target.send(ctrl_guard_event(false, swap));
  for (const auto& [key, press] : h) {
    kb_.set_modifier_pressed(key, true);
    kb_.put_key_down(press);
  }
  {
    std::lock_guard lk(held_mu_);
    if (h.empty()) {
      held_.erase(id);
    } else {
      held_[id] = h;
    }
  }
  {
    std::lock_guard lk(consumed_mu_);
    consumed_.insert(e.key);
  }
  if (fires_on_release(action)) {
    std::lock_guard lk(deferred_mu_);
    deferred_.insert_or_assign(e.key, std::pair{id, action});
    return;
  }
  {
    std::lock_guard lk(deferred_mu_);
    deferred_.erase(e.key);
  }
  kb_.sessions().push_event(id, session_events::shortcut_triggered, action_fields(action));
}

void handle_ux_key_event(Keyboard& kb, Shortcuts& shortcuts, const SessionId& id,
                         const std::shared_ptr<KeySession>& session, const LocalKeyEvent& event,
                         std::optional<uint32_t> lock_modes) {
  if (!session) return;
  const std::string mode_name = session->keyboard_mode();
  if (shortcuts.process_key_event(id, event, mode_name, session)) return;
  if (kb.is_long_press(event)) return;
  for (auto& e : kb.process_event(lower(session->peer_platform()), event, mode_from_name(mode_name), lock_modes)) {
    session->send_key_event(std::move(e));
  }
}

void Shortcuts::forget_pending_releases() {
  {
    std::lock_guard lk(consumed_mu_);
    consumed_.clear();
  }
  std::lock_guard lk(deferred_mu_);
  deferred_.clear();
}

void Shortcuts::forget_session(const SessionId& id) {
  {
    std::lock_guard lk(deferred_mu_);
    std::erase_if(deferred_, [&](const auto& entry) { return entry.second.first == id; });
  }
  std::map<LocalKey, LocalKeyEvent> held;
  {
    std::lock_guard lk(held_mu_);
    if (auto it = held_.find(id); it != held_.end()) {
      held = std::move(it->second);
      held_.erase(it);
    }
  }
  for (const auto& [key, press] : held) {
    kb_.set_modifier_pressed(key, false);
    kb_.remove_key_down(key);
  }
}

void Shortcuts::move_held_modifiers(const SessionId& from, const SessionId& to) {
  if (from == to) return;
  std::lock_guard lk(held_mu_);
  auto it = held_.find(from);
  if (it == held_.end()) return;
  auto moved = std::move(it->second);
  held_.erase(it);
  auto& into = held_[to];
  for (auto& [key, press] : moved) into.insert_or_assign(key, std::move(press));
}

bool Shortcuts::take_held_modifier(const SessionId& id, const LocalKey& key) {
  std::lock_guard lk(held_mu_);
  auto it = held_.find(id);
  if (it == held_.end() || it->second.erase(key) == 0) return false;
  if (it->second.empty()) held_.erase(it);
  return true;
}

}  // namespace marivolte::keyboard::shortcuts
