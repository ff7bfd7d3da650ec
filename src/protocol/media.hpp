// Rules of the media records: cursor shape identity and validation, cursor
// image bytes, the audio format choice and the silence gate.
//
// Pure functions; a SilenceGate belongs to one audio capture loop.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::protocol {

inline constexpr int32_t kMaxCursorSide = 512;

// The controlling side's checks of a received CursorData, in order; on
// success `colors` is replaced by the uncompressed RGBA bytes.
kmr_common::Status validate_cursor_data(kmr::CursorData& cursor);

// A received CursorData as the UI gets it: the checked image, or, when a check
// failed (logged as a warning), only its id as if cursor_id had come.
struct ReceivedCursor {
  uint64_t id = 0;
  std::optional<kmr::CursorData> image;
};
ReceivedCursor receive_cursor_data(kmr::CursorData cursor);

inline constexpr std::string_view kScreenshotUnavailable = "Failed to take screenshot, please try again later.";
inline constexpr std::string_view kScreenshotPngErrorPrefix = "Error encoding png: ";

// AudioFormat from the capture device.
uint32_t audio_sample_rate_for(uint32_t native_rate);
uint32_t audio_channels_for(uint32_t device_channels);

// Drops all-zero capture buffers after 801 in a row, until sound returns.
class SilenceGate {
 public:
  static constexpr uint32_t kSilentBuffersSent = 801;
  // True when the buffer is to be encoded and sent.
  bool admit(std::span<const float> samples);

 private:
  uint64_t silent_run_ = 0;
  bool logged_ = false;
};

// The shapes one connection has received: the first time a shape becomes
// current it gets the full CursorData, later only Message.cursor_id.
class CursorShapesSent {
 public:
  // True when the full CursorData is to be sent (and remembers the id).
  bool needs_full(uint64_t id) { return sent_.insert(id).second; }

 private:
  std::set<uint64_t> sent_;
};

}  // namespace marivolte::protocol
