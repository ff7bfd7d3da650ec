/*
 * Checks the framing codec in both directions: encode appends a header and the payload to an
 * output vector, and decode takes frames out of a ReadBuffer that may hold less or more than one.
 * The decoder has state: once a header is consumed it is in the middle of a frame until the
 * payload is complete, so one decoder must serve one stream in order. The tests also cover the
 * packet limit and raw mode, which has no headers.
 */
#include "kmr_common/transport/bytes_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kmr_common {
namespace {

// encode_header fills a buffer of the largest header size and returns how many bytes it used; only
// those are kept.
std::vector<uint8_t> header_of(size_t n) {
  std::array<uint8_t, 4> h{};
  size_t k = BytesCodec::encode_header(n, h);
  return {h.begin(), h.begin() + static_cast<ptrdiff_t>(k)};
}

// The low two bits of a header hold its size minus one, and the rest is the length, low byte
// first. For 300 that is 300 * 4 + 1 = 1201 = 0x04b1, written b1 04.
struct HeaderCase {
  size_t length;
  const char* hex;
};

// The lengths sit on both sides of each step: 63 is the last to fit one byte, 16383 two, 4194303
// three.
TEST(BytesCodec, ShortestHeaderForEachLength) {
  const HeaderCase cases[] = {
      {0, "00"},         {1, "04"},          {63, "fc"},          {64, "0101"},           {300, "b104"},
      {16383, "fdff"},   {16384, "020001"},  {4194303, "feffff"}, {4194304, "03000001"}, {1073741823, "ffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(header_of(c.length)).hex(), c.hex) << c.length;
    // Whole frames are built for the short lengths only, to avoid payloads of up to a gigabyte.
    if (c.length <= 300) {
      // A whole frame is the header, then the payload.
      std::vector<uint8_t> payload(c.length, 0xab), out;
      ASSERT_TRUE(BytesCodec().encode(payload, out).ok());
      EXPECT_EQ(Bytes(out).hex(), std::string(c.hex) + Bytes(payload).hex());
    }
    // The decoder reads back the length from those bytes.
    ReadBuffer in;
    auto h = Bytes::from_hex(c.hex);
    in.append(h.span());
    BytesCodec dec;
    auto r = dec.decode(in);
    ASSERT_TRUE(r.ok());
    // A length of zero is complete with its header and gives an empty frame at once; any other
    // length leaves the decoder waiting for its payload.
    if (c.length == 0) {
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE((*r)->empty());
    } else {
      EXPECT_FALSE(r->has_value());
      EXPECT_TRUE(dec.mid_frame());
      EXPECT_TRUE(in.empty()) << "header consumed";
    }
  }
}

// Two of the 32 header bits hold the header size, so 2^30 - 1 is the largest length, and
// header_len returns 0 for anything above.
TEST(BytesCodec, EncodeRefusesLengthsPastThirtyBits) {
  EXPECT_EQ(BytesCodec::header_len(1073741823), 4u);
  EXPECT_EQ(BytesCodec::header_len(1073741824), 0u);
  // A real 1 GiB payload is not needed: a span of that length is enough.
  BytesCodec c;
  // Starts with one byte in it, so that a header written before the refusal would show.
  std::vector<uint8_t> out{9};
  static const uint8_t byte = 0;
  // Only the length is real, so encode has to refuse before it reads the payload.
  std::span<const uint8_t> huge(&byte, size_t{1} << 30);
  auto st = c.encode(huge, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Overflow");
  EXPECT_EQ(out, std::vector<uint8_t>{9}) << "nothing appended";
}

TEST(BytesCodec, SplitHeaderAndPayloadDecodeAcrossCalls) {
  std::vector<uint8_t> payload(20000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  BytesCodec enc;
  std::vector<uint8_t> wire;
  ASSERT_TRUE(enc.encode(payload, wire).ok());
  // 20000 lies above 16383, so the header takes three bytes.
  ASSERT_EQ(wire.size(), payload.size() + 3);

  BytesCodec dec;
  ReadBuffer in;
  // Two of three header bytes: nothing, nothing consumed.
  in.append(std::span(wire).subspan(0, 2));
  auto r = dec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.size(), 2u);
  // Header complete plus part of the payload: header consumed, still no frame.
  in.append(std::span(wire).subspan(2, 1000));
  r = dec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Of the 1000 bytes added, one completed the header and 999 belong to the payload.
  EXPECT_EQ(in.size(), 999u);
  // The rest, plus the start of a next frame, which must stay buffered.
  in.append(std::span(wire).subspan(1002));
  const uint8_t next_frame_start[] = {0x08};
  in.append(next_frame_start);
  r = dec.decode(in);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->to_vector(), payload);
  EXPECT_EQ(in.size(), 1u);
  EXPECT_FALSE(dec.mid_frame());
}

TEST(BytesCodec, LongerHeaderThanNeededIsAccepted) {
  ReadBuffer in;
  // 0x17 is 23 = 5 * 4 + 3, so length 5 in a four-byte header where the single byte 14 would do.
  auto wire = Bytes::from_hex("17000000 0102030405");  // 4-byte header announcing 5
  in.append(wire.span());
  BytesCodec dec;
  auto r = dec.decode(in);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->hex(), "0102030405");
}

// The refused header stays in the buffer and the decoder outside a frame, so the same bytes can be
// decoded again once the limit is raised. The limit is inclusive: 300 passes at 300.
TEST(BytesCodec, PacketLimitRefusesBeforeConsumingTheHeader) {
  ReadBuffer in;
  auto wire = Bytes::from_hex("b104");  // 300
  in.append(wire.span());
  BytesCodec dec;
  dec.set_packet_limit(299);
  auto r = dec.decode(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too big packet");
  EXPECT_EQ(in.size(), 2u);
  dec.set_packet_limit(300);
  r = dec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(dec.mid_frame());
}

// Without headers there are no frame boundaries: decode hands out what is buffered as one piece.
TEST(BytesCodec, RawModeHasNoHeaders) {
  BytesCodec c;
  c.set_raw();
  std::vector<uint8_t> out;
  const uint8_t five[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(c.encode(five, out).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(five, five + 5));
  ReadBuffer in;
  // An empty buffer gives no frame rather than an empty one, so a caller can tell that nothing has
  // arrived.
  auto r = c.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  in.append(five);
  r = c.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->size(), 5u);
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace kmr_common
