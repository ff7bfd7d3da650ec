// The file clipboard between a peer connection and the file clipboard
// library: which peer messages go to the pasting side (the pasteboard
// context) and which are requests for files copied here (the local file
// server), and the answers to the latter.
//
// The controlled-side connection calls it with ClipboardSide::Host and its
// connection id, the controlling-side session with Client and the id its
// channel got; each sends the returned messages to its peer in order. The
// context holder is process-wide; any thread may call in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard/pasteboard_context.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::clipboard_file {

enum class ClipboardSide { Host = 0, Client = 1 };
std::string_view side_text(ClipboardSide side);  // "host", "client"

// The message for the peer that carries one clipboard-file record.
kmr::Message convert_clipboard_data(kmr::Cliprdr record);
// A peer's message as a record; none for `files` (only we send those) or an
// empty union.
std::optional<kmr::Cliprdr> convert_clipboard_message(const kmr::Cliprdr& msg);

// The answers to a peer's request about files copied here.
std::vector<kmr::Message> handle_clip_file_msg(ClipboardSide side, const kmr::Cliprdr& record, int32_t conn_id,
                                               ::clipboard::LocalFileServer& server = ::clipboard::local_file_server());

// The pasteboard context, made on the first peer message that needs it.
class FileClipboardContext {
 public:
  using Factory = std::function<kmr_common::Result<std::unique_ptr<::clipboard::PasteboardContext>>()>;
  explicit FileClipboardContext(Factory factory) : factory_(std::move(factory)) {}
  kmr_common::Status recreate_file_clipboard_context();
  // Hands a peer message to the context; without one it is dropped.
  kmr_common::Status send_clip_file_to_context(int32_t conn_id, const kmr::Cliprdr& record);
  // Asks the context, if there is one, to drop the placeholder it handed out.
  kmr_common::Status empty_clipboard(int32_t conn_id);

 private:
  Factory factory_;
  std::mutex mu_;  // held for each hand-over, so messages reach the context in order
  std::unique_ptr<::clipboard::PasteboardContext> context_;
};

// What a connection or session does with its peer's Cliprdr message: content
// the peer copied goes to the context (an error is logged), requests for our
// files are answered. Returns the messages for the peer.
std::vector<kmr::Message> dispatch_peer_clip_file(ClipboardSide side, int32_t conn_id, const kmr::Cliprdr& msg,
                                                  FileClipboardContext& context,
                                                  ::clipboard::LocalFileServer& server = ::clipboard::local_file_server());

}  // namespace marivolte::clipboard_file
