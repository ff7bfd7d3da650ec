#include "ux/mouse.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/input_senders.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/input.hpp"

namespace marivolte::ux {

static const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};

namespace {

std::optional<std::map<std::string, std::string>> parse_text_map(std::string_view msg) {
  auto j = nlohmann::json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

int32_t int_of(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  int32_t v = 0;
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e ? v : 0;
}

std::string_view text_of(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view{} : std::string_view{it->second};
}

// Steps 6 to 9 of one event; the modifiers come back merged.
keyboard::Modifiers send_one(ui_session_interface::Session& s, int32_t mask, int32_t x, int32_t y,
                             keyboard::Modifiers m, keyboard::Keyboard& kb, int32_t& sent_mask) {
  kmr::MouseEvent e;
  e.mask = mask;
  e.x = x;
  e.y = y;
  std::string reverse;
  {
    auto& sh = s.login_config();
    std::shared_lock g(sh.mu);
    reverse = sh.lc.peer_config.reverse_mouse_wheel;
  }
  if (reverse == "Y") protocol::reverse_wheel(e);
  m = kb.merge_modifier_flags(m);
  if (s.get_toggle_option("swap-left-right-mouse")) protocol::swap_left_right(e);
  client::send_mouse(e.mask, e.x, e.y, m.alt, m.ctrl, m.shift, m.command, s);
  sent_mask = e.mask;
  return m;
}

}  // namespace

void send_mouse_message(std::string_view msg,
                        const std::function<std::shared_ptr<ui_session_interface::Session>()>& session,
                        keyboard::Keyboard& kb, keyboard::Grab& grab) {
  auto parsed = parse_text_map(msg);
  if (!parsed) return;
  const auto& m = *parsed;
  if (auto rel = m.find("relative_mouse_mode"); rel != m.end()) {
    if (rel->second != "on" && rel->second != "1" && rel->second != "Y") {
      grab.relative_mouse_active.store(false);
      grab.relative_exit_sent.store(false);
      return;
    }
    auto type = m.find("type");
    if (type == m.end() || type->second != "move_relative") {
      KMR_LOG_WARN(logger,
                   "relative_mouse_mode activation marker has invalid type: {}, expected 'move_relative'. Dropping.",
                   type == m.end() ? std::string("None") : "Some(\"" + type->second + "\")");
      return;
    }
    const int32_t x = int_of(m, "x"), y = int_of(m, "y");
    if (x != 0 || y != 0) {
      KMR_LOG_WARN(logger, "relative_mouse_mode activation marker has non-zero coordinates: x={}, y={}. Dropping.", x,
                   y);
      return;
    }
    for (const char* k : {"buttons", "alt", "ctrl", "shift", "command"}) {
      if (m.contains(k)) {
        KMR_LOG_WARN(logger,
                     "relative_mouse_mode activation marker contains unexpected fields "
                     "(buttons/alt/ctrl/shift/command). Dropping.");
        return;
      }
    }
    grab.relative_mouse_active.store(true);
  }
  keyboard::Modifiers mods{m.contains("alt"), m.contains("ctrl"), m.contains("shift"), m.contains("command")};
  const int32_t x = int_of(m, "x"), y = int_of(m, "y");
  const int32_t mask = protocol::mouse_mask(protocol::mouse_kind_from_text(text_of(m, "type")),
                                            protocol::mouse_button_from_text(text_of(m, "buttons")));
  auto s = session();
  if (!s) return;
  int32_t sent = 0;
  mods = send_one(*s, mask, x, y, mods, kb, sent);
  // A control-click reads as a right click on a Mac peer only; others get the release now.
  const bool left_only = (sent >> 3) == kMouseButtonLeft;
  if ((sent & 0x7) == kMouseTypeDown && left_only && mods.ctrl) {
    if (s->peer_platform() != "Mac OS") {
      int32_t ignored = 0;
      send_one(*s, 2 | (kMouseButtonLeft << 3), x, y, mods, kb, ignored);
    }
  }
}

}  // namespace marivolte::ux
