/*
 * Decides whether AV1 encoding is quick enough here and stores the verdict as an option. `start`
 * launches one thread that runs the measurement, either `measure_av1` or a supplied function.
 * `measure_av1` paints synthetic frames, converts each to the probe's layout, times the encode
 * call alone and compares the key frame and the average of the rest with fixed limits.
 */
#include "variz/common/av1_self_test.hpp"

#include <algorithm>
#include <random>

#include "kmr_common/log/log.hpp"
#include "variz/common/software_codecs.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::codec"};

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kFrames = 10;

// Frame f: black, with a 300 x 300 noisy grey square at (50 f, 50 f) that
// brightens from frame to frame.
void paint(std::vector<uint8_t>& bgra, int f) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> noise(0, 254);
  // Wipes the square of the previous frame, as the caller reuses one buffer. The last square spans
  // 450 to 750 on both axes and so lies inside the picture.
  std::fill(bgra.begin(), bgra.end(), 0);
  const uint32_t x0 = 50u * f, y0 = 50u * f;
  for (uint32_t y = y0; y < std::min(y0 + 300, kHeight); ++y) {
    for (uint32_t x = x0; x < std::min(x0 + 300, kWidth); ++x) {
      double g = f / 10.0 * 255.0 + noise(rng) / 255.0 * 50.0;
      // Frame 0 holds values from 0 to 49; frame 9 starts at 229.5 and could reach 279, which
      // would not fit a byte without the cap.
      auto v = static_cast<uint8_t>(std::min(255.0, g));
      uint8_t* p = &bgra[(size_t{y} * kWidth + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
}

std::string duration_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

kmr_common::Result<std::unique_ptr<Av1Probe>> make_aom_probe() {
  KMR_TRY_ASSIGN(const SoftwareCodecs* codecs, software_codecs(CodecFormat::AV1));
  return codecs->new_av1_probe();
}

bool av1_fast_enough(std::chrono::nanoseconds key, std::chrono::nanoseconds non_key) {
  return key < std::chrono::milliseconds(90) && non_key < std::chrono::milliseconds(30);
}

std::string measure_av1(const Av1ProbeFactory& factory, const MonotonicClock& clock) {
  auto probe = factory();
  if (!probe.ok()) return "N";
  const EncodeYuvFormat fmt = (*probe)->yuvfmt();
  const auto start = clock();
  std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4), yuv, tmp;
  std::chrono::nanoseconds key{0}, others{0};
  for (int f = 0; f < kFrames; ++f) {
    paint(bgra, f);
    PixelFrame src{bgra, kWidth * 4, kWidth, kHeight, Pixfmt::BGRA};
    if (!convert_to_yuv(src, fmt, yuv, tmp).ok()) return "N";
    // Taken after painting and conversion, so that neither counts as encoding time.
    const auto before = clock();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before - start).count();
    auto st = (*probe)->encode(yuv, ms);
    const auto took = clock() - before;
    if (!st.ok()) {
      KMR_LOG_DEBUG(logger, "av1 encode failed");
      // Without a key frame there is nothing to judge. A later failure is only logged, and its
      // time still enters the average.
      if (f == 0) return "N";
    }
    if (f == 0) {
      key = took;
    } else {
      others += took;
    }
  }
  // Frame 0 is counted in `key`, which leaves nine frames to average over.
  const auto non_key = others / (kFrames - 1);
  KMR_LOG_INFO(logger, "av1 time: key: {}, non-key: {}, consume: {}", duration_text(key), duration_text(non_key),
               duration_text(clock() - start));
  return av1_fast_enough(key, non_key) ? "Y" : "N";
}

Av1SelfTest::Av1SelfTest(CodecOptions& options, MonotonicClock clock, Av1ProbeFactory factory)
    : options_(options),
      measure_([clock = std::move(clock), factory = std::move(factory)] { return measure_av1(factory, clock); }) {}

Av1SelfTest::Av1SelfTest(CodecOptions& options, Av1Measure measure) : options_(options), measure_(std::move(measure)) {}

Av1SelfTest::~Av1SelfTest() { join(); }

void Av1SelfTest::start() {
  // Any stored text counts as a verdict, not only "Y" or "N".
  if (!options_.get_option(kOptionAv1Test).empty()) {
    KMR_LOG_INFO(logger, "skip test av1");
    return;
  }
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The thread uses `options_` and `measure_` through `this`, so the object must outlive it; the
  // joining destructor ensures that.
  thread_ = std::thread([this] { options_.set_option(kOptionAv1Test, measure_()); });
}

void Av1SelfTest::join() {
  // The lock is held for the whole wait, so a concurrent `start` blocks too. The thread body
  // itself never takes `mu_`. A second call finds nothing joinable and returns.
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace variz
