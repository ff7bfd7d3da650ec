// The one-entry slot between a capture thread and the video service, and the
// change test that keeps an unchanged picture from being handed out twice.
//
// The producer (a capture thread) parks every picture it grabs; a picture still
// waiting is dropped, so a slow consumer only ever sees the newest one and at
// most one waits. The consumer takes without waiting: when the producer holds
// the lock at that moment, the consumer is told "nothing" and polls again.
// Threading: `park` from the producer, `try_take` from the consumer; the slot
// has its own lock, held only to swap the entry (a dropped picture is released
// after the lock is let go). LastPixels belongs to the consumer alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/common/convert.hpp"

namespace variz {

// The memory of one grabbed picture; destroying it gives the memory back to
// its producer (a shared-memory segment to its pool, a reply to the heap).
class FrameBuffer {
 public:
  virtual ~FrameBuffer() = default;
  virtual std::span<const uint8_t> bytes() const = 0;
};

struct PendingFrame {
  std::unique_ptr<FrameBuffer> buffer;
  uint32_t stride = 0;  // bytes per row
  uint32_t width = 0;
  uint32_t height = 0;
};

class FrameSlot {
 public:
  // Stores the picture, or the producer's failure, replacing what waits there.
  void park(kmr_common::Result<PendingFrame> frame);
  // Nothing when the slot is empty or momentarily busy.
  std::optional<kmr_common::Result<PendingFrame>> try_take();

 private:
  std::mutex mu_;
  std::optional<kmr_common::Result<PendingFrame>> pending_;
};

// The pixels last handed out: a copy, or the producer's buffer itself.
class LastPixels {
 public:
  // Keeps a copy of bytes and answers true when they differ from those kept.
  bool replace_if_changed(std::span<const uint8_t> bytes);
  // Keeps the buffer itself when `bytes` (a view into it) differ from those
  // kept; an unchanged buffer is released. A full-screen copy per frame is
  // too dear on the capture path.
  bool replace_if_changed(std::unique_ptr<FrameBuffer> buffer, std::span<const uint8_t> bytes);
  std::span<const uint8_t> bytes() const { return kept_ ? kept_bytes_ : std::span<const uint8_t>(bytes_); }

 private:
  bool same(std::span<const uint8_t> bytes) const;

  std::vector<uint8_t> bytes_;
  std::unique_ptr<FrameBuffer> kept_;
  std::span<const uint8_t> kept_bytes_;
};

// The consumer's side of a capturer: the newest picture in the slot when it
// differs from the last one handed out (a view of `last`, valid until its next
// change, which keeps the picture's buffer until then), else would-block. A picture that is not handed out is released here.
kmr_common::Result<CaptureFrame> take_newest(FrameSlot& slot, LastPixels& last, Pixfmt pixfmt);
// The same for what a try_take gave.
kmr_common::Result<CaptureFrame> hand_out(std::optional<kmr_common::Result<PendingFrame>> taken, LastPixels& last,
                                          Pixfmt pixfmt);

}  // namespace variz
