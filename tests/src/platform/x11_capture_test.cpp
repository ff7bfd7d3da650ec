#include "platform/linux/x11_capture.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "variz/capture/displays.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::bgra_word;
using testing::XPainter;
using x11::GrabMode;
using x11::X11DisplayCapturer;

// A safety limit for waiting on the capture thread, not a timing requirement.
constexpr auto kGrabLimit = 10s;

uint32_t pixel_at(const variz::PixelFrame& f, uint32_t x, uint32_t y) {
  uint32_t v = 0;
  std::memcpy(&v, f.data.data() + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4, 4);
  return v;
}

variz::PixelFrame fresh_frame(X11DisplayCapturer& cap) {
  EXPECT_TRUE(cap.wait_fresh_frame(kGrabLimit));
  auto f = cap.frame(0ms);
  EXPECT_TRUE(f.ok()) << f.error();
  if (!f.ok()) return {};
  return std::get<variz::PixelFrame>(*f);
}

// Xvfb with a 3200x1080 screen split into two monitors: "left" 1920x1080 at
// the origin (primary) and "right" 1280x1024 beside it.
class TwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakes::XvfbServer::start({.screen = "3200x1080x24"});
    ASSERT_TRUE(s.ok()) << s.error();
    xvfb_ = std::move(s).value();
    ASSERT_TRUE(xvfb_->run_client({"xrandr", "--setmonitor", "*left", "1920/508x1080/286+0+0", "screen"}).ok());
    ASSERT_TRUE(xvfb_->run_client({"xrandr", "--setmonitor", "right", "1280/338x1024/270+1920+0", "none"}).ok());
    auto b = make_display_backend(xvfb_->display());
    ASSERT_TRUE(b.ok()) << b.error();
    backend_ = std::move(b).value();
    auto displays = variz::CaptureDisplay::all(backend_->monitors());
    ASSERT_TRUE(displays.ok()) << displays.error();
    displays_ = *displays;
  }

  std::unique_ptr<X11DisplayCapturer> capturer(size_t index, GrabMode mode = GrabMode::Shm) {
    auto c = X11DisplayCapturer::create(xvfb_->display(), displays_.at(index).id(), {.mode = mode});
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // After a fresh frame (the grab count then is `n`), `paint` holds the
  // server and fills a 10x10 square at (x, y): the change is seen and its
  // grab sent, which the held server keeps from ending.
  static void grab_behind_held_server(X11DisplayCapturer& cap, XPainter& paint, int16_t x, int16_t y, uint32_t rgb,
                                      uint64_t& n) {
    ASSERT_TRUE(cap.watches_changes()) << "Xvfb offers DAMAGE";
    fresh_frame(cap);
    n = cap.grabs();
    paint.hold_server();
    paint.fill(x, y, 10, 10, rgb);
    ASSERT_TRUE(marivolte::testing::eventually([&] { return cap.grabs() != n; }, kGrabLimit));
    ASSERT_EQ(cap.grabs(), n + 1);
  }

  std::unique_ptr<fakes::XvfbServer> xvfb_;
  std::unique_ptr<DisplayBackend> backend_;
  std::vector<variz::CaptureDisplay> displays_;
};

struct ListedDisplay {
  uint32_t width, height;
  variz::DisplayOrigin bounds;
  bool primary;
  friend bool operator==(const ListedDisplay&, const ListedDisplay&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ListedDisplay& d) {
    return os << d.width << "x" << d.height << "+" << d.bounds.x << "+" << d.bounds.y << (d.primary ? " primary" : "");
  }
};

TEST_F(TwoMonitors, BothListedWithBoundsAndPrimary) {
  std::vector<ListedDisplay> listed;
  for (const auto& d : displays_) {
    listed.push_back({d.width(), d.height(), d.bounds(), d.is_primary()});
    EXPECT_EQ(d.name(), std::to_string(d.id()));
    EXPECT_EQ(d.scale(), 1.0);
    EXPECT_TRUE(d.is_online());
  }
  EXPECT_EQ(listed, (std::vector<ListedDisplay>{{1920, 1080, {0, 0}, true}, {1280, 1024, {1920, 0}, false}}));
  EXPECT_NE(displays_[0].id(), displays_[1].id());
  EXPECT_EQ(variz::CaptureDisplay::primary(backend_->monitors()).id(), displays_[0].id());
}

