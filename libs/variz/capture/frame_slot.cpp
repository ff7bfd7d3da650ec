/*
 * Moves grabbed pictures from the producer's slot to the consumer and filters out those that bring
 * nothing new. `park` exchanges the entry under the lock; `take_newest` passes the answer of
 * `try_take` to `hand_out`, which sorts out empty, failed and bufferless entries, checks the
 * geometry and lets LastPixels compare bytes. The frame that comes out is a view into LastPixels,
 * not into the slot.
 */
#include "variz/capture/frame_slot.hpp"

#include <cstring>

#include "variz/capture/capturer.hpp"

namespace variz {

void FrameSlot::park(kmr_common::Result<PendingFrame> frame) {
  std::optional<kmr_common::Result<PendingFrame>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(pending_);
    pending_.emplace(std::move(frame));
  }
  // `dropped` releases its buffer here, outside the lock.
}

std::optional<kmr_common::Result<PendingFrame>> FrameSlot::try_take() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::optional<kmr_common::Result<PendingFrame>> out;
  // Swapping with an empty optional also empties the slot; moving out of `pending_` would leave it
  // engaged and hand the same entry out again.
  out.swap(pending_);
  return out;
}

bool LastPixels::same(std::span<const uint8_t> bytes) const {
  const auto kept = this->bytes();
  return bytes.size() == kept.size() && (bytes.empty() || std::memcmp(bytes.data(), kept.data(), bytes.size()) == 0);
}

bool LastPixels::replace_if_changed(std::span<const uint8_t> bytes) {
  if (same(bytes)) return false;
  kept_.reset();
  kept_bytes_ = {};
  bytes_.assign(bytes.begin(), bytes.end());
  return true;
}

bool LastPixels::replace_if_changed(std::unique_ptr<FrameBuffer> buffer, std::span<const uint8_t> bytes) {
  if (same(bytes)) return false;
  // The comparison has to come first, since this destroys the buffer that `kept_bytes_` viewed.
  // `bytes` survives the move: only the ownership changes, not the buffer object.
  kept_ = std::move(buffer);  // the previous buffer goes back to its producer
  kept_bytes_ = bytes;
  bytes_.clear();
  return true;
}

kmr_common::Result<CaptureFrame> take_newest(FrameSlot& slot, LastPixels& last, Pixfmt pixfmt) {
  return hand_out(slot.try_take(), last, pixfmt);
}

kmr_common::Result<CaptureFrame> hand_out(std::optional<kmr_common::Result<PendingFrame>> taken, LastPixels& last,
                                          Pixfmt pixfmt) {
  if (!taken) return would_block();
  if (!taken->ok()) return taken->error_value();
  PendingFrame frame = std::move(*taken).value();
  if (!frame.buffer) return would_block();
  auto bytes = frame.buffer->bytes();
  // The producer's geometry must cover the bytes, or a reader of the view
  // would run past them.
  if (static_cast<uint64_t>(frame.stride) * frame.height > bytes.size() ||
      static_cast<uint64_t>(frame.width) * 4 > frame.stride)
    return kmr_common::make_error("captured frame is smaller than its size");
  // Bytes after the last row are cut off so that they cannot make an unchanged picture look new.
  // Padding inside a row is still compared.
  bytes = bytes.first(static_cast<size_t>(frame.stride) * frame.height);
  if (!last.replace_if_changed(std::move(frame.buffer), bytes)) return would_block();
  return CaptureFrame{PixelFrame{last.bytes(), frame.stride, frame.width, frame.height, pixfmt}};
}

}  // namespace variz
