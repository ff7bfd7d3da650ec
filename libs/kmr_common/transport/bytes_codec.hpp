// BytesCodec: the 1 to 4 byte length header that cuts byte streams into frames.
//
// Wire format: a little-endian header H of k bytes, k - 1 in its two lowest
// bits and the payload length in H >> 2, then the payload. The encoder always
// writes the shortest header; the decoder accepts any of the four sizes.
// Peer and server connections (FramedStream) and the IPC sockets share it.
//
// The decoder is incremental: it consumes nothing until a whole header is
// buffered, remembers the length of a header it has consumed, and refuses a
// length above its packet limit before anything is allocated. Owned by one
// framed reader/writer; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kmr_common {

// The largest length a 4-byte header can carry.
inline constexpr size_t kMaxFrameLength = 0x3FFFFFFF;

// Bytes received but not yet handed out as frames. Consumed from the front;
// the space in front is reclaimed when a read needs room at the end.
class ReadBuffer {
 public:
  const uint8_t* data() const { return buf_.data() + head_; }
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  void consume(size_t n);
  // Removes the first n bytes and returns them as a frame.
  Bytes take(size_t n);
  // Makes room for n more bytes without growing later; "out of memory" when
  // the allocation fails.
  Status reserve_more(size_t n);
  // A writable tail of at least min_room bytes (grown as needed) for a read;
  // commit() then keeps the first n of them.
  Result<std::span<uint8_t>> prepare(size_t min_room);
  void commit(size_t n);
  void append(std::span<const uint8_t> bytes);

 private:
  void compact();
  std::vector<uint8_t, UninitAllocator<uint8_t>> buf_;
  size_t head_ = 0;
  size_t prepared_ = 0;
};

// A header read off the front of a byte run.
struct FrameHeader {
  size_t header_len = 0;   // 1 to 4
  size_t payload_len = 0;
};

class BytesCodec {
 public:
  // The header at the front of `bytes`; nothing until all of it is there.
  static std::optional<FrameHeader> read_header(std::span<const uint8_t> bytes);
  // Shortest header for a length; 0 for lengths above kMaxFrameLength.
  static size_t header_len(size_t payload_len);
  // Writes the shortest header for a length; returns its size, 0 above kMaxFrameLength.
  static size_t encode_header(size_t payload_len, std::array<uint8_t, 4>& out);

  // Appends one frame to out; "Overflow" (nothing appended) above kMaxFrameLength.
  Status encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const;
  // One frame off the front of in, or nothing until more bytes arrive;
  // "Too big packet" (the header stays buffered) above the packet limit.
  Result<std::optional<Bytes>> decode(ReadBuffer& in);
  // As decode, but the frame stays in place: its n bytes are the front of
  // `in`, and the caller consumes them once done with them.
  Result<std::optional<size_t>> decode_in_place(ReadBuffer& in);

  void set_packet_limit(size_t limit) { packet_limit_ = limit; }
  size_t packet_limit() const { return packet_limit_; }
  // From now on no headers are written or expected. One way only.
  void set_raw() { raw_mode_ = true; }
  bool raw_mode() const { return raw_mode_; }
  // A header was consumed and its payload is still incomplete.
  bool mid_frame() const { return awaiting_.has_value(); }
  // The payload length of that header, which the caller now reads itself;
  // the decoder then expects the next header.
  size_t release_frame() {
    const size_t n = awaiting_.value_or(0);
    awaiting_.reset();
    return n;
  }
  size_t awaiting_length() const { return awaiting_.value_or(0); }

 private:
  std::optional<size_t> awaiting_;  // payload length of a consumed header
  size_t packet_limit_ = SIZE_MAX;
  bool raw_mode_ = false;
};

}  // namespace kmr_common
