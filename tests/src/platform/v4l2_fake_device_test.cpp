// The V4L2 camera source over the fake device that ctest preloads into this
// binary (tests/fakes/platform/fake_v4l2_device.cpp): the source finds it in
// /dev, opens it in its one format, and streams its moving picture through
// the memory-mapped buffers, handing each back before the next, so a stream
// longer than the buffers it has goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "platform/camera.hpp"
#include "tests/fakes/platform/fake_v4l2_device.hpp"

// The preloaded fake comes before the address sanitizer's runtime, which
// that runtime accepts when told (read only in a sanitizer build).
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fake = fakes::fake_v4l2;

uint32_t rgbAt(const variz::PixelFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.data.data() + static_cast<size_t>(y) * f.stride + x * 4;  // R, G, B, A
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

TEST(V4l2FakeDevice, TheSourceStreamsItsMovingPictureLongerThanItsBuffers) {
  const char* preload = std::getenv("LD_PRELOAD");
  ASSERT_TRUE(preload != nullptr && std::string(preload).find("fake_v4l2_device") != std::string::npos)
      << "run by ctest, which puts the fake device in LD_PRELOAD";
  auto source = make_camera_source("/dev");
  ASSERT_TRUE(source.ok()) << source.error();
  variz::camera::Cameras cameras(**source);
  ASSERT_TRUE(cameras.exists());
  auto all = cameras.all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, fake::kCardName);
  EXPECT_EQ((*all)[0].width, static_cast<int32_t>(fake::kWidth));
  EXPECT_EQ((*all)[0].height, static_cast<int32_t>(fake::kHeight));

  auto cap = cameras.new_capturer(0);
  ASSERT_TRUE(cap.ok()) << cap.error();
  // Twice the buffers the source asks for: each must go back to the driver.
  for (uint32_t n = 0; n < 8; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    auto f = (*cap)->frame(0ms);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(std::holds_alternative<variz::PixelFrame>(*f));
    const auto& p = std::get<variz::PixelFrame>(*f);
    ASSERT_EQ(p.width, fake::kWidth);
    ASSERT_EQ(p.height, fake::kHeight);
    EXPECT_EQ(rgbAt(p, fake::kWidth / 2, fake::kHeight / 3), fake::kColour);
    // The bar, 16 wide, steps 8 a frame along the bottom strip.
    const uint32_t bottom = fake::kHeight - 4;
    if (n > 0) {
      EXPECT_EQ(rgbAt(p, n * 8 - 4, bottom), fake::kDark);  // where the last frame had it
    }
    EXPECT_EQ(rgbAt(p, n * 8 + 4, bottom), 0xffffffu);
    EXPECT_EQ(rgbAt(p, n * 8 + 12, bottom), 0xffffffu);
    EXPECT_EQ(rgbAt(p, n * 8 + 20, bottom), fake::kDark);
  }
}

}  // namespace
}  // namespace platform
