/*
 * Looks for a DRM render node under /dev/dri and packs a probe's four codec fields into one 64-bit
 * number.
 */
#include <filesystem>

#include "dadodur/probe.hpp"

namespace dadodur {

bool render_node_present() {
  // With ec, a missing /dev/dri gives an empty range instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

uint64_t signature_of(const HwProbe& p) {
  // Fields 1, 0, 1, 1 give 0x01000101.
  return (static_cast<uint64_t>(p.h264_encoder) << 24) | (static_cast<uint64_t>(p.hevc_encoder) << 16) |
         (static_cast<uint64_t>(p.h264_decoder) << 8) | static_cast<uint64_t>(p.hevc_decoder);
}

}  // namespace dadodur
