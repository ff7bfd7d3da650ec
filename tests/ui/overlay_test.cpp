// The session page's floating chat window on its blockable overlay: stored
// positions, fitting into the page, the debounced store of a drag, and the
// first click on the page going to the chat window's attention only.
#include <QLabel>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/draggable.hpp"

namespace veltrano::ui::testing {
namespace {

// Counts the clicks that reach the session's picture.
class Picture final : public QWidget {
 public:
  int clicks = 0;

 protected:
  // A mouse event arrives accepted and the base handler is not called, so a counted click does not
  // travel on to the overlay.
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

class OverlayTest : public UiFixture {
 protected:
  OverlayTest() {
    picture = new Picture();
    overlay = std::make_unique<BlockableOverlay>(picture);
    // The tests' coordinates rest on this size: the point (600, 500) has to lie on the page and
    // clear of a chat window that starts at x 20.
    overlay->resize(800, 600);
    overlay->show();
  }
  std::unique_ptr<BlockableOverlay> overlay;
  // A plain pointer for reading the click count; the widget itself was handed to the overlay.
  Picture* picture = nullptr;
  DraggableKeyPosition chatPos{engine, "draggablePositionChat"};
};

TEST(DraggablePosition, StoredTextsByTable) {
  // A position is exactly two numbers with one comma between them; one number, three numbers or
  // letters give kInvalidPosition.
  for (auto [text, want] : {std::pair{"100.5,200.0", QPointF(100.5, 200)}, {"20.0,80.0", QPointF(20, 80)},
                            {"", kInvalidPosition}, {"1.0", kInvalidPosition}, {"1.0,2.0,3.0", kInvalidPosition},
                            {"a,b", kInvalidPosition}}) {
    EXPECT_EQ(positionFromText(text), want) << text;
  }
  // Whole numbers keep one decimal, so 20 is written "20.0".
  EXPECT_EQ(positionText({20, 80}), "20.0,80.0");
  EXPECT_EQ(positionText({100.5, 0.1}), "100.5,0.1");
  // The window is held inside the page: x is 700 + 200 = 900, cut to 800 - 250 = 550, and y is 10
  // - 50 = -40, raised to 0.
  EXPECT_EQ(dragged({700, 10}, {200, -50}, {800, 600}, {250, 350}), QPointF(550, 0));
}

TEST_F(OverlayTest, TheChatWindowOpensWhereStoredAndMovesInWhenThePageNarrows) {
  core.localOptions["draggablePositionChat"] = "100.5,200.0";
  chatPos.load();
  DraggableChatWindow chat(engine, *overlay, chatPos, {20, 80}, new QLabel("body"));
  EXPECT_EQ(chatPos.pos(), QPointF(100.5, 200));
  overlay->resize(300, 600);
  chat.refit();
  // The stored x of 100.5 no longer fits into a width of 300, so it moves in to 50; y still fits
  // and stays at 200.
  EXPECT_EQ(chatPos.pos(), QPointF(300 - kChatWindowWidth, 200));
  EXPECT_EQ(chat.pos(), QPoint(50, 200));
}

TEST_F(OverlayTest, AFastDragStoresOnlyItsLastPosition500MsLater) {
  chatPos.load();  // nothing stored: the initial position
  DraggableChatWindow chat(engine, *overlay, chatPos, {20, 80}, nullptr);
  // Lets a store that opening the window may have scheduled run out, so that the log cleared next
  // holds the drag's alone.
  clock.advance(kPositionStoreDelayMs);
  core.log.clear();
  QWidget* title = chat.titleBar();
  const QPointF origin = title->mapToGlobal(QPointF(10, 10));  // the pointer's path is in screen terms
  QTest::mousePress(title, Qt::LeftButton, {}, QPoint(10, 10));
  // Each move is measured from the same origin, so the offsets do not add up: the last one is (5,
  // 10), which takes (20, 80) to (25, 90).
  for (int i = 1; i <= 5; ++i) {
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), origin + QPointF(i, 2 * i), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(title, &move);
    clock.advance(100);
  }
  QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(15, 20));
  // Five steps of 100 ms have passed since the first move. Each move has to restart the delay, or
  // a store of an early position would show up here.
  EXPECT_TRUE(core.changes().isEmpty());
  clock.advance(kPositionStoreDelayMs);
  EXPECT_EQ(core.changes(), QStringList{"main_set_local_option draggablePositionChat=25.0,90.0"});
}

TEST_F(OverlayTest, WhileTheChatIsFocusedTheFirstClickOnThePageOnlyDimsIt) {
  chatPos.load();
  DraggableChatWindow chat(engine, *overlay, chatPos, {20, 80}, nullptr);
  ASSERT_TRUE(chat.chatFocused());
  const QPoint onPicture(600, 500);
  // The child under the point is looked up anew for each click, as a different widget may lie on
  // top once the chat has lost its focus. mapFrom turns the overlay's coordinates into that
  // child's own.
  QTest::mouseClick(overlay->childAt(onPicture), Qt::LeftButton, {}, overlay->childAt(onPicture)->mapFrom(overlay.get(), onPicture));
  EXPECT_EQ(picture->clicks, 0);
  EXPECT_FALSE(chat.chatFocused());
  QTest::mouseClick(overlay->childAt(onPicture), Qt::LeftButton, {}, overlay->childAt(onPicture)->mapFrom(overlay.get(), onPicture));
  EXPECT_EQ(picture->clicks, 1);
  QTest::mouseClick(chat.titleBar(), Qt::LeftButton, {}, QPoint(5, 5));  // back to the chat
  EXPECT_TRUE(chat.chatFocused());
  // With the focus back, the page is blocked again, so the next click on it would be swallowed as
  // the first one was.
  EXPECT_TRUE(overlay->middleBlocked());
}

}  // namespace
}  // namespace veltrano::ui::testing
