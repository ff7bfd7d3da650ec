#include "variz/capture/frame_slot.hpp"

#include <gtest/gtest.h>

#include "variz/capture/capturer.hpp"

namespace variz {
namespace {

// Counts the buffers that are still held, to see which pictures were released.
struct Buffers {
  int live = 0;
};

class CountedBuffer final : public FrameBuffer {
 public:
  CountedBuffer(Buffers& b, std::vector<uint8_t> bytes) : b_(b), bytes_(std::move(bytes)) { ++b_.live; }
  ~CountedBuffer() override { --b_.live; }
  std::span<const uint8_t> bytes() const override { return bytes_; }

 private:
  Buffers& b_;
  std::vector<uint8_t> bytes_;
};

class SlotCapture : public ::testing::Test {
 protected:
  // A 2x2 BGRA picture filled with one byte value.
  void park(uint8_t fill, uint32_t width = 2, uint32_t height = 2) {
    slot.park(PendingFrame{std::make_unique<CountedBuffer>(buffers, std::vector<uint8_t>(16, fill)), width * 4,
                           width, height});
  }
  kmr_common::Result<CaptureFrame> take() { return take_newest(slot, last, Pixfmt::BGRA); }
  static bool blocked(const kmr_common::Result<CaptureFrame>& r) { return !r.ok() && is_would_block(r.error_value()); }

  Buffers buffers;
  FrameSlot slot;
  LastPixels last;
};

TEST_F(SlotCapture, WouldBlockBeforeTheFirstFrame) { EXPECT_TRUE(blocked(take())); }

TEST_F(SlotCapture, OneFramePerPictureThenWouldBlock) {
  park(1);
  auto f = take();
  ASSERT_TRUE(f.ok()) << f.error();
  const auto& p = std::get<PixelFrame>(*f);
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.stride, 8u);
  EXPECT_EQ(p.pixfmt, Pixfmt::BGRA);
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), std::vector<uint8_t>(16, 1));
  EXPECT_EQ(stride(*f), std::vector<uint32_t>{8});
  EXPECT_EQ(buffers.live, 1);  // handed out as it is, not copied
  EXPECT_TRUE(blocked(take()));
  EXPECT_EQ(buffers.live, 1);
}

TEST_F(SlotCapture, UnchangedPictureIsReleasedWithoutAFrame) {
  park(5);
  ASSERT_TRUE(take().ok());
  park(5);
  EXPECT_EQ(buffers.live, 2);  // the one handed out and the one waiting
  EXPECT_TRUE(blocked(take()));
  EXPECT_EQ(buffers.live, 1);
  park(6);
  auto f = take();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(buffers.live, 1);  // the changed picture replaced the kept one
  EXPECT_EQ(std::get<PixelFrame>(*f).data[0], 6);
}

// A producer that reuses its own buffer hands in a view: the last picture is a copy.
TEST(LastPixelsCopy, ACopiedPictureOutlivesTheProducersBufferAndAKeptOneIsDropped) {
  Buffers buffers;
  LastPixels last;
  {
    auto b = std::make_unique<CountedBuffer>(buffers, std::vector<uint8_t>(8, 1));
    const auto view = b->bytes();
    ASSERT_TRUE(last.replace_if_changed(std::move(b), view));
  }
  EXPECT_EQ(buffers.live, 1);
  std::vector<uint8_t> reused(8, 1);
  EXPECT_FALSE(last.replace_if_changed(reused));  // the same bytes
  reused[3] = 2;
  EXPECT_TRUE(last.replace_if_changed(reused));
  EXPECT_EQ(buffers.live, 0);
  reused[3] = 9;  // the producer's next picture overwrites its buffer
  EXPECT_EQ(last.bytes()[3], 2);
}

TEST_F(SlotCapture, OnlyTheNewestOfSeveralIsHandedOut) {
  park(1);
  park(2);
  EXPECT_EQ(buffers.live, 1);  // the first was released when replaced
  park(3);
  EXPECT_EQ(buffers.live, 1);
  auto f = take();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<PixelFrame>(*f).data[0], 3);
  EXPECT_TRUE(blocked(take()));
}

TEST_F(SlotCapture, ProducerFailureComesOutOnce) {
  slot.park(kmr_common::make_error("X connection lost"));
  auto f = take();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "X connection lost");
  EXPECT_TRUE(blocked(take()));
}

TEST_F(SlotCapture, GeometryLargerThanTheBytesIsRefused) {
  park(1, 4, 4);  // 16 bytes cannot hold 4x4 pixels
  auto f = take();
  ASSERT_FALSE(f.ok());
  EXPECT_FALSE(is_would_block(f.error_value()));
}

TEST(CaptureFrameStride, OneEntryForPixelsNoneForTextures) {
  EXPECT_EQ(stride(CaptureFrame{PixelFrame{{}, 16, 4, 1, Pixfmt::RGBA}}), std::vector<uint32_t>{16});
  EXPECT_TRUE(stride(CaptureFrame{TextureFrame{1}}).empty());
}

}  // namespace
}  // namespace variz
