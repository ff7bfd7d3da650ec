#include "variz/capture/displays.hpp"

#include <algorithm>

#include "variz/capture/scale.hpp"

namespace variz {

kmr_common::Result<std::vector<CaptureDisplay>> CaptureDisplay::all(
    kmr_common::Result<std::vector<MonitorDesc>> listing) {
  if (!listing.ok()) return listing.error_value();
  std::vector<CaptureDisplay> out;
  const auto& monitors = *listing;
  size_t n = std::min(monitors.size(), kMaxDisplays);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(monitors[i]);
  return out;
}

CaptureDisplay CaptureDisplay::primary(const kmr_common::Result<std::vector<MonitorDesc>>& listing) {
  if (!listing.ok() || listing->empty()) return CaptureDisplay{};
  const auto& monitors = *listing;
  auto it = std::find_if(monitors.begin(), monitors.end(), [](const MonitorDesc& m) { return m.primary; });
  if (it == monitors.end())
    it = std::find_if(monitors.begin(), monitors.end(), [](const MonitorDesc& m) { return m.x == 0 && m.y == 0; });
  if (it == monitors.end()) it = monitors.begin();
  return CaptureDisplay{*it};
}

uint32_t CaptureDisplay::width() const { return scaled_size(desc_.width, effective_scale(desc_.backing_scale)); }

uint32_t CaptureDisplay::height() const { return scaled_size(desc_.height, effective_scale(desc_.backing_scale)); }

double CaptureDisplay::scale() const { return effective_scale(desc_.backing_scale); }

std::string CaptureDisplay::name() const { return std::to_string(desc_.id); }

}  // namespace variz
