#include "kmr_common/transport/bytes_codec.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kmr_common {

namespace {

// A header announcing a large frame reserves at most this much in advance;
// the buffer grows further only as bytes arrive.
constexpr size_t kMaxReserveAhead = 262144;
// An empty buffer keeps up to this much capacity for the next frames; one
// huge frame must not pin its size for the rest of the connection.
constexpr size_t kKeepCapacity = size_t{8} << 20;

}  // namespace

void ReadBuffer::compact() {
  if (head_ == 0) return;
  if (head_ == buf_.size()) {
    buf_.clear();
  } else {
    std::memmove(buf_.data(), buf_.data() + head_, buf_.size() - head_);
    buf_.resize(buf_.size() - head_);
  }
  head_ = 0;
}

void ReadBuffer::consume(size_t n) {
  head_ += std::min(n, size());
  if (head_ == buf_.size()) {
    buf_.clear();
    if (buf_.capacity() > kKeepCapacity) buf_.shrink_to_fit();
    head_ = 0;
  }
  // Otherwise the space in front waits until a read needs it: moving the
  // frames behind after each one taken cost the receiver a second copy of
  // its stream.
}

Bytes ReadBuffer::take(size_t n) {
  n = std::min(n, size());
  Bytes out(std::span<const uint8_t>(data(), n));
  consume(n);
  return out;
}

Status ReadBuffer::reserve_more(size_t n) {
  if (buf_.capacity() - buf_.size() < n) compact();
  try {
    if (buf_.capacity() - buf_.size() < n) buf_.reserve(buf_.size() + n);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory");
  } catch (const std::length_error&) {
    return make_error("out of memory");
  }
  return ok_status();
}

Result<std::span<uint8_t>> ReadBuffer::prepare(size_t min_room) {
  // Moving the bytes to the front pays when it frees at least as much room
  // as it copies; otherwise the buffer grows (up to kKeepCapacity). Frames
  // opened while the next ones are read behind them leave a few hundred KiB
  // behind each, which moving at every frame cost the receiver another copy
  // of the stream.
  if (head_ > 0 && buf_.capacity() - buf_.size() < min_room &&
      (head_ >= size() || buf_.size() + min_room > kKeepCapacity))
    compact();
  size_t old = buf_.size();
  try {
    // Use whatever capacity is already there, at least min_room.
    size_t room = std::max(min_room, buf_.capacity() - old);
    buf_.resize(old + room);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory");
  } catch (const std::length_error&) {
    return make_error("out of memory");
  }
  prepared_ = buf_.size() - old;
  return std::span<uint8_t>(buf_.data() + old, prepared_);
}

void ReadBuffer::commit(size_t n) {
  n = std::min(n, prepared_);
  buf_.resize(buf_.size() - prepared_ + n);
  prepared_ = 0;
}

void ReadBuffer::append(std::span<const uint8_t> bytes) {
  compact();
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

size_t BytesCodec::header_len(size_t n) {
  if (n <= 0x3F) return 1;
  if (n <= 0x3FFF) return 2;
  if (n <= 0x3FFFFF) return 3;
  if (n <= kMaxFrameLength) return 4;
  return 0;
}

size_t BytesCodec::encode_header(size_t n, std::array<uint8_t, 4>& out) {
  size_t k = header_len(n);
  if (k == 0) return 0;
  uint32_t h = static_cast<uint32_t>(n << 2) | static_cast<uint32_t>(k - 1);
  for (size_t i = 0; i < k; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return k;
}

Status BytesCodec::encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const {
  try {
    if (raw_mode_) {
      out.insert(out.end(), payload.begin(), payload.end());
      return ok_status();
    }
    std::array<uint8_t, 4> header{};
    size_t k = encode_header(payload.size(), header);
    if (k == 0) return make_error("Overflow");
    out.reserve(out.size() + k + payload.size());
    out.insert(out.end(), header.begin(), header.begin() + static_cast<ptrdiff_t>(k));
    out.insert(out.end(), payload.begin(), payload.end());
  } catch (const std::bad_alloc&) {
    return make_error("out of memory");
  }
  return ok_status();
}

std::optional<FrameHeader> BytesCodec::read_header(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t k = (bytes[0] & 3u) + 1;
  if (bytes.size() < k) return std::nullopt;
  uint32_t h = 0;
  for (size_t i = 0; i < k; ++i) h |= uint32_t{bytes[i]} << (8 * i);
  return FrameHeader{k, h >> 2};
}

Result<std::optional<size_t>> BytesCodec::decode_in_place(ReadBuffer& in) {
  if (raw_mode_) {
    if (in.empty()) return std::optional<size_t>();
    return std::optional<size_t>(in.size());
  }
  if (!awaiting_) {
    const std::optional<FrameHeader> header = read_header({in.data(), in.size()});
    if (!header) return std::optional<size_t>();
    const size_t n = header->payload_len;
    if (n > packet_limit_) return make_error("Too big packet");
    in.consume(header->header_len);
    awaiting_ = n;
    size_t missing = n > in.size() ? n - in.size() : 0;
    KMR_TRY(in.reserve_more(std::min(missing, kMaxReserveAhead)));
  }
  if (in.size() < *awaiting_) return std::optional<size_t>();
  size_t n = *awaiting_;
  awaiting_.reset();
  return std::optional<size_t>(n);
}

Result<std::optional<Bytes>> BytesCodec::decode(ReadBuffer& in) {
  KMR_TRY_ASSIGN(std::optional<size_t> n, decode_in_place(in));
  if (!n) return std::optional<Bytes>();
  try {
    return std::optional<Bytes>(in.take(*n));
  } catch (const std::bad_alloc&) {
    if (!raw_mode_) awaiting_ = *n;
    return make_error("out of memory");
  }
}

}  // namespace kmr_common
