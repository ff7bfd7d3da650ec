// The pointer services driven tick by tick on a manual clock, with a scripted
// cursor source and real connection queues.
#include "server/services/cursor_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "common/cursor_digest.hpp"
#include "kmr_common/compress/compress.hpp"
#include "tests/src/server/services/viewer.hpp"

namespace marivolte::server::services {
namespace {

using testing::Viewer;

// Holds the service loop after each sleep until the test lets one more tick run.
class Stepper {
 public:
  explicit Stepper(ManualServiceClock& clock) {
    clock.on_sleep([this](auto) {
      std::unique_lock lk(mu_);
      ++slept_;
      cv_.notify_all();
      cv_.wait(lk, [this] { return free_ || allowed_ > 0; });
      if (!free_) --allowed_;
    });
  }
  void wait_started() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slept_ >= 1; });
  }
  // One more tick, returning once the loop sleeps again. A service loop
  // starts with its first subscriber and makes its first pass at once: the
  // first tick only waits for that pass to end.
  void tick() {
    std::unique_lock lk(mu_);
    if (slept_ == 0) {
      cv_.wait(lk, [&] { return slept_ >= 1; });
      return;
    }
    const int target = slept_ + 1;
    ++allowed_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return slept_ >= target; });
  }
  void release() {
    std::lock_guard lk(mu_);
    free_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int slept_ = 0;
  int allowed_ = 0;
  bool free_ = false;
};

platform::CursorImage image(int32_t w, int32_t h, uint8_t fill) {
  platform::CursorImage img;
  img.width = w;
  img.height = h;
  img.hotx = 1;
  img.hoty = 2;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, fill);
  return img;
}

struct ScriptedCursor final : platform::CursorSource {
  std::mutex mu;
  uint32_t seed_value = 1;
  platform::CursorImage img = image(8, 8, 7);
  int fetches = 0;
  kmr_common::Result<uint32_t> seed() override {
    std::lock_guard lk(mu);
    return seed_value;
  }
  kmr_common::Result<platform::CursorImage> current() override {
    std::lock_guard lk(mu);
    ++fetches;
    return img;
  }
  kmr_common::Result<platform::PointerLocation> pointer_location() override { return platform::PointerLocation{}; }
  void show(uint32_t seed, platform::CursorImage next) {
    std::lock_guard lk(mu);
    seed_value = seed;
    img = std::move(next);
  }
};

// What reached a viewer: "data:<id>", "id:<id>" or "pos:x,y".
std::vector<std::string> seen(Viewer& v) {
  std::vector<std::string> out;
  for (const auto& [t, m] : v.main_msgs()) {
    if (m->has_cursor_data()) out.push_back("data:" + std::to_string(m->cursor_data().id));
    else if (m->has_cursor_id()) out.push_back("id:" + std::to_string(m->cursor_id()));
    else if (m->has_cursor_position()) out.push_back("pos:" + std::to_string(m->cursor_position().x) + "," +
                                                     std::to_string(m->cursor_position().y));
    else out.push_back("?");
  }
  return out;
}

struct ShapeFixture : ::testing::Test {
  void SetUp() override {
    CursorShapeDeps deps;
    deps.source = source;
    deps.cache = &cache;
    deps.release_held_keys = [this] { ++releases; };
    auto made = new_cursor_shape_service(std::move(deps), clock);
    ASSERT_TRUE(made) << made.error();
    svc = *made;
  }
  void TearDown() override {
    stepper.release();
    if (svc) svc->join();
  }
  std::string id_of(const platform::CursorImage& img) {
    return std::to_string(common::cursor_digest(img.width, img.height, img.hotx, img.hoty, img.rgba));
  }

  boost::asio::io_context io;
  ManualServiceClock clock;
  Stepper stepper{clock};
  CursorCache cache;
  std::shared_ptr<ScriptedCursor> source = std::make_shared<ScriptedCursor>();
  std::atomic<int> releases = 0;
  std::optional<CursorService> svc;
};

