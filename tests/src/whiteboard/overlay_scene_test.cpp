// What the overlay shows for the events it gets: which screen a pointer is
// on, its arrow, colour and label box, and the click ring's growth and fade.
#include "whiteboard/overlay_scene.hpp"

#include <gtest/gtest.h>

namespace marivolte::whiteboard {
namespace {

using std::chrono::milliseconds;
using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;

// Feeds hand-made cursor events to one scene and checks the shapes that come back. Events go in
// through apply, which answers with the index of the pointer's screen, or nothing. After that,
// draw gives one screen's arrows, labels and rings for a given instant. Time is an argument, so no
// test has to sleep.
ipc::CustomEvent at(float x, float y, uint32_t argb, int32_t btns = 0, std::string text = "peer") {
  return CursorEvent{
      ipc::Cursor{ipc::FiniteFloat::make(x).value(), ipc::FiniteFloat::make(y).value(), argb, btns, std::move(text)}};
}

struct Rig {
  // Two screens side by side.
  OverlayScene scene{{{{0, 0}, 1920, 1080}, {{1920, 0}, 1280, 1024}},
                     [](const std::string& t) -> std::optional<std::array<double, 4>> {
                       // An empty text gets no layout, so the pointer of 8-cursor has an arrow but
                       // no label.
                       if (t.empty()) return std::nullopt;
                       // A fixed 8 per byte and a height of 14 keep the boxes independent of
                       // fonts: "peer" measures 32 by 14.
                       return std::array<double, 4>{0, 0, 8.0 * static_cast<double>(t.size()), 14};
                     }};
  std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
};

TEST(OverlayScene, APointerIsOnTheFirstScreenThatHoldsItAndMovesWithItsKey) {
  Rig r;
  EXPECT_EQ(r.scene.apply("7-cursor", at(1920, 500, 0xFF3366CC), r.t0), 0u) << "the shared edge is the first screen's";
  EXPECT_EQ(r.scene.apply("8-cursor", at(2000, 10, 0x80FF0000, 0, ""), r.t0), 1u);
  EXPECT_EQ(r.scene.apply("7-cursor", at(-1, 10, 0xFF3366CC), r.t0), std::nullopt) << "outside every screen";
  EXPECT_EQ(r.scene.apply("7-cursor", ipc::Unit<"Clear">{}, r.t0), std::nullopt);

  // The event at x = -1 did not move the arrow: it still stands where the last event on a screen
  // put it.
  auto first = r.scene.draw(0, r.t0);
  ASSERT_EQ(first.arrows.size(), 1u) << "Clear leaves the arrow";
  EXPECT_EQ(first.arrows[0].polygon[0], (Point{1920, 500}));
  EXPECT_EQ(first.arrows[0].polygon[3], (Point{1927, 520}));
  EXPECT_EQ(first.arrows[0].colour, (Rgba{0x33, 0x66, 0xCC, 0xFF}));
  ASSERT_EQ(first.labels.size(), 1u);
  EXPECT_EQ(first.labels[0].text_top_left, (Point{1940, 520}));
  // The text starts 20 right of and below the pointer, and the box reaches 3 past the text on each
  // side: 1940 - 3 = 1937, 520 - 3 = 517.
  EXPECT_EQ(first.labels[0].box_min, (Point{1937, 517}));
  EXPECT_EQ(first.labels[0].box_max, (Point{1940 + 32 + 3, 520 + 14 + 3}));
  EXPECT_TRUE(first.rings.empty()) << "a move adds no ring";

  auto second = r.scene.draw(1, r.t0);
  ASSERT_EQ(second.arrows.size(), 1u);
  EXPECT_EQ(second.arrows[0].polygon[0], (Point{80, 10})) << "relative to its screen";
  EXPECT_EQ(second.arrows[0].colour, (Rgba{255, 0, 0, 0x80})) << "half-transparent red";
  EXPECT_TRUE(second.labels.empty()) << "no layout, no label";

  EXPECT_EQ(r.scene.apply("7-cursor", at(2100, 100, 0xFF3366CC), r.t0), 1u);
  EXPECT_TRUE(r.scene.draw(0, r.t0).arrows.empty()) << "the key's arrow moved to the other screen";
  EXPECT_EQ(r.scene.draw(1, r.t0).arrows.size(), 2u);
}

TEST(OverlayScene, AClickRingGrowsToTwentyFiveAndIsGoneAfterHalfASecond) {
  Rig r;
  ASSERT_EQ(r.scene.apply("7-cursor", at(100, 200, 0xFF3366CC, 1), r.t0), 0u);
  struct Step {
    int ms;
    double radius;
    uint8_t alpha;
  };
  // The radius is 25 * ms / 500 and alpha 128 * (1 - ms / 500), so 250 ms gives 12.5 and 64. At
  // 499 ms alpha is about 0.26 and comes out as 0, yet the ring is still listed.
  for (const Step s : {Step{0, 0, 128}, Step{250, 12.5, 64}, Step{499, 24.95, 0}}) {
    auto shapes = r.scene.draw(0, r.t0 + milliseconds(s.ms));
    ASSERT_EQ(shapes.rings.size(), 1u) << s.ms;
    EXPECT_EQ(shapes.rings[0].centre, (Point{100, 200}));
    EXPECT_NEAR(shapes.rings[0].radius, s.radius, 1e-9) << s.ms;
    EXPECT_EQ(shapes.rings[0].colour, (Rgba{255, 64, 64, s.alpha})) << s.ms;
  }
  EXPECT_TRUE(r.scene.draw(0, r.t0 + milliseconds(500)).rings.empty());
}

}  // namespace
}  // namespace marivolte::whiteboard
