// The toolbar's docking: geometry, the stored options it reads and writes,
// and syncs that meet drags, over a fake store whose reads answer when the
// test says so.
#include "ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

namespace veltrano::ui {
namespace {

TEST(ToolbarGeometry, EdgesAlignmentsAndSizes) {
  EXPECT_EQ(parseToolbarEdge("left"), ToolbarEdge::left);
  EXPECT_EQ(parseToolbarEdge("LEFT"), ToolbarEdge::top);
  EXPECT_EQ(parseToolbarEdge(""), ToolbarEdge::top);
  EXPECT_EQ(alignmentForEdge(ToolbarEdge::top, 0.25), (DockPoint{-0.5, -1}));
  EXPECT_EQ(alignmentForEdge(ToolbarEdge::right, 1), (DockPoint{1, 1}));
  EXPECT_EQ(alignmentForEdge(ToolbarEdge::left, 0), (DockPoint{-1, -1}));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::top, std::nullopt), (DockSize{360, 40}));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::left, std::nullopt), (DockSize{40, 360}));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::bottom, DockSize{30, 500}), (DockSize{500, 30}));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::bottom, {1200, 800}, {400, 40}, 0.5), (DockPoint{400, 760}));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::right, {1200, 800}, {40, 400}, 1), (DockPoint{1160, 400}));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::left, 0.2, 0.8), (FractionBounds{0, 1}));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::top, 0.2, 0.8), (FractionBounds{0.2, 0.8}));
}

TEST(ToolbarGeometry, NearestEdgeKeepsThePreviewAndGivesTiesToTheTop) {
  EXPECT_EQ(nearestToolbarEdge({5, 300}, {1200, 800}, true, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::left);
  EXPECT_EQ(nearestToolbarEdge({100, 100}, {1200, 800}, true, ToolbarEdge::right, std::nullopt), ToolbarEdge::top);
  EXPECT_EQ(nearestToolbarEdge({40, 30}, {1200, 800}, true, ToolbarEdge::top, ToolbarEdge::left), ToolbarEdge::left);
  EXPECT_EQ(nearestToolbarEdge({5, 300}, {1200, 800}, false, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::top);
}

TEST(ToolbarGeometry, DragFractionAndRawFraction) {
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(500, 100, 0, 1200, 1, 400), 0.5);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(10, 100, 0.1, 1200, 0.9, 400), 0.1);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(1190, 0, 0.1, 1200, 0.9, 400), 0.9);
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(50, 0, 0.6, 300, 1, 400), 0.6);  // narrower than the toolbar
  EXPECT_DOUBLE_EQ(fractionForAlignedDrag(50, 0, 0, 300, 1, 400), 0.5);
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::top, "0.2", true, ""), "0.2");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::left, "0.2", true, ""), "0.5");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::left, "0.2", true, "0.7"), "0.7");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::top, "", false, "0.7"), "0.5");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::top, "0.3", false, "0.7"), "0.3");
}

