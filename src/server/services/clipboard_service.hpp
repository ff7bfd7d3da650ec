// The controlled side's clipboard services, "clipboard" and "file-clipboard",
// on the server's service template: while a service has subscribers its body
// follows the local clipboard through the listener (subscribed under the
// service's name) and publishes each change. "clipboard" sends the content
// message to its subscribed connections; "file-clipboard" serves copied
// files as the current file list and sends the file format list through
// every file clipboard channel. Content that a connection wrote for its peer
// carries the owner marker and is never published back, nor is a remote
// paste's placeholder.
//
// Lifecycle: new_clipboard_service() starts the template's thread; a run of
// the body starts with the first subscriber and ends when the last one
// leaves (within the 333 ms event wait); a failed run (the clipboard cannot
// be opened) is retried after the template's back-off. The handle's last
// owner stops and joins the thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "server/services/service_tmpl.hpp"

namespace marivolte::clipboard {

inline constexpr std::string_view kClipboardService = "clipboard";
inline constexpr std::string_view kFileClipboardService = "file-clipboard";
inline constexpr std::chrono::milliseconds kEventWait{333};

struct ClipboardServiceDeps {
  // The machine's clipboard; an error fails the run of the body.
  std::function<kmr_common::Result<ClipboardHandles>()> open;
  ::clipboard::LocalFileServer* files = nullptr;      // unset: the process's
  ::clipboard::ClipFileChannels* channels = nullptr;  // unset: the process's
};

kmr_common::Result<server::services::ConnService> new_clipboard_service(
    std::string name, ClipboardServiceDeps deps,
    server::services::ServiceClock& clock = server::services::real_service_clock());

}  // namespace marivolte::clipboard
