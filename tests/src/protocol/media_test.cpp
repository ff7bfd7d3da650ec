/*
 * Tests the checks on received cursor images, the choice of audio rate and channel count, and the
 * record of which cursor shapes were already sent. Cursor cases come from one helper that
 * compresses filler pixels, then go through validate_cursor_data or receive_cursor_data, which
 * keeps the id when the image is rejected.
 */
#include "protocol/media.hpp"

#include <gtest/gtest.h>

#include "zstd_fake.hpp"

namespace marivolte::protocol {
namespace {

using testing::zstd_compress;

// rgba_len is independent of w and h, so a case can carry too few or too many pixel bytes; a
// matching image needs w * h * 4.
kmr::CursorData cursor(int32_t w, int32_t h, int32_t hx, int32_t hy, size_t rgba_len) {
  kmr::CursorData c;
  c.width = w;
  c.height = h;
  c.hotx = hx;
  c.hoty = hy;
  c.colors = zstd_compress(std::vector<uint8_t>(rgba_len, 0x7f));
  return c;
}

TEST(CursorValidation, ChecksInOrderWithTheirTexts) {
  struct Case {
    kmr::CursorData c;
    std::optional<std::string> error;  // nothing: accepted
  };
  const size_t bound = ZSTD_compressBound(64);
  kmr::CursorData huge = cursor(4, 4, 0, 0, 64);
  huge.colors = testing::incompressible(ZSTD_compressBound(64) + 1);
  // A hotspot must lie inside the image, so 3,3 passes at 4x4 and 4,0 fails. At 0x5 the hotspot is
  // outside too, yet the size text wins because that check comes first.
  const Case cases[] = {
      {cursor(512, 1, 0, 0, 2048), std::nullopt},
      {cursor(513, 1, 0, 0, 2052), "invalid source size 513x1"},
      {cursor(0, 5, 0, 0, 0), "invalid source size 0x5"},
      {cursor(4, 4, 4, 0, 64), "hotspot (4,0) is outside the cursor image"},
      {cursor(4, 4, 3, 3, 64), std::nullopt},
      {cursor(4, 4, -1, 0, 64), "hotspot (-1,0) is outside the cursor image"},
      {huge, "compressed cursor data too large: " + std::to_string(bound + 1) + " bytes (limit " + std::to_string(bound) + ")"},
      {cursor(4, 4, 0, 0, 63), "invalid RGBA length: expected 64, got 63"},
  };
  for (const Case& tc : cases) {
    // Validation replaces the compressed colors with raw pixels in place, so it needs a mutable
    // copy; 512x1 ends as 2048 bytes.
    kmr::CursorData c = tc.c;
    auto s = validate_cursor_data(c);
    if (!tc.error) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(c.colors.size(), static_cast<size_t>(c.width * c.height * 4));
    } else {
      ASSERT_FALSE(s.ok()) << *tc.error;
      EXPECT_EQ(s.error(), *tc.error);
    }
  }
  kmr::CursorData too_long = cursor(4, 4, 0, 0, 65);  // more than the buffer holds
  EXPECT_FALSE(validate_cursor_data(too_long).ok());
  kmr::CursorData garbage = cursor(4, 4, 0, 0, 64);
  // Three bytes are far below the compressed size limit, so this input has to fail in
  // decompression.
  garbage.colors = kmr_common::Bytes::from_hex("01 02 03");
  EXPECT_FALSE(validate_cursor_data(garbage).ok());
}

TEST(Audio, FormatChoice) {
  // Rates round down to a supported one, so 22050 gives 16000 and not 24000; 0 still gives the
  // lowest, 8000.
  const std::pair<uint32_t, uint32_t> rates[] = {{44100, 24000}, {96000, 48000}, {11025, 8000}, {12000, 12000},
                                                 {16000, 16000}, {22050, 16000}, {48000, 48000}, {0, 8000}};
  for (auto [in, want] : rates) EXPECT_EQ(audio_sample_rate_for(in), want) << in;
  EXPECT_EQ(audio_channels_for(0), 1u);
  EXPECT_EQ(audio_channels_for(1), 1u);
  EXPECT_EQ(audio_channels_for(2), 2u);
  EXPECT_EQ(audio_channels_for(6), 2u);
}

TEST(CursorValidation, InvalidDataPassesOnlyTheId) {
  kmr::CursorData bad = cursor(600, 1, 0, 0, 2400);
  bad.id = 77;
  const ReceivedCursor r = receive_cursor_data(bad);
  EXPECT_EQ(r.id, 77u);
  EXPECT_FALSE(r.image);
  kmr::CursorData good = cursor(2, 2, 1, 1, 16);
  good.id = 78;
  const ReceivedCursor g = receive_cursor_data(good);
  ASSERT_TRUE(g.image);
  EXPECT_EQ(g.image->colors, kmr_common::Bytes(std::vector<uint8_t>(16, 0x7f)));
}

TEST(CursorShapes, FullDataOncePerConnection) {
  CursorShapesSent first, later;
  // Asking also marks the id as sent, so the order of these calls matters.
  EXPECT_TRUE(first.needs_full(5));
  EXPECT_FALSE(first.needs_full(5));  // only Message.cursor_id from now on
  EXPECT_TRUE(later.needs_full(5));   // a connection that joined later gets the image
}

}  // namespace
}  // namespace marivolte::protocol
