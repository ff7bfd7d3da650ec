// Data-channel framing: a frame travels as chunks of at most 60000 bytes, each
// led by one byte, FRAG_MORE (1) when more follow and FRAG_END (0) for the
// last, so an empty frame is one 1-byte message.
//
// Pure; a Reassembler belongs to one stream's read state (one reader at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kmr_common::webrtc {

inline constexpr uint8_t kFragEnd = 0;
inline constexpr uint8_t kFragMore = 1;
inline constexpr size_t kMaxFragmentPayload = 60000;
// The same bound as the length header of framed TCP streams.
inline constexpr size_t kMaxWebRtcFrame = 0x3FFFFFFF;

// The chunk [offset, offset+60000) of a frame with its header; each in a
// buffer of exactly its size.
std::vector<uint8_t> make_fragment(std::span<const uint8_t> frame, size_t offset);
// max(1, ceil(L / 60000)).
size_t fragment_count(size_t frame_len);

class Reassembler {
 public:
  // limit: the largest frame accepted (raised after login like TCP frames).
  explicit Reassembler(size_t limit) : limit_(limit) {}
  void set_limit(size_t limit) { limit_ = limit; }
  size_t limit() const { return limit_; }

  // One non-empty data-channel message: a whole frame, nothing yet (more
  // follow), or an error (the pending part is then dropped).
  Result<std::optional<Bytes>> push(std::span<const uint8_t> message);
  void reset() { pending_.clear(); }
  size_t pending() const { return pending_.size(); }

 private:
  size_t limit_;
  std::vector<uint8_t> pending_;
};

}  // namespace kmr_common::webrtc
