// The capture layer's handle for one display and the display list rules.
//
// The platform backend reports its monitors as MonitorDesc values (sizes in
// points, the backing scale factor, the origin in global coordinates); this
// module turns them into the list the video and display services use: at most
// 16 displays in the backend's order, sizes in capture pixels (after the
// capture scale rule, so they match the frames of a capturer of that display),
// and the primary display, which is always answered.
// CaptureDisplay is a plain value: copied freely, owns nothing; it describes
// the display as it was when the list was taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace variz {

struct MonitorDesc {
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;   // points
  uint32_t height = 0;  // points
  double backing_scale = 1.0;
  bool primary = false;
  bool online = true;
  friend bool operator==(const MonitorDesc&, const MonitorDesc&) = default;
};

struct DisplayOrigin {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const DisplayOrigin&, const DisplayOrigin&) = default;
};

class CaptureDisplay {
 public:
  // A list longer than this is cut: the peer protocol's display index is small
  // and no real desk has more.
  static constexpr size_t kMaxDisplays = 16;

  CaptureDisplay() = default;
  explicit CaptureDisplay(MonitorDesc desc) : desc_(desc) {}

  // The backend's listing, cut to kMaxDisplays; a listing failure passes through.
  static kmr_common::Result<std::vector<CaptureDisplay>> all(kmr_common::Result<std::vector<MonitorDesc>> listing);
  // Never fails: the monitor flagged primary, else the one at the origin, else
  // the first, else a display of id 0 and no size (nothing could be listed).
  static CaptureDisplay primary(const kmr_common::Result<std::vector<MonitorDesc>>& listing);

  uint32_t id() const { return desc_.id; }
  // Capture pixels; each reads the scale rule anew.
  uint32_t width() const;
  uint32_t height() const;
  double scale() const;
  std::string name() const;  // the id in decimal
  bool is_online() const { return desc_.online; }
  DisplayOrigin bounds() const { return {desc_.x, desc_.y}; }
  bool is_primary() const { return desc_.primary; }
  const MonitorDesc& desc() const { return desc_; }

 private:
  MonitorDesc desc_;
};

}  // namespace variz
