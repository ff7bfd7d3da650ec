// What the AV1 self-test needs of an AV1 encoder.
#pragma once

#include <cstdint>
#include <span>

#include "kmr_common/base/result.hpp"
#include "variz/common/convert.hpp"

namespace variz {

class Av1Probe {
 public:
  virtual ~Av1Probe() = default;
  virtual const EncodeYuvFormat& yuvfmt() const = 0;
  virtual kmr_common::Status encode(std::span<const uint8_t> yuv, int64_t ms) = 0;
};

}  // namespace variz