TEST_F(TwoMonitors, FramesShowWhatWasDrawnOnTheirMonitor) {
  XPainter paint(xvfb_->display());
  ASSERT_TRUE(paint.ok());
  paint.fill(100, 100, 50, 40, 0xff0000);            // on the left monitor only
  paint.fill(1920 + 10, 20, 30, 30, 0x00ff00);       // right monitor, near its corner
  paint.fill(1920 + 1200, 1000, 80, 24, 0x1234ab);   // right monitor, bottom-right corner

  auto cap = capturer(1);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->width(), 1280u);
  EXPECT_EQ(cap->height(), 1024u);
  auto f = fresh_frame(*cap);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 1024u);
  EXPECT_EQ(f.pixfmt, variz::Pixfmt::BGRA);
  ASSERT_GE(f.data.size(), static_cast<size_t>(f.stride) * f.height);
  EXPECT_EQ(pixel_at(f, 0, 0), bgra_word(0x000000));
  EXPECT_EQ(pixel_at(f, 10, 20), bgra_word(0x00ff00));
  EXPECT_EQ(pixel_at(f, 39, 49), bgra_word(0x00ff00));
  EXPECT_EQ(pixel_at(f, 40, 50), bgra_word(0x000000));
  EXPECT_EQ(pixel_at(f, 1279, 1023), bgra_word(0x1234ab));
  EXPECT_EQ(pixel_at(f, 100, 100), bgra_word(0x000000));  // the red box is on the other monitor

  auto left = capturer(0);
  ASSERT_TRUE(left);
  auto lf = fresh_frame(*left);
  ASSERT_EQ(lf.width, 1920u);
  EXPECT_EQ(pixel_at(lf, 100, 100), bgra_word(0xff0000));
  EXPECT_EQ(pixel_at(lf, 149, 139), bgra_word(0xff0000));
  EXPECT_EQ(pixel_at(lf, 150, 140), bgra_word(0x000000));
}

TEST_F(TwoMonitors, WouldBlockUntilTheScreenChanges) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  fresh_frame(*cap);
  // Grabbed again, but the picture is the same.
  ASSERT_TRUE(cap->wait_fresh_frame(kGrabLimit));
  auto same = cap->frame(0ms);
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(variz::is_would_block(same.error_value())) << same.error();
  // Nothing waiting at all.
  auto empty = cap->frame(0ms);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(variz::is_would_block(empty.error_value()));

  XPainter paint(xvfb_->display());
  paint.fill(500, 500, 10, 10, 0xffffff);
  auto f = fresh_frame(*cap);
  ASSERT_EQ(f.width, 1920u);
  EXPECT_EQ(pixel_at(f, 505, 505), bgra_word(0xffffff));
}

// A grab under way is waited for within the time-out, rather than answered
// with would-block and seen a period later.
TEST_F(TwoMonitors, AGrabUnderWayIsAwaitedWithinTheTimeOut) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  XPainter paint(xvfb_->display());
  uint64_t n = 0;
  ASSERT_NO_FATAL_FAILURE(grab_behind_held_server(*cap, paint, 700, 700, 0x0000ff, n));
  const uint64_t waits = cap->waits();
  std::thread release([&] {
    // Only once frame() waits: a grab ended before it would be no proof.
    EXPECT_TRUE(marivolte::testing::eventually([&] { return cap->waits() > waits; }, kGrabLimit));
    paint.release_server();
  });
  auto f = cap->frame(kGrabLimit);
  release.join();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*f), 705, 705), bgra_word(0x0000ff));
  // A still screen gives nothing within the time-out: would-block.
  auto still = cap->frame(20ms);
  ASSERT_FALSE(still.ok());
  EXPECT_TRUE(variz::is_would_block(still.error_value()));
}

// On a still screen frame() waits for the next change and hands it out once
// grabbed, rather than answering would-block and seeing it on a later call.
TEST_F(TwoMonitors, AChangeDuringTheWaitIsHandedOutOnceGrabbed) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->watches_changes()) << "Xvfb offers DAMAGE";
  fresh_frame(*cap);
  XPainter paint(xvfb_->display());
  const uint64_t waits = cap->waits();
  std::thread change([&] {
    EXPECT_TRUE(marivolte::testing::eventually([&] { return cap->waits() > waits; }, kGrabLimit));
    paint.fill(800, 800, 10, 10, 0x00ffff);
  });
  auto f = cap->frame(kGrabLimit);
  change.join();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*f), 805, 805), bgra_word(0x00ffff));
}

