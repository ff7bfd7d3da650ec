// The process's privacy mode as the server's parts see it: one registry over
// the X11 screen blackout (made on first turn-on), the connections' view of
// it, and the holder view the video service reads.
//
// Created on first use and kept to the end of the process. Any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/display_modes.hpp"
#include "privacy_mode/registry.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server {

privacy_mode::Registry& process_privacy_registry();

// The connections' privacy-mode layer over `registry`; close_others() asks the
// other authorised remote-control connections of `shared` to close.
std::shared_ptr<connection::PrivacyModeLayer> privacy_layer(privacy_mode::Registry& registry,
                                                            connection::SharedState& shared);
std::shared_ptr<platform::PrivacyMode> privacy_holder(privacy_mode::Registry& registry);
// The registry's holder_lost: the holder's peer is told its privacy mode went off.
std::function<void(int32_t)> tell_holder_lost(connection::SharedState& shared);

}  // namespace marivolte::server
