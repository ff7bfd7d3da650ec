// The controlled side's key tables: the peer's ControlKey values as input
// keys, the macOS modifier flags of a modifier list, and the side-specific
// modifier pairs that the fix-up and the crash release walk. Immutable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/message.hpp"
#include "vorix/keys/input_key.hpp"

namespace marivolte::server::input_service {

// Alt .. NumpadEnter by name (Menu as Alt), RShift/RControl/RAlt as the right
// keys; nothing for Unknown, the volume and power keys, CtrlAltDel and LockScreen.
std::optional<vorix::InputKey> control_key_map(int64_t control_key);
uint64_t modifier_flags(const std::vector<kmr::ControlKey>& modifiers);

struct SideModifier {
  kmr::ControlKey own;
  vorix::NamedKey key;
  vorix::NamedKey twin;
  kmr::ControlKey klass;
};
extern const std::array<SideModifier, 8> kSideModifiers;

}  // namespace marivolte::server::input_service