// The first frame() may come before the capture thread has begun its first
// grab: it waits for that grab as for one under way.
TEST_F(TwoMonitors, TheFirstFrameAwaitsTheFirstGrab) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  auto f = cap->frame(kGrabLimit);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(std::get<variz::PixelFrame>(*f).width, 1920u);
}

// The capture thread grabs after a change on its own monitor, and never while
// an unread picture waits: that picture keeps what it showed.
TEST_F(TwoMonitors, GrabsOnlyAfterAChangeOnItsMonitorAndAnEmptySlot) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->watches_changes()) << "Xvfb offers DAMAGE";
  fresh_frame(*cap);
  const uint64_t n = cap->grabs();
  XPainter paint(xvfb_->display());
  paint.fill(100, 100, 10, 10, 0xff0000);
  ASSERT_TRUE(cap->wait_grabbed(n + 1, kGrabLimit));
  paint.fill(300, 300, 10, 10, 0x00ff00);
  auto waited = cap->frame(0ms);
  ASSERT_TRUE(waited.ok()) << waited.error();
  const auto& a = std::get<variz::PixelFrame>(*waited);
  EXPECT_EQ(pixel_at(a, 105, 105), bgra_word(0xff0000));
  EXPECT_NE(pixel_at(a, 305, 305), bgra_word(0x00ff00)) << "regrabbed while the slot was full";

  // Taken: the change that came meanwhile is grabbed now.
  ASSERT_TRUE(cap->wait_grabbed(n + 2, kGrabLimit));
  auto next = cap->frame(0ms);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*next), 305, 305), bgra_word(0x00ff00));

  // A change on the other monitor is not ours; the next grab is for our change.
  paint.fill(1920 + 200, 200, 10, 10, 0xffff00);
  paint.fill(500, 500, 10, 10, 0xff00ff);
  ASSERT_TRUE(cap->wait_grabbed(n + 3, kGrabLimit));
  auto ours = cap->frame(0ms);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*ours), 505, 505), bgra_word(0xff00ff));
  EXPECT_EQ(cap->grabs(), n + 3);
}

// A change drawn while the grab waits behind a held server is notified before
// the server clears the damage, and that grab shows it: the notification must
// not call for a second grab of the same picture, which would then fill the
// slot and keep the next real change waiting a period.
TEST_F(TwoMonitors, AChangeTheGrabAlreadyShowsIsNotGrabbedAgain) {
  auto cap = capturer(0);
  ASSERT_TRUE(cap);
  XPainter paint(xvfb_->display());
  uint64_t n = 0;
  ASSERT_NO_FATAL_FAILURE(grab_behind_held_server(*cap, paint, 100, 100, 0xff0000, n));
  paint.fill(300, 300, 10, 10, 0x00ff00);
  paint.release_server();
  ASSERT_TRUE(cap->wait_grabbed(n + 1, kGrabLimit));
  auto both = cap->frame(0ms);
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*both), 305, 305), bgra_word(0x00ff00));

  paint.fill(500, 500, 10, 10, 0x0000ff);
  ASSERT_TRUE(cap->wait_grabbed(n + 2, kGrabLimit));
  auto next = cap->frame(0ms);
  ASSERT_TRUE(next.ok()) << "the second grab was of the unchanged screen: " << next.error();
  EXPECT_EQ(pixel_at(std::get<variz::PixelFrame>(*next), 505, 505), bgra_word(0x0000ff));
  EXPECT_EQ(cap->grabs(), n + 2);
}

// The watch itself: what was notified before a rearm is old news after it.
TEST_F(TwoMonitors, ChangeWatchPassesOverNotificationsFromBeforeTheRearm) {
  auto watch = x11::ChangeWatch::create(xvfb_->display(), {0, 0, 1920, 1080});
  ASSERT_TRUE(watch) << "Xvfb offers DAMAGE";
  const auto wait_readable = [&] {
    pollfd p{watch->fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGrabLimit).count())) == 1;
  };
  // A new watch may hold a notice of its own creation.
  watch->rearm();
  (void)watch->take_changes();
  XPainter paint(xvfb_->display());
  paint.fill(100, 100, 10, 10, 0xff0000);
  paint.fill(300, 300, 10, 10, 0x00ff00);
  ASSERT_TRUE(wait_readable());
  watch->rearm();
  EXPECT_FALSE(watch->take_changes());
  // A notice of the fills before the rearm may still come in and make the
  // socket readable, and the server may take a fill sent just after the
  // rearm before the rearm itself (it then counts as before). So new fills
  // go on until the notice of one made after the rearm is seen.
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + kGrabLimit; !seen && std::chrono::steady_clock::now() < until;) {
    paint.fill(500, 500, 10, 10, 0x0000ff);
    pollfd p{watch->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) seen = watch->take_changes();
  }
  EXPECT_TRUE(seen);
}

