// AV1 self-test: measures once per installation whether this machine encodes
// AV1 fast enough for the negotiation to pick it on its own, and stores the
// verdict "Y" or "N" in the option "av1-test".
//
// Lifecycle: the background server owns one Av1SelfTest, calls start() while
// it starts up, and destroys it on shutdown; the destructor joins the
// measurement thread. start() returns at once and runs at most one measurement
// per object. Time comes from an injected clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "kmr_common/base/result.hpp"
#include "variz/common/av1_probe.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/convert.hpp"

namespace variz {

using Av1ProbeFactory = std::function<kmr_common::Result<std::unique_ptr<Av1Probe>>()>;
// The real encoder (of the software codecs module): 1920 x 1080, quality 1.0,
// no key-frame interval, 4:2:0.
kmr_common::Result<std::unique_ptr<Av1Probe>> make_aom_probe();

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Fast enough: key frame under 90 ms and the other frames under 30 ms on average.
bool av1_fast_enough(std::chrono::nanoseconds key, std::chrono::nanoseconds non_key);

// Encodes the ten synthetic frames and answers "Y" or "N".
std::string measure_av1(const Av1ProbeFactory& factory, const MonotonicClock& clock);

// One whole measurement answering "Y" or "N": measure_av1 here, or the same
// in a child process (the server's, so that the encoder's 100 MB and the
// codec libraries never enter the server).
using Av1Measure = std::function<std::string()>;

class Av1SelfTest {
 public:
  explicit Av1SelfTest(CodecOptions& options, MonotonicClock clock = std::chrono::steady_clock::now,
                       Av1ProbeFactory factory = make_aom_probe);
  Av1SelfTest(CodecOptions& options, Av1Measure measure);
  ~Av1SelfTest();  // joins the measurement
  Av1SelfTest(const Av1SelfTest&) = delete;
  Av1SelfTest& operator=(const Av1SelfTest&) = delete;

  // Skips when "av1-test" already holds a verdict; otherwise starts the
  // measurement thread, once.
  void start();
  // Waits for a running measurement (tests, shutdown).
  void join();

 private:
  CodecOptions& options_;
  Av1Measure measure_;
  std::mutex mu_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace variz
