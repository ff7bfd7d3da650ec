// A file block's message built around its bytes where the file read put
// them: the bytes are sealed and written from that buffer, never copied into
// a message of their own. The wire bytes are those of the Message serialised
// whole.
#pragma once

#include <cstddef>

#include "base/message.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"

namespace base::fs {

// The longest header of a block's message: the Message's and the
// FileResponse's tags and lengths, the id (10 bytes when negative), the file
// number and the data's tag and length.
inline constexpr size_t kBlockHeaderRoom = 44;
// Where a block's bytes lie in its frame buffer: behind room for the header
// and the stream's framing.
inline constexpr size_t kBlockDataAt = kmr_common::kFrameFrontRoom + kBlockHeaderRoom;
// Room behind the bytes for the fields after them (compressed, blk_id).
inline constexpr size_t kBlockTrailerRoom = 8;

// A frame buffer for a block of up to n bytes, its bytes to go at kBlockDataAt.
kmr_common::Result<kmr_common::UninitVector> new_block_frame(size_t n);

// Writes the message of `fields` (a block whose data is empty) carrying the
// `size` bytes at kBlockDataAt of frame around them, and ends frame after
// it. Gives where the message starts, with kFrameFrontRoom bytes or more in
// front.
kmr_common::Result<size_t> frame_block_message(const kmr::FileTransferBlock& fields, size_t size,
                                               kmr_common::UninitVector& frame);

}  // namespace base::fs