TEST_F(ShapeFixture, AnImageGoesInFullOnceThenByIdAndNotAgainWhileItStays) {
  Viewer a(io, 1);
  svc->on_subscribe(a.conn);
  stepper.tick();  // first image, also a's snapshot
  const auto first = source->img;
  EXPECT_EQ(seen(a), (std::vector<std::string>{"data:" + id_of(first)}));

  const auto second = image(8, 8, 9);
  source->show(2, second);
  stepper.tick();
  source->show(3, first);  // another seed, the same picture
  stepper.tick();
  source->show(4, first);  // and again: the message sent last, nothing goes
  stepper.tick();
  stepper.tick();  // the seed rests: no fetch
  EXPECT_EQ(seen(a), (std::vector<std::string>{"data:" + id_of(second), "id:" + id_of(first)}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(source->fetches, 4);
}

TEST_F(ShapeFixture, ANewViewerGetsTheRestingCursorOnceAsItsSnapshot) {
  Viewer a(io, 1), b(io, 2);
  svc->on_subscribe(a.conn);
  stepper.tick();
  svc->on_subscribe(b.conn);
  stepper.tick();
  stepper.tick();
  const std::string data = "data:" + id_of(source->img);
  EXPECT_EQ(seen(a), (std::vector<std::string>{data}));
  EXPECT_EQ(seen(b), (std::vector<std::string>{data}));
}

TEST_F(ShapeFixture, PastThirtyTwoMebibytesTheCacheKeepsOnlyTheCurrentImage) {
  Viewer a(io, 1);
  svc->on_subscribe(a.conn);
  std::mt19937 rng(5);
  uint32_t seed = 1;
  platform::CursorImage last;
  size_t most = 0;
  // Noise does not compress: each image adds a little over 1 MiB, so the
  // 33rd or so crosses the limit.
  while (seed < 40) {
    last = image(512, 512, 0);
    for (auto& b : last.rgba) b = static_cast<uint8_t>(rng());
    source->show(++seed, last);
    stepper.tick();
    most = std::max(most, cache.size());
    if (cache.size() == 1 && most > 1) break;
  }
  EXPECT_GE(most, 30u);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get(common::cursor_digest(512, 512, 1, 2, last.rgba)));
}

TEST_F(ShapeFixture, TheLastViewerLeavingForgetsTheCursorAndReleasesHeldKeysOnce) {
  Viewer a(io, 1);
  svc->on_subscribe(a.conn);
  stepper.tick();
  EXPECT_EQ(cache.size(), 1u);
  svc->on_unsubscribe(1);
  stepper.tick();
  stepper.tick();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(cache.size(), 0u);
  // Back again: the image is fetched anew although the seed did not move.
  Viewer b(io, 2);
  svc->on_subscribe(b.conn);
  stepper.tick();
  EXPECT_EQ(source->fetches, 2);
  EXPECT_EQ(seen(b), (std::vector<std::string>{"data:" + id_of(source->img)}));
}

TEST(CursorCacheTest, AnIdKeepsItsFirstMessageAndOtherMessagesPassThrough) {
  CursorCache cache;
  auto data = [](uint64_t id, size_t n) {
    kmr::CursorData cd;
    cd.id = id;
    cd.colors = kmr_common::Bytes(std::vector<uint8_t>(n, 1));
    kmr::Message m;
    m.set_cursor_data(std::move(cd));
    return std::make_shared<const kmr::Message>(std::move(m));
  };
  const auto first = data(5, 10);
  EXPECT_EQ(cache.cache(first), first);
  EXPECT_EQ(cache.cache(data(5, 99)), first);
  EXPECT_EQ(cache.bytes(), 10u);
  kmr::Message other;
  other.set_cursor_id(5);
  const auto plain = std::make_shared<const kmr::Message>(other);
  EXPECT_EQ(cache.cache(plain), plain);
  EXPECT_EQ(cache.get(5), first);
  EXPECT_EQ(cache.get(6), nullptr);
}

struct PosFixture : ::testing::Test {
  void SetUp() override {
    tracking = std::make_unique<CursorTracking>(
        [this]() -> kmr_common::Result<platform::PointerLocation> {
          std::lock_guard lk(mu);
          return where;
        },
        track_clock);
    CursorPosDeps deps;
    deps.tracking = tracking.get();
    deps.latest_input = [this] {
      std::lock_guard lk(mu);
      return input;
    };
    deps.wall_ms = [this] { return wall.load(); };
    auto made = new_cursor_pos_service(std::move(deps), clock);
    ASSERT_TRUE(made) << made.error();
    svc = *made;
  }
  void TearDown() override {
    stepper.release();
    track_stepper.release();
    if (svc) svc->join();
    tracking.reset();
  }
  void move_to(int32_t x, int32_t y) {
    {
      std::lock_guard lk(mu);
      where = {x, y};
    }
    track_stepper.tick();  // the tracking thread samples it
  }

  boost::asio::io_context io;
  ManualServiceClock clock, track_clock;
  Stepper stepper{clock}, track_stepper{track_clock};
  std::mutex mu;
  platform::PointerLocation where{10, 20};
  std::pair<int64_t, int32_t> input{0, 0};
  std::atomic<int64_t> wall{1'000'000};
  std::unique_ptr<CursorTracking> tracking;
  std::optional<ConnService> svc;
};

TEST_F(PosFixture, MovesReachEveryViewerButTheOneMovingWithinThreeHundredMs) {
  Viewer a(io, 1), b(io, 2);
  svc->on_subscribe(a.conn);
  svc->on_subscribe(b.conn);
  stepper.tick();  // position unknown: both stay pending
  EXPECT_TRUE(seen(a).empty());
  ASSERT_TRUE(tracking->start());
  EXPECT_FALSE(tracking->start());
  track_stepper.wait_started();
  stepper.tick();  // the snapshot: the resting position, once each
  stepper.tick();
  EXPECT_EQ(seen(a), (std::vector<std::string>{"pos:10,20"}));
  EXPECT_EQ(seen(b), (std::vector<std::string>{"pos:10,20"}));

  {
    std::lock_guard lk(mu);
    input = {wall - 100, 1};  // a moved it 100 ms ago
  }
  move_to(30, 40);
  stepper.tick();
  EXPECT_TRUE(seen(a).empty());
  EXPECT_EQ(seen(b), (std::vector<std::string>{"pos:30,40"}));
  wall += 400;
  move_to(31, 40);
  stepper.tick();
  EXPECT_EQ(seen(a), (std::vector<std::string>{"pos:31,40"}));
  EXPECT_EQ(seen(b), (std::vector<std::string>{"pos:31,40"}));
}

TEST(CursorTrackingRestart, AStartRightAfterTheLastStopRunsOneThreadAgain) {
  ManualServiceClock clock;
  std::atomic<int> samples = 0;
  CursorTracking tracking(
      [&]() -> kmr_common::Result<platform::PointerLocation> {
        ++samples;
        return platform::PointerLocation{1, 2};
      },
      clock);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(tracking.start()) << round;
    EXPECT_FALSE(tracking.start());
    tracking.stop_if_idle(0);  // the thread may still be mid-pass
  }
  ASSERT_TRUE(tracking.start());
  for (int i = 0; i < 1000 && !tracking.latest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(tracking.running());
  EXPECT_TRUE(tracking.latest());
  EXPECT_GT(samples.load(), 0);
}

TEST_F(PosFixture, StoppedTrackingForgetsThePositionAndNewViewersWait) {
  ASSERT_TRUE(tracking->start());
  track_stepper.wait_started();
  tracking->stop_if_idle(1);
  EXPECT_TRUE(tracking->running());
  tracking->stop_if_idle(0);
  track_stepper.release();
  for (int i = 0; i < 1000 && tracking->latest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(tracking->latest());
  Viewer a(io, 1);
  svc->on_subscribe(a.conn);
  stepper.tick();
  stepper.tick();
  EXPECT_TRUE(seen(a).empty());
  EXPECT_TRUE(svc->is_subed(1));
}

}  // namespace
}  // namespace marivolte::server::services
