#include "base/fs/block_frame.hpp"

#include "kmr_common/protobuf/wire.hpp"
#include "kmr_common/transport/frame_buffer.hpp"

namespace base::fs {

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::UninitVector;
namespace wire = kmr_proto;

namespace {
// Tags as the generated writers give them: field number << 3 | wire type.
constexpr uint32_t kMessageFileResponse = (18u << 3) | 2u;
constexpr uint32_t kResponseBlock = (2u << 3) | 2u;
constexpr uint32_t kBlockId = 1u << 3;
constexpr uint32_t kBlockFileNum = 2u << 3;
constexpr uint32_t kBlockData = (3u << 3) | 2u;
constexpr uint32_t kBlockCompressed = 4u << 3;
constexpr uint32_t kBlockBlkId = 5u << 3;
}  // namespace

Result<UninitVector> new_block_frame(size_t n) {
  UninitVector frame;
  KMR_TRY(kmr_common::grow_frame_buffer(frame, kBlockDataAt + n + kBlockTrailerRoom));
  return frame;
}

Result<size_t> frame_block_message(const kmr::FileTransferBlock& fields, size_t size, UninitVector& frame) {
  if (!fields.data.empty()) return make_error("the block's data is not in its frame");
  if (frame.size() < kBlockDataAt + size + kBlockTrailerRoom) return make_error("the block's frame is too small");
  // The generated writer leaves out fields at their defaults, in field order.
  size_t head = 0, tail = 0;
  if (fields.id != 0) head += 1 + wire::int32_size(fields.id);
  if (fields.file_num != 0) head += 1 + wire::sint32_size(fields.file_num);
  if (size != 0) head += 1 + wire::varint_size(size);
  if (fields.compressed) tail += 2;
  if (fields.blk_id != 0) tail += 1 + wire::varint_size(fields.blk_id);
  const uint64_t block_len = head + size + tail;
  const uint64_t response_len = wire::varint_size(kResponseBlock) + wire::varint_size(block_len) + block_len;
  head += wire::varint_size(kMessageFileResponse) + wire::varint_size(response_len) +
          wire::varint_size(kResponseBlock) + wire::varint_size(block_len);
  if (head > kBlockHeaderRoom) return make_error("the block's header does not fit");
  const size_t at = kBlockDataAt - head;
  wire::OutputStream out(std::span<uint8_t>(frame.data() + at, head));
  out.write_tag(kMessageFileResponse);
  out.write_varint(response_len);
  out.write_tag(kResponseBlock);
  out.write_varint(block_len);
  if (fields.id != 0) {
    out.write_tag(kBlockId);
    out.write_int32(fields.id);
  }
  if (fields.file_num != 0) {
    out.write_tag(kBlockFileNum);
    out.write_sint32(fields.file_num);
  }
  if (size != 0) {
    out.write_tag(kBlockData);
    out.write_varint(size);
  }
  wire::OutputStream after(std::span<uint8_t>(frame.data() + kBlockDataAt + size, tail));
  if (fields.compressed) {
    after.write_tag(kBlockCompressed);
    after.write_varint(1);
  }
  if (fields.blk_id != 0) {
    after.write_tag(kBlockBlkId);
    after.write_varint(fields.blk_id);
  }
  if (!out.ok() || !after.ok() || out.space_left() != 0 || after.space_left() != 0)
    return make_error("the block's message did not fit its frame");
  frame.resize(kBlockDataAt + size + tail);
  return at;
}

}  // namespace base::fs
