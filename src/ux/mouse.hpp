// The UI's mouse messages: a JSON object of texts turned into the peer's
// MouseEvent (rarely two), with the tracked modifiers, the session's wheel
// reversal and button swap, and the relative-mouse-mode switch.
#pragma once

#include <string_view>

#include "keyboard/grab.hpp"
#include "keyboard/keyboard.hpp"
#include "ui_session_interface/session.hpp"

namespace marivolte::ux {

// Mask values of the peer's MouseEvent: type in the low three bits, button above.
inline constexpr int32_t kMouseTypeDown = 1;
inline constexpr int32_t kMouseButtonLeft = 1;
inline constexpr int32_t kMouseButtonRight = 2;

// The whole message; `session` is looked up after the relative-mode marker
// has had its say (none: nothing is sent).
void send_mouse_message(std::string_view msg, const std::function<std::shared_ptr<ui_session_interface::Session>()>& session,
                        keyboard::Keyboard& kb, keyboard::Grab& grab);

}  // namespace marivolte::ux
