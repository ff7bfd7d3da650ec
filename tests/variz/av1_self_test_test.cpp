/*
 * Checks how a "Y" or "N" verdict on AV1 speed is reached and stored, with a scripted encoder in
 * place of a real one. FakeProbe moves FakeTime forward by a set amount on each encode, and
 * measure_av1 reads that same clock, so the expected durations are exact and no test sleeps.
 * Av1SelfTest runs the measurement on a thread and keeps the verdict under "av1-test"; results may
 * be read only after join() or its destructor. The last test alone uses the real encoder.
 */
#include "variz/common/av1_self_test.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace variz {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Time moves only while the fake encoder "works".
struct FakeTime {
  // Starting away from zero shows that the stamps are counted from the start of the measurement,
  // not from the clock's epoch.
  TimePoint now = TimePoint{} + 1h;
  MonotonicClock clock() {
    // The clock reads this object through its pointer, so the FakeTime must outlive every user of
    // the clock.
    return [this] { return now; };
  }
};

// Plays back one duration per encode call and fails the calls whose zero-based index is in the
// failing set. It borrows the clock and the stamp list, which must outlive it, and took needs an
// entry for each call made.
class FakeProbe final : public Av1Probe {
 public:
  FakeProbe(FakeTime& t, std::vector<std::chrono::nanoseconds> took, std::set<int> failing,
            std::vector<int64_t>& stamps)
      : t_(t), took_(std::move(took)), failing_(std::move(failing)), stamps_(stamps) {
    // Tightly packed I420: the chroma planes begin at 2,073,600 and 2,592,000 bytes.
    fmt_ = {Pixfmt::I420, 1920, 1080, {1920, 960, 960}, 1920 * 1080, 1920 * 1080 + 960 * 540};
  }
  const EncodeYuvFormat& yuvfmt() const override { return fmt_; }
  kmr_common::Status encode(std::span<const uint8_t>, int64_t ms) override {
    stamps_.push_back(ms);
    // Time moves before the failure check, so a failing frame costs its time too.
    t_.now += took_[n_];
    if (failing_.count(n_++)) return kmr_common::make_error("boom");
    return {};
  }

 private:
  FakeTime& t_;
  std::vector<std::chrono::nanoseconds> took_;
  std::set<int> failing_;
  std::vector<int64_t>& stamps_;
  EncodeYuvFormat fmt_;
  int n_ = 0;
};

// One key frame and nine others, the ten frames a measurement encodes.
std::vector<std::chrono::nanoseconds> times(std::chrono::nanoseconds key, std::chrono::nanoseconds rest) {
  std::vector<std::chrono::nanoseconds> v(10, rest);
  v[0] = key;
  return v;
}

TEST(Av1Verdict, BoundsAreExclusive) {
  EXPECT_TRUE(av1_fast_enough(89'999'999ns, 29'999'999ns));
  EXPECT_FALSE(av1_fast_enough(90ms, 0ns));
  EXPECT_FALSE(av1_fast_enough(0ns, 30ms));
}

struct MeasureCase {
  std::string name;
  std::vector<std::chrono::nanoseconds> took;
  std::set<int> failing;
  std::string verdict;
};

TEST(Av1Measure, VerdictFromKeyAndMeanTimes) {
  auto slow_third = times(50ms, 20ms);
  slow_third[3] = 250ms;  // a failed frame's time still counts: mean 45.6 ms
  std::vector<MeasureCase> cases = {
      {"fast", times(89ms, 29ms), {}, "Y"},
      {"slow key", times(90ms, 1ms), {}, "N"},
      {"slow mean", times(10ms, 30ms), {}, "N"},
      {"first frame fails", times(1ms, 1ms), {0}, "N"},
      {"later failure is tolerated", times(10ms, 10ms), {3}, "Y"},
      {"later failure's time counts", slow_third, {3}, "N"},
  };
  for (const auto& c : cases) {
    FakeTime t;
    std::vector<int64_t> stamps;
    Av1ProbeFactory factory = [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
      return std::unique_ptr<Av1Probe>(std::make_unique<FakeProbe>(t, c.took, c.failing, stamps));
    };
    EXPECT_EQ(measure_av1(factory, t.clock()), c.verdict) << c.name;
  }
}

TEST(Av1Measure, StampsAreMillisecondsSinceStartAndCreationFailureIsN) {
  FakeTime t;
  std::vector<int64_t> stamps;
  Av1ProbeFactory factory = [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
    return std::unique_ptr<Av1Probe>(std::make_unique<FakeProbe>(t, times(40ms, 2500us), std::set<int>{}, stamps));
  };
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(measure_av1(factory, t.clock()), "Y");
  // Frames start at 0, 40, 42.5, 45 ms and so on; fractions are cut, so 42.5 gives 42.
  EXPECT_EQ(stamps, (std::vector<int64_t>{0, 40, 42, 45, 47, 50, 52, 55, 57, 60}));
  // 40 + 9 * 2.5 = 62.5 ms in total.
  EXPECT_TRUE(cap.contains("av1 time: key: 40.000ms, non-key: 2.500ms, consume: 62.500ms"));

  Av1ProbeFactory broken = []() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
    return kmr_common::make_error("no encoder");
  };
  EXPECT_EQ(measure_av1(broken, t.clock()), "N");
}

TEST(Av1SelfTest, MeasuresOnceAndStoresOnce) {
  MemoryCodecOptions options;
  FakeTime t;
  std::vector<int64_t> stamps;
  int created = 0;
  Av1ProbeFactory factory = [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
    ++created;
    return std::unique_ptr<Av1Probe>(std::make_unique<FakeProbe>(t, times(100ms, 1ms), std::set<int>{}, stamps));
  };
  {
    Av1SelfTest test(options, t.clock(), factory);
    test.start();
    test.start();  // before the verdict: the guard keeps it to one thread
    // The factory runs on the measuring thread, so the verdict and the creation count are read
    // only after this.
    test.join();
    EXPECT_EQ(options.get_option("av1-test"), "N");
    kmr_common::log::ScopedCapture cap;
    test.start();
    EXPECT_TRUE(cap.contains("skip test av1"));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(options.set_count("av1-test"), 1);

  // A stored verdict is never measured again, by a new owner either.
  Av1SelfTest again(options, t.clock(), factory);
  again.start();
  again.join();
  EXPECT_EQ(created, 1);
}

TEST(Av1SelfTest, OwnerJoinsARunningMeasurement) {
  MemoryCodecOptions options;
  FakeTime t;
  std::vector<int64_t> stamps;
  {
    // What the factory captures is declared outside this block, so it outlives the thread.
    Av1SelfTest test(options, t.clock(), [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
      return std::unique_ptr<Av1Probe>(std::make_unique<FakeProbe>(t, times(1ms, 1ms), std::set<int>{}, stamps));
    });
    test.start();
  }  // the destructor waits for the thread, so the verdict is there
  EXPECT_EQ(options.get_option("av1-test"), "Y");
}

TEST(Av1Probe, RealEncoderTakesTheSyntheticFrame) {
  auto probe = make_aom_probe();
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The size comes from the encoder's own layout, whose strides may need more than width * height
  // * 3 / 2 bytes.
  std::vector<uint8_t> yuv(yuv_layout_size((*probe)->yuvfmt()), 16);
  EXPECT_TRUE((*probe)->encode(yuv, 0).ok());
}

}  // namespace
}  // namespace variz