TEST_F(TwoMonitors, GetImageFallbackGivesTheSamePixelsAsSharedMemory) {
  XPainter paint(xvfb_->display());
  for (int i = 0; i < 16; ++i)
    paint.fill(static_cast<int16_t>(1920 + i * 70), static_cast<int16_t>(i * 60), 60, 50,
               0x010203u * static_cast<uint32_t>(i * 13 + 7));
  auto shm = capturer(1, GrabMode::Shm);
  auto plain = capturer(1, GrabMode::GetImage);
  ASSERT_TRUE(shm && plain);
  EXPECT_EQ(shm->mode(), GrabMode::Shm);
  EXPECT_EQ(plain->mode(), GrabMode::GetImage);
  auto a = fresh_frame(*shm);
  auto b = fresh_frame(*plain);
  ASSERT_EQ(a.data.size(), b.data.size());
  EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), b.data.begin()));
}

TEST_F(TwoMonitors, LostServerIsAnErrorNotAStaleFrame) {
  auto cap = capturer(1);
  ASSERT_TRUE(cap);
  fresh_frame(*cap);
  // The owner must learn that the display is gone, so that it rebuilds the
  // capturer, instead of polling would-block forever.
  xvfb_.reset();
  ASSERT_TRUE(cap->wait_fresh_frame(kGrabLimit));
  auto f = cap->frame(0ms);
  ASSERT_FALSE(f.ok());
  EXPECT_FALSE(variz::is_would_block(f.error_value())) << f.error();
  EXPECT_FALSE(backend_->monitors().ok());
}

TEST_F(TwoMonitors, UnknownDisplayIsRefused) {
  auto c = backend_->new_capturer(displays_[0].id() + displays_[1].id() + 1000);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("not found"), std::string::npos) << c.error();
}

// Every length around the 16-byte blocks, at aligned and unaligned starts,
// with alpha bytes that are opaque, clear or anything: each fourth byte ends
// 0xff, every other byte keeps its value, nothing past the end is touched.
TEST(X11MakeOpaque, SetsEveryAlphaAndNothingElse) {
  for (size_t offset : {0, 1, 4, 13}) {
    for (size_t n : {0, 4, 8, 12, 16, 20, 28, 32, 36, 64, 68, 4 * 1921}) {
      std::vector<uint8_t> buf(offset + n + 16);
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 37 + n);
      // Some pixels already opaque, so that whole blocks are skipped too.
      for (size_t i = 3; i < n && i < 40; i += 4) buf[offset + i] = 0xff;
      const std::vector<uint8_t> before = buf;
      x11::make_opaque(buf.data() + offset, n);
      for (size_t i = 0; i < buf.size(); ++i) {
        const bool alpha = i >= offset && i < offset + n && (i - offset) % 4 == 3;
        ASSERT_EQ(buf[i], alpha ? 0xff : before[i]) << "offset " << offset << " n " << n << " byte " << i;
      }
    }
  }
}

TEST(X11Displays, WithoutRandrTheRootScreenIsTheOneDisplay) {
  auto s = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(s.ok()) << s.error();
  auto backend = make_display_backend((*s)->display());
  ASSERT_TRUE(backend.ok()) << backend.error();
  auto displays = variz::CaptureDisplay::all((*backend)->monitors());
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 1u);
  const auto& d = (*displays)[0];
  EXPECT_EQ(d.width(), 1024u);
  EXPECT_EQ(d.height(), 768u);
  EXPECT_TRUE(d.is_primary());
  auto cap = (*backend)->new_capturer(d.id());
  ASSERT_TRUE(cap.ok()) << cap.error();
  EXPECT_EQ((*cap)->width(), 1024u);
}

TEST(X11Displays, NoServerIsAnError) {
  auto backend = make_display_backend(":-1");
  EXPECT_FALSE(backend.ok());
}

}  // namespace
}  // namespace platform
