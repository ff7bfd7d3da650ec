#include "protocol/media.hpp"

#include <zstd.h>

#include <algorithm>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::media"};

}  // namespace

kmr_common::Status validate_cursor_data(kmr::CursorData& c) {
  using kmr_common::make_error;
  if (c.width < 1 || c.width > kMaxCursorSide || c.height < 1 || c.height > kMaxCursorSide) {
    return make_error("invalid source size " + std::to_string(c.width) + "x" + std::to_string(c.height));
  }
  if (c.hotx < 0 || c.hotx >= c.width || c.hoty < 0 || c.hoty >= c.height) {
    return make_error("hotspot (" + std::to_string(c.hotx) + "," + std::to_string(c.hoty) +
                      ") is outside the cursor image");
  }
  const size_t expected = static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4;
  const size_t bound = ZSTD_compressBound(expected);
  if (c.colors.size() > bound) {
    return make_error("compressed cursor data too large: " + std::to_string(c.colors.size()) + " bytes (limit " +
                      std::to_string(bound) + ")");
  }
  std::vector<uint8_t> out(expected);
  const size_t n = ZSTD_decompress(out.data(), out.size(), c.colors.data(), c.colors.size());
  if (ZSTD_isError(n)) return make_error(std::string("failed to decompress cursor data: ") + ZSTD_getErrorName(n));
  if (n != expected) {
    return make_error("invalid RGBA length: expected " + std::to_string(expected) + ", got " + std::to_string(n));
  }
  c.colors = kmr_common::Bytes(std::move(out));
  return {};
}

ReceivedCursor receive_cursor_data(kmr::CursorData cursor) {
  ReceivedCursor out;
  out.id = cursor.id;
  auto s = validate_cursor_data(cursor);
  if (!s.ok()) {
    KMR_LOG_WARN(logger, "Invalid cursor data {}: {}", cursor.id, s.error());
    return out;
  }
  out.image = std::move(cursor);
  return out;
}

uint32_t audio_sample_rate_for(uint32_t r) {
  if (r < 12000) return 8000;
  if (r < 16000) return 12000;
  if (r < 24000) return 16000;
  if (r < 48000) return 24000;
  return 48000;
}

uint32_t audio_channels_for(uint32_t device_channels) { return device_channels < 2 ? 1 : 2; }

bool SilenceGate::admit(std::span<const float> samples) {
  const bool silent = std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
  if (!silent) {
    silent_run_ = 0;
    logged_ = false;
    return true;
  }
  ++silent_run_;
  if (silent_run_ <= kSilentBuffersSent) return true;
  if (!logged_) {
    logged_ = true;
    KMR_LOG_DEBUG(logger, "Audio Zero Gate Attack");
  }
  return false;
}

}  // namespace marivolte::protocol
