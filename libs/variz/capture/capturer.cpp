#include "variz/capture/capturer.hpp"

#include <string_view>

namespace variz {

namespace {
constexpr std::string_view kWouldBlock = "would block";
}

kmr_common::Error would_block() { return kmr_common::make_error(std::string(kWouldBlock)); }

bool is_would_block(const kmr_common::Error& e) { return e.text == kWouldBlock; }

std::vector<uint32_t> stride(const CaptureFrame& frame) {
  if (const auto* p = std::get_if<PixelFrame>(&frame)) return {p->stride};
  return {};
}

}  // namespace variz
