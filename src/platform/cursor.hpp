// The system pointer: its image and where it is.
//
// The X11 backend reads the image through XFixes and counts XFixes cursor
// notifications as the seed, so a caller fetches the image only after the
// cursor changed. Threading: one caller at a time per object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace platform {

struct CursorImage {
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;  // straight alpha, rows top to bottom
};

struct PointerLocation {
  int32_t x = 0;
  int32_t y = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Changes whenever the system cursor's image changes; never 0.
  virtual kmr_common::Result<uint32_t> seed() = 0;
  virtual kmr_common::Result<CursorImage> current() = 0;
  // Global coordinates, origin at the top-left of the root window.
  virtual kmr_common::Result<PointerLocation> pointer_location() = 0;
};

// The peer's record of a cursor image under `id`: colours uncompressed RGBA,
// rows from the top; none for an image without pixels, whose hot spot is kept.
// An image whose bytes do not match its size is an error.
kmr_common::Result<kmr::CursorData> cursor_data(CursorImage image, uint64_t id);
// The record of the current system cursor.
kmr_common::Result<kmr::CursorData> get_cursor_data(CursorSource& source, uint64_t id);

// An empty name means $DISPLAY.
kmr_common::Result<std::unique_ptr<CursorSource>> make_cursor_source(const std::string& display_name = {});

// The local pointer for the UI's relative-mouse mode. Both hold one process
// lock for their X calls, so they never interleave; any thread. An empty
// display name means $DISPLAY.
// Moves the pointer to (x, y) on the root window; false (and an error line)
// when the X server refused or cannot be reached.
bool set_cursor_position(int32_t x, int32_t y, const std::string& display_name = {});
// enable: holds the pointer where it is with XFixes pointer barriers around
// it, while the mouse still reports its motion; false: lets it go again. The
// rectangle is not used. The barriers live as long as this process's
// connection, so a crash cannot leave the pointer trapped.
bool clip_cursor(int32_t left, int32_t top, int32_t right, int32_t bottom, bool enable,
                 const std::string& display_name = {});

// The raw motion of the mouse for the UI's relative-mouse mode: XInput 2
// raw motion of the master pointers, reported as whole-pixel deltas (the
// fractions kept) to `on_delta` on a reader thread that the holder owns,
// while the pointer is held where it is (clip_cursor) and hidden over the
// root window. One holder per process: a second enable answers false.
// Without an X server or XInput 2 the enable answers false, told once per
// process. disable joins the reader and shows and frees the pointer again.
bool enable_raw_pointer_motion(std::function<void(int32_t dx, int32_t dy)> on_delta,
                               const std::string& display_name = {});
void disable_raw_pointer_motion();

}  // namespace platform
