#include <algorithm>
#include <charconv>

#include "platform/display_modes.hpp"

namespace platform {

kmr_common::Result<uint32_t> parse_display_name(std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (name.empty()) return kmr_common::make_error("cannot parse integer from empty string");
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kmr_common::make_error("invalid digit found in string");
  }
  uint32_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return kmr_common::make_error("number too large to fit in target type");
  }
  return out;
}

std::vector<kmr::Resolution> offered_resolutions(std::vector<kmr::Resolution> modes) {
  std::stable_sort(modes.begin(), modes.end(), [](const kmr::Resolution& a, const kmr::Resolution& b) {
    if (a.width != b.width) return a.width > b.width;
    return a.height > b.height;
  });
  modes.erase(std::unique(modes.begin(), modes.end(),
                          [](const kmr::Resolution& a, const kmr::Resolution& b) {
                            return a.width == b.width && a.height == b.height;
                          }),
              modes.end());
  // A long list is cut to the sizes worth choosing; a short one is kept whole.
  if (modes.size() >= 16) std::erase_if(modes, [](const kmr::Resolution& r) { return r.width < 800; });
  return modes;
}

}  // namespace platform
