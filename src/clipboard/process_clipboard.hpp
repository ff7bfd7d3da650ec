// The process's one clipboard: the machine's pasteboard (the X display of
// $DISPLAY), the access that serialises every read and write of it made
// here, the listener, and the file clipboard context that pastes a peer's
// files through the same pasteboard.
//
// Opened on first use; while the pasteboard cannot be opened every use
// fails with the reason and the next one tries again. Once open it lives
// until the process ends, and opens its display again when the X server
// behind it restarts (reopening_pasteboard.hpp). Any thread.
#pragma once

#include <cstdint>

#include "clipboard/content.hpp"
#include "clipboard/listener.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::clipboard {

kmr_common::Result<ClipboardHandles> process_clipboard();
// The pasting side of the file clipboard; its context is made on the first
// peer message that needs one (and fails while the clipboard cannot open).
clipboard_file::FileClipboardContext& process_file_clipboard_context();
// Takes a remote paste's placeholder off this process's clipboard and drops
// the pasting side's placeholder file, in the background; a failure is logged.
void try_empty_clipboard_files(ClipboardSide side, int32_t conn_id);

}  // namespace marivolte::clipboard
