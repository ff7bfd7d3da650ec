// The key names of the UI's toolbar and soft keyboard ("VK_A", "VK_F1",
// "VK_NUMPAD0", "CTRL_ALT_DEL", "LOCK_SCREEN", ...): a named control key or
// a character code. One table, read by session_input_key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/message.hpp"

namespace marivolte::ux {

std::optional<std::variant<kmr::ControlKey, uint32_t>> key_of_name(std::string_view name);

}  // namespace marivolte::ux
