// Display modes and the privacy-mode holder as the server's display and video
// services see them.
//
// DisplayModes lists and switches a display's modes (the display is named by
// its platform id in decimal), over XRandR. PrivacyMode tells which
// connection holds privacy mode (the server's privacy-mode registry).
// Threading: implementations lock their own state; any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace platform {

class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  virtual std::vector<kmr::Resolution> display_resolutions(const std::string& display_name) = 0;
  virtual kmr_common::Status change_resolution(const std::string& display_name, uint32_t width, uint32_t height) = 0;
};

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  // The id of the connection that holds privacy mode, none when nobody does.
  virtual std::optional<int32_t> privacy_mode_conn_id() = 0;
};

// A display's name as its id: unsigned 32-bit decimal, an optional leading "+".
kmr_common::Result<uint32_t> parse_display_name(std::string_view name);
// What the peer is offered of a display's modes: widest first, then tallest;
// each size once; with 16 or more sizes, none narrower than 800.
std::vector<kmr::Resolution> offered_resolutions(std::vector<kmr::Resolution> modes);

// `display` empty: the one named by DISPLAY. Each call opens its own connection.
kmr_common::Result<std::unique_ptr<DisplayModes>> make_display_modes(const std::string& display = {});

}  // namespace platform
