// The X11 clipboard: the CLIPBOARD selection of one display.
//
// Two X connections of our own. The owner connection has a window that owns
// the selection after write() or offer_file_promise(), and a thread that
// answers other clients' SelectionRequests (TARGETS, TIMESTAMP, our data,
// INCR for data larger than one request) and counts XFixes selection
// notifications: every change of the owner, ours included, moves
// change_count(). The reader connection converts the selection for read() on
// the caller's thread, one read at a time; when we own the selection the
// read is answered from our own data.
//
// A read never waits on another client for long: an owner that does not
// answer a step within `step_timeout`, or a whole conversion within
// `conversion_timeout`, makes the read fail as an occupied clipboard. Data
// beyond `max_item_bytes` (also over INCR), answers of the wrong type or
// format, and a PNG that is not one are dropped item by item.
//
// Lifecycle: create → any thread reads, writes and offers → destruction
// stops and joins the owner thread (the selection is given up with the
// connection). Deadlines are read from the injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "platform/pasteboard.hpp"

namespace platform::x11 {

// One clipboard message carries at most 64 MiB; more is never worth reading.
inline constexpr size_t kMaxClipboardItemBytes = size_t{64} << 20;

struct PasteboardOptions {
  std::string display;  // empty: $DISPLAY
  const kmr_common::config::Clock* clock = nullptr;  // unset: the process clock
  std::chrono::milliseconds step_timeout{1000};
  std::chrono::milliseconds conversion_timeout{5000};
  // A requestor that takes no INCR chunk for this long is given up.
  std::chrono::milliseconds incr_send_timeout{5000};
  size_t max_item_bytes = kMaxClipboardItemBytes;
  // Data above this goes by INCR (also never above the server's request size).
  size_t incr_chunk_bytes = size_t{256} << 10;
};

kmr_common::Result<std::unique_ptr<SystemPasteboard>> make_x11_pasteboard(PasteboardOptions options);

}  // namespace platform::x11
