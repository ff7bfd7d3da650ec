// The pure input functions: terminal text with its Ctrl and Alt toggles and
// bracketed paste, the mapping of view positions onto remote pixels, and
// the relative-mode accumulator.
#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.hpp"
#include "ui/models/input/cursor_mapping.hpp"
#include "ui/models/input/relative_mouse_model.hpp"
#include "ui/models/terminal_input.hpp"

namespace veltrano::ui::testing {
namespace {

const QString kEsc(QChar(0x1B));

TEST(TerminalInput, ModifiersApplyToOneTypedCharacterOnly) {
  struct Case {
    QString text;
    bool alt, ctrl;
    QString out;
  };
  const Case cases[] = {
      {"c", false, true, QString(QChar(3))},      {"a", true, true, kEsc + QChar(1)},
      {"1", false, true, "1"},                    {"1", true, false, kEsc + "1"},
      {"Z", false, true, QString(QChar(26))},     {" ", false, true, QString(QChar(0))},
      {"[", false, true, kEsc},                   {"_", false, true, QString(QChar(31))},
      {"ab", true, true, "ab"},                   {QString(QChar(127)), true, true, QString(QChar(127))},
      {QString(QChar(5)), true, false, QString(QChar(5))},
      {QString::fromUtf8("e\xCC\x81"), false, true, QString::fromUtf8("e\xCC\x81")},  // one character, two code points
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepareTerminalInputPayload(c.text, c.alt, false, c.ctrl, TerminalInputSource::keyboard), c.out)
        << c.text.toStdString();
}

TEST(TerminalInput, PastesAreWrappedEvenWhenEmptyAndNeverModified) {
  EXPECT_EQ(prepareTerminalInputPayload("", true, true, true, TerminalInputSource::paste), kEsc + "[200~" + kEsc + "[201~");
  EXPECT_EQ(prepareTerminalInputPayload("c", true, false, true, TerminalInputSource::paste), "c");
  EXPECT_TRUE(shouldHandleTerminalPasteShortcut(false, false, false, true, true, true, true, false));
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, false, true, false, true, true, true, true));  // Cmd-Shift-V
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, true, true, false, true, false, true, false));  // Ctrl-V
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, false, true, false, true, true, false, false));
}

TEST(CursorMapping, LocalPointsMapThroughOffsetScaleAndOrigin) {
  const CursorCanvas c{{100, 50}, 0.5, {960, 540}, {1920, 0}, 0};
  EXPECT_EQ(localToRemote(c, {300, 150}), QPointF(2320, 200));
  EXPECT_EQ(visibleRemoteRect(c), QRectF(1720, -100, 1920, 1080));
  EXPECT_EQ(localToRemote(c, {0, 0}), QPointF(1720, -100));
  const QRectF display(1920, 0, 1920, 1080);
  // On the display's right edge counts as inside; beyond it does not.
  const CursorCanvas whole{{0, 0}, 1, {1920, 1080}, {1920, 0}, 0};
  EXPECT_TRUE(remotePosInRect(whole, {1920, 1080}, display).has_value());
  EXPECT_FALSE(remotePosInRect(whole, {1921, 60}, display).has_value());
}

TEST(CursorMapping, EdgesSnapWithinFivePixels) {
  const QRectF r(0, 0, 1920, 1080);
  struct Case {
    QString platform, type;
    int buttons;
    double x, y;
    std::optional<QPointF> out;
  };
  const Case cases[] = {
      {"Mac OS", "", 1, -5, 10, QPointF(0, 10)},   {"Mac OS", "", 1, -6, 10, std::nullopt},
      {"Mac OS", "", 1, 1924, 10, QPointF(1919, 10)}, {"Mac OS", "", 1, 1925, 10, std::nullopt},
      {"Windows", "", 1, 1920, 1080, QPointF(1920, 1080)}, {"Mac OS", "", 1, 1920, 1080, QPointF(1919, 1079)},
      {"Mac OS", "up", 1, -50, 10, QPointF(-50, 10)},  // a left release always goes out
      {"Mac OS", "up", 2, -50, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getPointInRemoteRect(true, c.platform, "mouse", c.type, r, c.buttons, c.x, c.y), c.out)
        << c.platform.toStdString() << " " << c.x << "," << c.y;
  }
  // Not the local desktop: clamped when one axis is inside.
  EXPECT_EQ(getPointInRemoteRect(false, "Mac OS", "mouse", "", r, 1, 50, -40), QPointF(50, 0));
  EXPECT_FALSE(getPointInRemoteRect(false, "Mac OS", "mouse", "", r, 1, -50, -40).has_value());
}

TEST(CursorMapping, ShrunkPictureKeepsTheLastColumnReachable) {
  CanvasMapping c;
  c.scale = 0.5;
  c.size = {960, 540};
  const QRectF r(0, 0, 1920, 1080);
  EXPECT_EQ(mapViewToRemote(c, r, {959, 100}), QPointF(1919, 200));
  EXPECT_EQ(nearestEdge(r, {3, 500}), QPointF(0, 500));
}

TEST(RelativeAccumulator, KeepsFractionsAndClampsPerMessage) {
  RelativeMouseAccumulator a;
  EXPECT_FALSE(a.add(0.4, 0).has_value());
  EXPECT_FALSE(a.add(0.4, 0).has_value());
  EXPECT_EQ(a.add(0.4, 0), (std::pair{1, 0}));
  RelativeMouseAccumulator b;
  EXPECT_EQ(b.add(25000, -3), (std::pair{10000, -3}));
  EXPECT_EQ(b.add(0, 0), (std::pair{10000, 0}));
  EXPECT_EQ(b.add(0, 0), (std::pair{5000, 0}));
}

}  // namespace
}  // namespace veltrano::ui::testing
