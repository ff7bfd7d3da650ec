// A block's message built around its bytes in their frame buffer must be
// byte for byte the Message the generated writer gives: every length field
// crosses its varint boundaries somewhere in the table.
#include "base/fs/block_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/fs/rules.hpp"

namespace base::fs {
namespace {

struct Case {
  size_t size;
  int32_t id;
  int32_t file_num;
  bool compressed;
  uint32_t blk_id = 0;
};

TEST(BlockFrame, TheMessageBuiltAroundTheBytesIsTheSerialisedMessage) {
  const Case cases[] = {
      {0, 7, 1, false},          {1, 7, 0, false},
      {127, 1, 2, false},        {128, 1, 2, true},
      {16383, 3, 0, false},      {16384, 3, 0, true},
      {16384 - 9, 3, 0, false},  // the block's length at its boundary, the response's past it
      {kFileBlockSize, 9, 4, false}, {kFileBlockSize, 9, 4, true},
      {37856, 9, 5, false},      // a file's short last block
      {100, -1, -2147483647 - 1, true},  // the longest id and file number
      {0, 0, 0, false},          {5, 2147483647, 2147483647, false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, id " << c.id << ", file " << c.file_num
                                    << (c.compressed ? ", compressed" : ""));
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
    kmr::FileTransferBlock whole;
    whole.id = c.id;
    whole.file_num = c.file_num;
    whole.compressed = c.compressed;
    whole.blk_id = c.blk_id;
    kmr::FileTransferBlock fields = whole;
    whole.data = kmr_common::Bytes(std::vector<uint8_t>(data));
    kmr::FileResponse r;
    r.set_block(std::move(whole));
    kmr::Message m;
    m.set_file_response(std::move(r));
    auto want = m.write_to_bytes();
    ASSERT_TRUE(want.ok()) << want.error();

    auto frame = new_block_frame(c.size);
    ASSERT_TRUE(frame.ok()) << frame.error();
    if (c.size > 0) std::memcpy(frame->data() + kBlockDataAt, data.data(), c.size);
    auto at = frame_block_message(fields, c.size, *frame);
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_GE(*at, kmr_common::kFrameFrontRoom);
    const kmr_common::Bytes got(std::span<const uint8_t>(frame->data() + *at, frame->size() - *at));
    EXPECT_EQ(got.hex(), want->hex());
  }
}

TEST(BlockFrame, AFrameWithoutRoomOrWithDataOfItsOwnIsRefused) {
  auto small = new_block_frame(10);
  ASSERT_TRUE(small.ok());
  kmr::FileTransferBlock fields;
  fields.id = 1;
  EXPECT_FALSE(frame_block_message(fields, 11, *small).ok());
  fields.data = kmr_common::Bytes::from_string("x");
  EXPECT_FALSE(frame_block_message(fields, 1, *small).ok());
}

}  // namespace
}  // namespace base::fs
