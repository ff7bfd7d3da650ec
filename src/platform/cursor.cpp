#include <utility>

#include "platform/cursor.hpp"

namespace platform {

kmr_common::Result<kmr::CursorData> cursor_data(CursorImage image, uint64_t id) {
  kmr::CursorData cd;
  cd.id = id;
  cd.hotx = image.hotx;
  cd.hoty = image.hoty;
  cd.width = image.width;
  cd.height = image.height;
  if (image.width <= 0 || image.height <= 0) return cd;  // no pixels; the hot spot still counts
  const size_t want = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
  if (image.rgba.size() != want) {
    return kmr_common::make_error("a cursor image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " came with " + std::to_string(image.rgba.size()) +
                                  " colour bytes");
  }
  cd.colors = kmr_common::Bytes(std::move(image.rgba));
  return cd;
}

kmr_common::Result<kmr::CursorData> get_cursor_data(CursorSource& source, uint64_t id) {
  KMR_TRY_ASSIGN(auto image, source.current());
  return cursor_data(std::move(image), id);
}

}  // namespace platform
