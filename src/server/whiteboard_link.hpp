// The background server's whiteboard: one process-wide client whose link is
// the "_whiteboard" channel of an overlay process ("--whiteboard", this
// executable) that it starts when none answers, and the two adapters the
// connections (a peer shows its pointer or no longer) and the input service
// (the peer's moves and clicks) use.
//
// Made on first use and kept to the end of the process: its start-up may wait
// without limit for a console user, so it is never torn down under a waiting
// thread at exit. Any thread calls these.
#pragma once

#include <cstdint>

#include "kmr_common/base/result.hpp"
#include "server/input_service/input_service.hpp"
#include "whiteboard/client.hpp"

namespace marivolte::server {

// Connects to a running overlay or starts one and connects to it.
kmr_common::Result<std::unique_ptr<whiteboard::Link>> open_whiteboard_link();
// Root's link: the console user's "_whiteboard" socket, taken only when its
// listener is that user running our executable.
kmr_common::Result<std::unique_ptr<whiteboard::Link>> connect_console_whiteboard(uint32_t console_uid);

whiteboard::Client& process_whiteboard();
// The connection's hook: the key "<id>-cursor" is registered or unregistered.
void whiteboard_show(int32_t conn_id, bool on);
input_service::Whiteboard& process_whiteboard_input();

}  // namespace marivolte::server
