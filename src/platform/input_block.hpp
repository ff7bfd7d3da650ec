// Blocking the local user's input while a peer controls the machine: while
// blocked, the machine's own keyboards and pointers send nothing, and what is
// injected for a peer still arrives.
//
// The Linux backend opens its own xcb connection to the X server named by
// $DISPLAY (or the name given) and disables the server's physical slave
// keyboards and pointers through XInput 2 (their "Device Enabled" property),
// never the XTEST devices that injection uses; unblock() enables exactly the
// devices block() disabled, and so does destruction.
// Threading: one thread at a time (its owner holds a lock around each call).
#pragma once

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

class InputBlocker {
 public:
  virtual ~InputBlocker() = default;
  virtual kmr_common::Status block() = 0;
  virtual kmr_common::Status unblock() = 0;
};

// An empty name means $DISPLAY; without an X server or XInput 2 the error
// says that it is "not available on this machine".
kmr_common::Result<std::unique_ptr<InputBlocker>> make_input_blocker(const std::string& display_name = {});

// For a process that puts input back after its owner died: the devices
// block() would switch off now, and switching devices on again (one gone
// meanwhile is skipped).
kmr_common::Result<std::vector<uint16_t>> local_input_devices(const std::string& display_name);
kmr_common::Status enable_input_devices(const std::string& display_name, const std::vector<uint16_t>& ids);

// A keeper's body (platform/restore_keeper.hpp) for blocked input: the
// display's name as the owner's line; notes the devices that are on and
// switches them on again should the owner die with input blocked, then
// removes the owner's `note` of them: a later server must not switch on
// what was switched off after.
kmr_common::Status run_input_keeper(const std::filesystem::path& note);

}  // namespace platform
