// The capturer interface of the video services and the would-block answer.
//
// A video service owns one capturer (a display or a camera) on its capture
// thread and polls it: `frame` hands out the newest frame when it differs from
// the last one handed out, and otherwise fails with the would-block error, upon
// which the caller polls again later. A capturer may wait up to the time-out
// for something new, so that a change is handed out as soon as it is seen.
// Threading: every method is called from the owner's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/common/convert.hpp"

namespace variz {

// "No new frame yet": not a failure, the caller polls again.
kmr_common::Error would_block();
bool is_would_block(const kmr_common::Error& e);

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The frame's pixels stay valid until the next `frame` call or the capturer's
  // destruction. Waits at most the time-out (zero: not at all).
  virtual kmr_common::Result<CaptureFrame> frame(std::chrono::milliseconds timeout) = 0;
};

// A display capturer also tells the frame size it chose at creation.
class DisplayCapturer : public Capturer {
 public:
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

// Row strides of the frame's planes: one entry for pixel frames, none for a texture.
std::vector<uint32_t> stride(const CaptureFrame& frame);

}  // namespace variz
