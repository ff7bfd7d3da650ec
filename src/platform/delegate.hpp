// What the host's application delegate hands to the core: opened links,
// reopen requests and clicks on the application icon. Every process of the
// application gets them; each passes them to the main window over the "_url"
// channel, which starts a new main window only when none answers. The
// hand-overs run on owned threads (common::run_url_link_thread), so the
// calls return at once. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/device_info.hpp"

extern "C" {
// `urls`: `count` UTF-8 texts (invalid bytes replaced); one hand-over each.
__attribute__((visibility("default"))) void handle_open_urls(const char* const* urls, size_t count);
// Hands an empty link to the main window; false: the host does nothing of its own.
__attribute__((visibility("default"))) bool service_should_handle_reopen();
}

namespace platform {

// In a "--cm", "--tray" or "--server" process: hands an empty link to the
// main window (or starts one); in the main window itself only the log line.
void handle_reopen_icon_click();

// The forms above with the process arguments (program path excluded) and
// the hand-over given.
void handle_open_urls(const std::vector<std::string>& urls, const marivolte::common::UrlLinkHandoff& handoff);
void handle_reopen_icon_click(const std::vector<std::string>& args, const marivolte::common::UrlLinkHandoff& handoff);

// ipc::send_url_scheme, then this executable with the link as its only argument.
marivolte::common::UrlLinkHandoff process_url_handoff();

}  // namespace platform
