#include "kmr_common/transport/webrtc/fragments.hpp"

#include <algorithm>
#include <string>

namespace kmr_common::webrtc {

size_t fragment_count(size_t frame_len) {
  return frame_len == 0 ? 1 : (frame_len + kMaxFragmentPayload - 1) / kMaxFragmentPayload;
}

std::vector<uint8_t> make_fragment(std::span<const uint8_t> frame, size_t offset) {
  const size_t end = std::min(offset + kMaxFragmentPayload, frame.size());
  const bool last = offset + kMaxFragmentPayload >= frame.size();
  std::vector<uint8_t> out;
  out.reserve(end - offset + 1);
  out.push_back(last ? kFragEnd : kFragMore);
  out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(offset), frame.begin() + static_cast<ptrdiff_t>(end));
  return out;
}

Result<std::optional<Bytes>> Reassembler::push(std::span<const uint8_t> message) {
  const uint8_t h = message[0];
  const auto payload = message.subspan(1);
  if (h != kFragEnd && h != kFragMore) {
    pending_.clear();
    return make_error("WebRTC fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE");
  }
  if (h == kFragMore && payload.empty()) {
    pending_.clear();
    return make_error("WebRTC FRAG_MORE fragment carries no payload");
  }
  if (pending_.size() + payload.size() > limit_) {
    pending_ = {};
    return make_error("WebRTC reassembled message exceeded maximum frame size");
  }
  if (h == kFragMore) {
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    return std::optional<Bytes>{};
  }
  if (pending_.empty()) return std::optional<Bytes>{Bytes(payload)};
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  std::vector<uint8_t> frame;
  frame.swap(pending_);
  return std::optional<Bytes>{Bytes(std::move(frame))};
}

}  // namespace kmr_common::webrtc
