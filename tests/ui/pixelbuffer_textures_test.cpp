// The host's pixel-buffer registry and its plugin entry: rows copied into the
// texture a registered pointer names, refused frames and pointers, one
// queued repaint for a burst, and close waiting for a copy in flight.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>
#include <QTest>
#include <thread>

#include "host/pixelbuffer_textures.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::host {
namespace {

TEST(PixelbufferTextures, CopiesRegisteredTexturesAndRefusesTheRest) {
  auto& reg = PixelbufferTextures::process();
  const int id = reg.create(9001);
  ASSERT_GT(id, 0);
  EXPECT_EQ(reg.create(9001), -1);  // a key once
  auto* ptr = reinterpret_cast<void*>(reg.nativePointer(9001));
  ASSERT_NE(ptr, nullptr);
  // 3 x 2 BGRA rows padded to 16 bytes.
  std::vector<std::uint8_t> px(16 * 2, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = px.data() + y * 16 + x * 4;
      p[0] = 0x30, p[1] = 0x20, p[2] = static_cast<std::uint8_t>(0x10 * (x + 1)), p[3] = 0xff;  // B, G, R, A
    }
  int repaints = 0;
  reg.setListener(id, [&] { ++repaints; });
  struct Case {
    void* tex;
    std::int32_t len, w, h, align;
    bool ok;
  } cases[] = {
      {ptr, 28, 3, 2, 16, true},  // the last row needs only its pixels
      {ptr, 27, 3, 2, 16, false},
      {ptr, 32, 3, 2, 3, false},  // no power of two
      {ptr, 32, 0, 2, 16, false},
      {ptr, 32, 16385, 1, 4, false},
      {ptr, 32, 3, 2, 8192, false},
      {px.data(), 32, 3, 2, 16, false},  // a pointer the registry never gave
      {nullptr, 32, 3, 2, 16, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg.onRgba(c.tex, px.data(), c.len, c.w, c.h, c.align), c.ok) << c.len << " " << c.w << " " << c.align;
  EXPECT_TRUE(reg.onRgba(ptr, px.data(), 32, 3, 2, 16));
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (repaints) == (1); }, 5000)) << "repaints == 1";  // a burst, one repaint
  QImage out(3, 2, QImage::Format_RGB32);
  QPainter p(&out);
  ASSERT_TRUE(reg.paint(id, p, QRectF(0, 0, 3, 2), false));
  p.end();
  EXPECT_EQ(out.pixel(0, 1), 0xff102030u);
  EXPECT_EQ(out.pixel(2, 1), 0xff302030u);
  reg.close(9001);
  EXPECT_FALSE(reg.onRgba(ptr, px.data(), 32, 3, 2, 16));
  EXPECT_EQ(reg.nativePointer(9001), 0u);
}

TEST(PixelbufferTextures, CloseWaitsForTheCopiesOfADecoderThread) {
  auto& reg = PixelbufferTextures::process();
  ASSERT_GT(reg.create(9002), 0);
  void* ptr = reinterpret_cast<void*>(reg.nativePointer(9002));
  std::vector<std::uint8_t> px(1920 * 1080 * 4, 0x7f);
  std::atomic<bool> stop{false};
  std::atomic<int> after{0};
  std::atomic<bool> closed{false};
  std::thread decoder([&] {
    while (!stop) {
      UxRgbaRendererPluginOnRgba(ptr, px.data(), static_cast<std::int32_t>(px.size()), 1920, 1080, 64);
      if (closed && reg.onRgba(ptr, px.data(), static_cast<std::int32_t>(px.size()), 1920, 1080, 64)) ++after;
    }
  });
  const int start = reg.copies();
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return reg.copies() > start + 2; }, 5000)) << "reg.copies() > start + 2";
  reg.close(9002);
  closed = true;
  const int at = reg.copies();
  QTest::qWait(0);
  stop = true;
  decoder.join();
  EXPECT_EQ(after.load(), 0);
  EXPECT_LE(reg.copies() - at, 1);  // at most the one the entry had begun
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace veltrano::host
