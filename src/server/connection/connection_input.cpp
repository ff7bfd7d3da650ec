// Input of a logged-in peer: mouse, key and pointer events and the remote OS
// login, checked against the keyboard permission and the peer's choices and
// queued for the connection's input thread. The handler injects nothing
// itself; it keeps the process-wide input times and the pressed modifiers.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kmr_common/log/log.hpp"
#include "server/connection/connection.hpp"

#include <algorithm>

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using protocol::SessionKind;
using vorix::PhysicalKey;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

constexpr int32_t kClickMask = 10;

bool tracked_modifier(PhysicalKey k) {
  static constexpr std::array<PhysicalKey, 8> kTracked{
      PhysicalKey::kAlt,     PhysicalKey::kAltGr,    PhysicalKey::kControlLeft, PhysicalKey::kControlRight,
      PhysicalKey::kMetaLeft, PhysicalKey::kMetaRight, PhysicalKey::kShiftLeft,  PhysicalKey::kShiftRight};
  return std::find(kTracked.begin(), kTracked.end(), k) != kTracked.end();
}

}  // namespace

asio::awaitable<void> Connection::on_input(kmr::Message msg) {
  const bool os_login = msg.has_os_login();
  if (!os_login && kind_ == SessionKind::kCameraView) co_return;
  if (auto_disconnect_) auto_disconnect_->first = now();
  const bool keyboard = perms_.keyboard && !choices_.disable_keyboard;
  InputTimes& times = env_.input_times ? *env_.input_times : InputTimes::global();
  const auto ms = static_cast<int64_t>(wall_ms());
  auto queue = [&](InputItem item) {
    if (input_) (void)input_->send(std::move(item));
  };

  if (os_login) {
    if (keyboard) co_await on_os_login(msg.os_login());
    // The peer's password is not kept past this message.
    auto& l = msg.mut_os_login();
    if (!l.password.empty()) sodium_memzero(l.password.data(), l.password.size());
    co_return;
  }
  if (msg.has_mouse_event()) {
    MouseInput m;
    m.event = std::move(msg.mut_mouse_event());
    scale_pointer_position(displays_, m.event, static_cast<size_t>(std::max(current_display_, 0)));
    if (keyboard) {
      if (m.event.mask == kClickMask) {
        times.set_click(ms);
      } else {
        times.set_input(ms);
      }
      m.inject = true;
      m.show_cursor = choices_.show_my_cursor;
    } else if (choices_.show_my_cursor) {
      m.inject = false;
      m.show_cursor = true;
    } else {
      co_return;
    }
    m.conn_id = args_.id;
    if (login_request_) {
      m.peer_name = login_request_->my_name;
      m.cursor_colour = cursor_colour(login_request_->my_id, login_request_->my_platform);
    }
    queue(std::move(m));
    co_return;
  }
  if (!keyboard) co_return;
  times.set_input(ms);
  if (msg.has_pointer_device_event()) {
    queue(PointerInput{std::move(msg.mut_pointer_device_event()), args_.id});
    co_return;
  }
  if (!msg.has_key_event()) co_return;
  kmr::KeyEvent& k = msg.mut_key_event();
  using KC = kmr::KeyEvent::UnionCase;
  const bool raw_code = (k.mode == kmr::KeyboardMode::Map && k.has_chr() && k.chr() < 0x10000) ||
                        (k.mode == kmr::KeyboardMode::Translate && k.has_chr());
  if (raw_code) {
    // Held is down without the press flag: a press is injected as a down and an up.
    if (const auto* row = vorix::row_of_mac(k.chr()); row && tracked_modifier(row->key)) {
      if (k.down && !k.press) {
        pressed_keys_.insert(row->key);
      } else {
        pressed_keys_.erase(row->key);
      }
    }
  }
  const KC c = k.union_case();
  const bool press =
      k.press && (c == KC::kControlKey || c == KC::kChr || c == KC::kWin2winHotkey || c == KC::kNone);
  queue(KeyInput{std::move(k), press});
}

asio::awaitable<void> Connection::on_os_login(const kmr::OSLogin& l) {
  auto op = blocking_pool().run([check = env_.at_logon_or_locked]() -> kmr_common::Result<bool> { return check(); });
  auto at_login = co_await std::move(op);
  if (!at_login.ok()) {
    if (auto line = os_login_failed_.check(now())) {
      KMR_LOG_ERROR(logger, "{}",
                    kmr_common::config::with_occurrence_count("Failed to check the logon screen: " + at_login.error(),
                                                              *line));
    }
    co_return;
  }
  if (!*at_login) {
    if (auto n = os_login_dropped_.check(now())) {
      KMR_LOG_INFO(logger, "{}",
                   kmr_common::config::with_occurrence_count("Auto login dropped, not at the logon or lock screen", *n));
    }
    co_return;
  }
  InputTimes& times = env_.input_times ? *env_.input_times : InputTimes::global();
  if (input_) {
    // The input thread wipes the typed text once it is injected.
    kmr::KeyEvent typed;
    typed.set_seq(l.password);
    (void)input_->send(KeyInput{std::move(typed), false});
  }
  const auto ms = static_cast<int64_t>(wall_ms());
  times.set_click(ms);
  times.set_input(ms);
  kmr::KeyEvent enter;
  enter.set_control_key(kmr::ControlKey::Return);
  if (input_) (void)input_->send(KeyInput{std::move(enter), true});
}

void Connection::on_block_input(OptionUpdatePlan::BlockInput request) {
  using BI = OptionUpdatePlan::BlockInput;
  using State = kmr::BackNotification::BlockInputState;
  const bool on = request == BI::kBlock || request == BI::kRefuseOn;
  kmr::BackNotification n;
  if (request == BI::kRefuseOn || request == BI::kRefuseOff) {
    n.set_block_input_state(on ? State::BlkOnFailed : State::BlkOffFailed);
    n.details = "No permission";
  } else {
    kmr_common::Status done = kmr_common::make_error("blocking input is not available on this machine");
    // A quick request to the local X server, made here so that a block and
    // the unblock after it are carried out in their order.
    if (env_.block_input) {
      if (on) input_block_asked_ = true;
      done = env_.block_input(args_.id, on);
    }
    if (done.ok()) {
      n.set_block_input_state(on ? State::BlkOnSucceeded : State::BlkOffSucceeded);
    } else {
      KMR_LOG_WARN(logger, "#{} {}", args_.id, done.error());
      n.set_block_input_state(on ? State::BlkOnFailed : State::BlkOffFailed);
      n.details = done.error();
    }
  }
  kmr::Misc misc;
  misc.set_back_notification(std::move(n));
  kmr::Message m;
  m.set_misc(std::move(misc));
  inner_->send(std::move(m));
}

// The modifiers the peer still held go up with it, so the local keyboard is not left stuck.
void Connection::release_pressed_keys() {
  for (const PhysicalKey key : std::exchange(pressed_keys_, {})) {
    const auto* row = vorix::row_of_key(key);
    if (!row || !input_) continue;
    kmr::KeyEvent up;
    up.mode = kmr::KeyboardMode::Map;
    up.set_chr(row->mac);
    (void)input_->send(KeyInput{std::move(up), false});
  }
}

}  // namespace marivolte::server::connection