TEST(ToolbarGeometry, FractionTexts) {
  EXPECT_EQ(formatFraction(0), "0.0");
  EXPECT_EQ(formatFraction(1), "1.0");
  EXPECT_EQ(formatFraction(0.3), "0.3");
  EXPECT_EQ(formatFraction(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(parseFraction(" 0.25 "), 0.25);
  EXPECT_EQ(parseFraction("+1"), 1.0);
  for (const char* bad : {"", "abc", "0.5x", "nan", "inf", "1e999"}) EXPECT_EQ(parseFraction(bad), std::nullopt) << bad;
}

struct FakeStore {
  std::map<std::string, std::string> peer, local;
  std::vector<std::string> writes;  // "key=value", peer and local
  std::deque<std::function<void()>> pendingReads, frames;
  bool holdReads = false, peerInfo = true;

  ToolbarDockingStore store() {
    ToolbarDockingStore s;
    s.peerOption = [this](const std::string& k, std::function<void(std::optional<std::string>)> done) {
      auto answer = [this, k, done] {
        auto it = peer.find(k);
        done(it == peer.end() ? std::nullopt : std::optional<std::string>(it->second));
      };
      holdReads ? pendingReads.push_back(answer) : answer();
    };
    s.setPeerOption = [this](const std::string& k, const std::string& v) {
      peer[k] = v;
      writes.push_back(k + "=" + v);
    };
    s.localOption = [this](const std::string& k) { return local.count(k) ? local[k] : std::string(); };
    s.setLocalOption = [this](const std::string& k, const std::string& v) {
      local[k] = v;
      writes.push_back(k + "=" + v);
    };
    s.peerInfoReady = [this] { return peerInfo; };
    s.afterFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    return s;
  }
  void runFrames() {
    while (!frames.empty()) {
      auto f = std::move(frames.front());
      frames.pop_front();
      f();
    }
  }
  void answerReads() {
    while (!pendingReads.empty()) {
      auto f = std::move(pendingReads.front());
      pendingReads.pop_front();
      f();
    }
  }
};

class ToolbarDockingTest : public ::testing::Test {
 protected:
  FakeStore fake;
  ToolbarDockingCache cache;
  std::unique_ptr<ToolbarDocking> make() {
    auto d = std::make_unique<ToolbarDocking>(fake.store(), cache, "s1");
    d->readDragBounds();
    d->initState();
    fake.runFrames();
    return d;
  }
};

TEST_F(ToolbarDockingTest, TopOnlySyncWritesTopAndTheDragX) {
  fake.peer = {{"remote-menubar-edge", "left"}, {"remote-menubar-drag-x", "0.25"}};
  auto d = make();
  EXPECT_TRUE(d->ready());
  EXPECT_EQ(d->edge(), ToolbarEdge::top);
  EXPECT_DOUBLE_EQ(d->fraction(), 0.25);
  EXPECT_EQ(fake.writes, (std::vector<std::string>{"remote-menubar-drag-left=0.0", "remote-menubar-drag-right=1.0",
                                                   "remote-menubar-edge=top", "remote-menubar-frac=0.25"}));
  fake.writes.clear();
  d->pointerDown({200, 10});
  d->dragStart({1200, 800});
  d->dragUpdate({800, 300}, {1200, 800});
  EXPECT_EQ(d->previewEdge(), ToolbarEdge::top);  // sideways only
  d->dragEnd();
  // grab at 200 - 0.25 * 840 = -10 (held at 0); (800 - 0) / 840
  const std::string f = formatFraction(800.0 / 840.0);
  EXPECT_EQ(fake.writes, (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=" + f,
                                                   "remote-menubar-drag-x=" + f}));
}

TEST_F(ToolbarDockingTest, SwitchingMultiEdgeOnKeepsTheCachedTopPlace) {
  fake.peer = {{"remote-menubar-drag-x", "0.3"}};
  auto d = make();
  ASSERT_DOUBLE_EQ(d->fraction(), 0.3);
  fake.writes.clear();
  fake.local["allow-multi-edge-toolbar-dock"] = "Y";
  fake.peer["remote-menubar-edge"] = "left";  // not read: the cache holds the place
  d->sync(false);
  EXPECT_TRUE(d->multiEdge());
  EXPECT_EQ(d->edge(), ToolbarEdge::top);
  EXPECT_DOUBLE_EQ(d->fraction(), 0.3);
  EXPECT_EQ(fake.writes, (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=0.3"}));
}

TEST_F(ToolbarDockingTest, MultiEdgeReadsTheEdgeAndFallsBack) {
  fake.local["allow-multi-edge-toolbar-dock"] = "Y";
  fake.peer = {{"remote-menubar-edge", "left"}, {"remote-menubar-drag-x", "0.2"}};
  auto d = make();
  EXPECT_EQ(d->edge(), ToolbarEdge::left);
  EXPECT_DOUBLE_EQ(d->fraction(), 0.5);
  EXPECT_EQ(fake.writes.size(), 2u);  // only the bounds: a reloaded multi-edge docking is not written back
  cache.clear();
  fake.peer["remote-menubar-edge"] = "top";
  auto top = make();
  EXPECT_DOUBLE_EQ(top->fraction(), 0.2);
}

TEST_F(ToolbarDockingTest, DragToTheLeftEdgeAndADragWithoutMovement) {
  fake.local["allow-multi-edge-toolbar-dock"] = "Y";
  auto d = make();
  d->pointerDown({600, 10});
  d->dragStart({1200, 800});
  d->dragUpdate({5, 300}, {1200, 800});
  EXPECT_EQ(d->previewEdge(), ToolbarEdge::left);
  d->dragEnd();
  EXPECT_EQ(d->edge(), ToolbarEdge::left);
  EXPECT_FALSE(d->dragging());
  fake.writes.clear();
  d->dragStart({1200, 800});
  d->dragEnd();
  EXPECT_EQ(fake.writes, (std::vector<std::string>{"remote-menubar-edge=left",
                                                   "remote-menubar-frac=" + formatFraction(d->fraction())}));
}

TEST_F(ToolbarDockingTest, ADragEndingWhileASyncReadsKeepsTheDraggedPlace) {
  auto d = make();
  fake.holdReads = true;
  d->sync(true);
  d->pointerDown({600, 10});
  d->dragStart({1200, 800});
  d->dragUpdate({100, 10}, {1200, 800});
  d->dragEnd();
  const double dragged = d->fraction();
  ASSERT_NE(dragged, 0.5);
  fake.answerReads();  // the old sync's reads come back after the drag
  fake.holdReads = false;
  fake.runFrames();
  EXPECT_DOUBLE_EQ(d->fraction(), dragged);
  EXPECT_FALSE(d->pendingSync());
}

TEST_F(ToolbarDockingTest, DisposedOrSupersededSyncsApplyNothing) {
  fake.holdReads = true;
  auto d = std::make_unique<ToolbarDocking>(fake.store(), cache, "s1");
  d->initState();
  fake.runFrames();
  fake.peer["remote-menubar-drag-x"] = "0.9";
  d->dispose();
  fake.answerReads();
  fake.answerReads();
  EXPECT_FALSE(d->ready());
  EXPECT_TRUE(cache.empty());
}

TEST_F(ToolbarDockingTest, NoCacheAndNoPeerInfoStaysUndrawn) {
  fake.peerInfo = false;
  auto d = make();
  EXPECT_FALSE(d->ready());
}

TEST_F(ToolbarDockingTest, UnreadableAndCrossedBoundsAreRewritten) {
  struct Case {
    std::string left, right;
    FractionBounds bounds;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"x", "", {0, 1}, {"remote-menubar-drag-left=0.0", "remote-menubar-drag-right=1.0"}},
      {"0.2", "0.8", {0.2, 0.8}, {}},
      {"0.2", "bad", {0.2, 1}, {"remote-menubar-drag-right=1.0"}},
      {"0.9", "0.1", {0, 1}, {"remote-menubar-drag-left=0.0", "remote-menubar-drag-right=1.0"}},
  };
  for (const auto& c : cases) {
    FakeStore f;
    f.local = {{"remote-menubar-drag-left", c.left}, {"remote-menubar-drag-right", c.right}};
    auto s = f.store();
    EXPECT_EQ(readDragBounds(s.localOption, s.setLocalOption), c.bounds) << c.left << " " << c.right;
    EXPECT_EQ(f.writes, c.writes) << c.left << " " << c.right;
  }
  // A sync before the strip rewrote them holds within (0, 1), not the crossed pair.
  fake.local = {{"remote-menubar-drag-left", "0.9"}, {"remote-menubar-drag-right", "0.1"}};
  fake.peer["remote-menubar-drag-x"] = "0.5";
  auto d = std::make_unique<ToolbarDocking>(fake.store(), cache, "s1");
  d->initState();
  fake.runFrames();
  EXPECT_DOUBLE_EQ(d->fraction(), 0.5);
}

}  // namespace
}  // namespace veltrano::ui
