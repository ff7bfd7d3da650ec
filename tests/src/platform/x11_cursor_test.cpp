#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "platform/cursor.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

// Another X client: sets a glyph of the cursor font on the root window.
class RootCursorSetter {
 public:
  explicit RootCursorSetter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    font_ = xcb_generate_id(c_);
    const char name[] = "cursor";
    xcb_open_font(c_, font_, sizeof name - 1, name);
  }
  ~RootCursorSetter() { xcb_disconnect(c_); }
  void show_glyph(uint16_t glyph) {
    const xcb_cursor_t cur = xcb_generate_id(c_);
    xcb_create_glyph_cursor(c_, cur, font_, font_, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cur);
    xcb_free_cursor(c_, cur);
    sync();
  }
  void warp(int16_t x, int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_font_t font_ = 0;
};

TEST(CursorOnX, ANewRootCursorMovesTheSeedAndItsImageIsStraightRgba) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto source = make_cursor_source((*xvfb)->display());
  ASSERT_TRUE(source.ok()) << source.error();
  auto& s = **source;
  const auto first = s.seed();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(s.seed().value(), first.value());  // nothing changed

  RootCursorSetter other((*xvfb)->display());
  other.show_glyph(68);  // XC_left_ptr
  uint32_t now = first.value();
  for (int i = 0; i < 200 && now == first.value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = s.seed().value();
  }
  EXPECT_NE(now, first.value());
  EXPECT_NE(now, 0u);

  auto img = s.current();
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_GT(img->width, 0);
  ASSERT_GT(img->height, 0);
  EXPECT_EQ(img->rgba.size(), static_cast<size_t>(img->width) * img->height * 4);
  EXPECT_GE(img->hotx, 0);
  EXPECT_LT(img->hotx, img->width);
  EXPECT_LT(img->hoty, img->height);
  bool opaque_white = false, opaque_black = false;
  for (size_t i = 0; i + 3 < img->rgba.size(); i += 4) {
    if (img->rgba[i + 3] != 255) continue;
    if (img->rgba[i] == 255 && img->rgba[i + 1] == 255 && img->rgba[i + 2] == 255) opaque_white = true;
    if (img->rgba[i] == 0 && img->rgba[i + 1] == 0 && img->rgba[i + 2] == 0) opaque_black = true;
  }
  EXPECT_TRUE(opaque_white);  // the mask colour
  EXPECT_TRUE(opaque_black);  // the glyph

  auto record = get_cursor_data(s, 42);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->id, 42u);
  EXPECT_EQ(record->colors.size(), img->rgba.size());
  EXPECT_EQ(record->hotx, img->hotx);

  other.warp(123, 45);
  auto at = s.pointer_location();
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->x, 123);
  EXPECT_EQ(at->y, 45);
}

// One record for every caller: uncompressed RGBA of exactly width x height
// pixels, none for an image without pixels, the hot spot kept in every case.
TEST(CursorData, ColoursMatchTheSizeAndAnEmptyImageKeepsItsHotSpot) {
  struct Case {
    int32_t w, h;
    size_t bytes;
    bool ok;
    size_t colours;
  };
  const Case cases[] = {{16, 16, 1024, true, 1024}, {0, 0, 0, true, 0}, {16, 0, 0, true, 0}, {16, 16, 1020, false, 0}};
  for (const auto& c : cases) {
    CursorImage img{.hotx = 3, .hoty = 5, .width = c.w, .height = c.h, .rgba = std::vector<uint8_t>(c.bytes, 7)};
    auto d = cursor_data(std::move(img), 99);
    ASSERT_EQ(d.ok(), c.ok) << c.w << "x" << c.h << " " << c.bytes;
    if (!d.ok()) continue;
    EXPECT_EQ(d->colors.size(), c.colours);
    EXPECT_EQ(std::make_tuple(d->id, d->hotx, d->hoty, d->width, d->height),
              std::make_tuple(uint64_t{99}, 3, 5, c.w, c.h));
  }
}

TEST(CursorOnX, NoServerIsAnError) {
  EXPECT_FALSE(make_cursor_source(":987654").ok());
}

}  // namespace
}  // namespace platform
