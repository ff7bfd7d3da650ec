#include "client/input_senders.hpp"

#include <sodium.h>

#include "protocol/input.hpp"

namespace marivolte::client {
namespace {

std::vector<kmr::ControlKey> modifiers(bool alt, bool ctrl, bool shift, bool command) {
  std::vector<kmr::ControlKey> out;
  protocol::add_held_modifiers(out, protocol::HeldModifiers{alt, shift, ctrl, command});
  return out;
}

}  // namespace

void send_mouse(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift, bool command,
                InputSink& session) {
  kmr::MouseEvent e;
  e.mask = mask;
  e.x = x;
  e.y = y;
  e.modifiers = modifiers(alt, ctrl, shift, command);
  if (session.get_toggle_option("allow_swap_key")) protocol::swap_control_and_command(e);
  kmr::Message m;
  m.set_mouse_event(std::move(e));
  session.send(std::move(m));
}

void send_pointer_device_event(kmr::PointerDeviceEvent event, bool alt, bool ctrl, bool shift, bool command,
                               InputSink& session) {
  for (kmr::ControlKey k : modifiers(alt, ctrl, shift, command)) event.modifiers.push_back(k);
  kmr::Message m;
  m.set_pointer_device_event(std::move(event));
  session.send(std::move(m));
}

void activate_remote_os(InputSink& session, bool left_click, const Sleep& sleep) {
  using protocol::MouseKind;
  const int32_t button = left_click ? protocol::kLeft : protocol::kRight;
  send_mouse(protocol::mouse_mask(MouseKind::kUp, protocol::kLeft), 0, 0, false, false, false, false, session);
  sleep(kActivatePause);
  send_mouse(protocol::mouse_mask(MouseKind::kMove), 0, 0, false, false, false, false, session);
  sleep(kActivatePause);
  send_mouse(protocol::mouse_mask(MouseKind::kMove), 3, 3, false, false, false, false, session);
  sleep(kActivatePause);
  send_mouse(protocol::mouse_mask(MouseKind::kDown, button), 0, 0, false, false, false, false, session);
  send_mouse(protocol::mouse_mask(MouseKind::kUp, button), 0, 0, false, false, false, false, session);
}

OsPasswordInput::OsPasswordInput(std::string password, InputSink& session, Sleep sleep)
    : thread_([password = std::move(password), &session, sleep = std::move(sleep)]() mutable {
        activate_remote_os(session, !password.empty(), sleep);
        sleep(kPasswordDelay);
        if (!password.empty()) session.input_os_password(password);
        sodium_memzero(password.data(), password.size());
      }) {}

OsPasswordInput::~OsPasswordInput() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace marivolte::client
