// Data over a framed stream, with the raw block frames of the connection-manager link.
//
// Every message is one frame holding its JSON text. A FS WriteBlock and a
// FileBlockFromCM are each followed at once by one raw frame holding the block's
// bytes (an empty block gives an empty frame); their JSON carries no bytes.
// write_message and read_message keep the two frames together, so the one task
// that writes a link and the one task that reads it never split them.
//
// A frame that does not decode is dropped on most channels. On the
// connection-manager link it closes the link instead: had a WriteBlock's JSON
// been dropped, the raw frame after it (file bytes from the peer) would be read
// as the next command.
//
// FrameSink / FrameSource are the stream framing as this layer needs it; the
// IPC channels implement them over their sockets. Calls on one sink or source
// come from one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ipc/data.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Writes one frame whose payload is `payload` (possibly empty).
  virtual kmr_common::Status write_frame(std::span<const uint8_t> payload) = 0;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame's payload, or nothing when the stream has ended.
  virtual kmr_common::Result<std::optional<kmr_common::Bytes>> read_frame() = 0;
};

enum class UndecodableFrame { kDrop, kCloseLink };

// The connection-manager channel ("_cm") closes on an undecodable frame; the others drop it.
UndecodableFrame undecodable_frame_policy(std::string_view channel_postfix);

// One Data value as one JSON frame (IpcConnection::send).
kmr_common::Status send_data(FrameSink& sink, const Data& d);
// Bytes unchanged as one frame (IpcConnection::send_raw).
kmr_common::Status send_raw(FrameSink& sink, std::span<const uint8_t> bytes);
// send_data, then the block frame for a WriteBlock or a FileBlockFromCM.
kmr_common::Status write_message(FrameSink& sink, const Data& d);

// The next frame unchanged (IpcConnection::next_raw); "reset by the peer" at the end.
kmr_common::Result<kmr_common::Bytes> read_raw(FrameSource& source);
// The next message, its block frame read into `data` where it has one. Nothing
// when an undecodable frame was dropped; an error at the end of the stream,
// on a read failure, or on an undecodable frame when the policy closes the link.
kmr_common::Result<std::optional<Data>> read_message(FrameSource& source, UndecodableFrame policy);

}  // namespace marivolte::ipc
