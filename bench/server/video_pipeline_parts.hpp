// The video pipeline bench's parts: the two cores it is pinned to, thread
// CPU clocks, and the checkers and pacing that run off those cores (the PSNR
// of decoded pictures, the peer's decoder, the scene's pace, whole-frame
// checks of captures, the capturer that reports its takes).
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "bench/support/keyed_loopback.hpp"
#include "bench/support/proc_cpu.hpp"
#include "kmr_common/transport/stream.hpp"
#include "platform/capture.hpp"
#include "platform/linux/x11_capture.hpp"
#include "server/services/video_service.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/codec_image.hpp"
#include "variz/common/vpxcodec.hpp"

namespace video_bench {

using namespace std::chrono_literals;
using namespace marivolte::server;

constexpr uint32_t kW = 1920, kH = 1080;

// The cores the process was started on, read before anything is pinned.
inline const cpu_set_t& allowed_cores() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_SET(0, &s);
    return s;
  }();
  return set;
}

// The pipeline's two cores: the first two the process may use.
inline cpu_set_t two_cores() {
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &allowed_cores())) {
      CPU_SET(c, &two);
      ++n;
    }
  return two;
}

inline void pin_to_two_cores() {
  const cpu_set_t two = two_cores();
  sched_setaffinity(0, sizeof two, &two);
}

// The calling thread onto the process's other cores (when it has more), so
// that the helpers neither slow the pipeline nor land where builds run.
inline void pin_to_other_cores() {
  const cpu_set_t two = two_cores();
  cpu_set_t others;
  CPU_ZERO(&others);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed_cores()) && !CPU_ISSET(c, &two)) CPU_SET(c, &others);
  if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
}

// CPU of one of this process's threads (utime + stime).
inline double thread_cpu_ms(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// PSNR of a decoded picture against scene frame n.
inline double psnr_of(const variz::YuvPicture& pic, variz::testing::DesktopScene& scene, uint32_t n) {
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;  // B, G, R, A in memory, like the capture
  rgb.align = 64;
  if (!variz::picture_to_rgb(pic, rgb).ok()) return 0;
  const auto& f = scene.frame(n);
  return variz::testing::psnr_bgra(f.data.data(), f.stride, rgb.raw.data(), rgb.stride(), kW, kH);
}

// A decoded picture's own copy (the decoder's planes change with its next frame).
struct OwnedPicture {
  std::vector<uint8_t> planes[3];
  variz::YuvPicture view;
  explicit OwnedPicture(const variz::YuvPicture& p) : view(p) {
    for (int i = 0; i < 3; ++i) {
      const uint32_t rows = i == 0 || p.pixfmt == variz::Pixfmt::I444 ? p.h : (p.h + 1) / 2;
      planes[i].assign(p.planes[i], p.planes[i] + size_t(p.strides[i]) * rows);
      view.planes[i] = planes[i].data();
    }
  }
};

// How many frames before the one on screen a decoded picture may show.
constexpr uint32_t kLateFrames = 30;

// Compares decoded pictures with the scene on a thread off the two cores: the
// best match among the last frames drawn when the picture arrived. At most
// two wait; more are skipped, so the check never holds the pipeline up.
class PsnrChecker {
 public:
  PsnrChecker() : thread_([this] { run(); }) {}
  pid_t tid() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tid_ != 0; });
    return tid_;
  }
  ~PsnrChecker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void offer(const variz::YuvPicture& pic, uint32_t on_screen) {
    std::lock_guard lk(mu_);
    if (queue_.size() >= 2) return;
    queue_.emplace_back(std::make_unique<OwnedPicture>(pic), on_screen);
    cv_.notify_one();
  }
  // Waits for the queued ones; the mean PSNR.
  double mean() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
    return n_ ? sum_ / static_cast<double>(n_) : 0;
  }

 private:
  void run() {
    pin_to_other_cores();
    variz::testing::DesktopScene scene(kW, kH);
    std::unique_lock lk(mu_);
    tid_ = ::gettid();
    cv_.notify_all();
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [pic, shown] = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      // A loaded machine may show a picture many frames late: a coarse look
      // (every 8th row) finds the frame, the whole picture gives its PSNR.
      double best = 0;
      variz::ImageRgb rgb;
      rgb.fmt = variz::ImageFormat::ARGB;
      rgb.align = 64;
      if (variz::picture_to_rgb(pic->view, rgb).ok()) {
        uint32_t best_k = shown;
        double coarse = -1;
        for (uint32_t k = shown >= kLateFrames ? shown - kLateFrames : 0; k <= shown; ++k) {
          const auto& f = scene.frame(k);
          const double c = variz::testing::psnr_bgra(f.data.data(), f.stride * 8, rgb.raw.data(), rgb.stride() * 8, kW,
                                                     kH / 8);
          if (c > coarse) {
            coarse = c;
            best_k = k;
          }
        }
        const auto& f = scene.frame(best_k);
        best = variz::testing::psnr_bgra(f.data.data(), f.stride, rgb.raw.data(), rgb.stride(), kW, kH);
      }
      lk.lock();
      busy_ = false;
      sum_ += best;
      ++n_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::unique_ptr<OwnedPicture>, uint32_t>> queue_;
  bool stop_ = false, busy_ = false;
  pid_t tid_ = 0;
  double sum_ = 0;
  int64_t n_ = 0;
  std::thread thread_;
};

// Every this many frames the decoded picture is compared with the scene.
constexpr int64_t kPsnrEvery = 5;

// The peer's decoder, on a thread off the two cores (decoding is the other
// machine's work): packets are decoded in order, every 5th frame's picture
// goes to the PSNR check. One decoder thread, so that its CPU is this
// thread's alone and is left out of the pipeline's.
class PeerDecoder {
 public:
  explicit PeerDecoder(PsnrChecker& checker) : checker_(checker), thread_([this] { run(); }) {}
  pid_t tid() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tid_ != 0; });
    return tid_;
  }
  ~PeerDecoder() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // One message's packets; `check` asks for its last picture to be compared
  // with the scene frames up to `on_screen`.
  void offer(std::vector<std::vector<uint8_t>> packets, bool check, uint32_t on_screen) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back({std::move(packets), check, on_screen});
    }
    cv_.notify_all();
  }
  // Waits until every message offered is decoded.
  void drain() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  }

 private:
  struct Job {
    std::vector<std::vector<uint8_t>> packets;
    bool check = false;
    uint32_t on_screen = 0;
  };
  void run() {
    pin_to_other_cores();
    auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9, 1);
    std::unique_lock lk(mu_);
    tid_ = ::gettid();
    cv_.notify_all();
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      std::optional<variz::YuvPicture> last;
      for (const auto& p : job.packets) {
        if (!dec.ok()) break;
        auto pic = (*dec)->decode(std::span<const uint8_t>(p.data(), p.size()));
        if (pic.ok() && *pic) last = **pic;
      }
      if (job.check && last) checker_.offer(*last, job.on_screen);
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  PsnrChecker& checker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stop_ = false, busy_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

// The desktop's pace: the next scene frame is drawn as soon as the service has
// taken a picture, so every capture finds a new, whole frame and the encoder
// gets consecutive scene frames, as the reference does. A painter on its own
// clock at the service's rate would drift through the capture instants and
// sometimes be a frame early or late, which the reference never sees.
class ScenePace {
 public:
  void taken() {
    {
      std::lock_guard lk(mu_);
      ++takes_;
    }
    cv_.notify_all();
  }
  // Waits for a take after the ones seen; false once stopped.
  bool wait_take(uint64_t& seen) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop_ || takes_ > seen; });
    seen = takes_;
    return !stop_;
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t takes_ = 0;
  bool stop_ = false;
};

// Every this many rows a captured picture is compared with the scene.
constexpr uint32_t kSampleRowStep = 8;

// Checks, off the two cores, that captured pictures are whole scene frames
// (one of the last few drawn): a picture that matches none was torn.
class CaptureChecker {
 public:
  CaptureChecker() : thread_([this] { run(); }) {}
  ~CaptureChecker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tid_ != 0; });
    return tid_;
  }
  // Called on the service's thread: copies every 8th row (the picture's
  // memory is the capturer's); at most one sample waits.
  void offer(const variz::PixelFrame& f, uint32_t shown) {
    std::lock_guard lk(mu_);
    if (pending_ || f.width != kW || f.height != kH) return;
    sample_.resize(size_t{kW} * 4 * (kH / kSampleRowStep));
    for (uint32_t r = 0; r < kH / kSampleRowStep; ++r)
      std::memcpy(sample_.data() + size_t{r} * kW * 4, f.data.data() + size_t{r} * kSampleRowStep * f.stride, kW * 4);
    shown_ = shown;
    pending_ = true;
    cv_.notify_all();
  }
  struct Counts {
    int64_t checked = 0, torn = 0;
  };
  Counts counts() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
    return counts_;
  }

 private:
  void run() {
    pin_to_other_cores();
    variz::testing::DesktopScene scene(kW, kH);
    std::unique_lock lk(mu_);
    tid_ = ::gettid();
    cv_.notify_all();
    while (true) {
      cv_.wait(lk, [&] { return stop_ || pending_; });
      if (!pending_) return;
      bool whole = false;
      for (uint32_t back = 0; back < 3 && back <= shown_ && !whole; ++back) {
        const auto& f = scene.frame(shown_ - back);
        whole = true;
        for (uint32_t r = 0; r < kH / kSampleRowStep && whole; ++r)
          whole = std::memcmp(sample_.data() + size_t{r} * kW * 4,
                              f.data.data() + size_t{r} * kSampleRowStep * f.stride, kW * 4) == 0;
      }
      ++counts_.checked;
      if (!whole) ++counts_.torn;
      pending_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> sample_;
  uint32_t shown_ = 0;
  bool pending_ = false, stop_ = false;
  pid_t tid_ = 0;
  Counts counts_;
  std::thread thread_;
};

// The display capturer as the service gets it; it tells the scene's pace of
// every picture taken, lets every 5th be checked, and notes the scene frame
// of its first (the pass's key frame).
class TakeReporting final : public variz::Capturer {
 public:
  TakeReporting(std::unique_ptr<variz::Capturer> inner, ScenePace& pace, CaptureChecker& check,
                const std::atomic<uint32_t>& shown, std::atomic<uint32_t>& first_taken)
      : inner_(std::move(inner)), pace_(pace), check_(check), shown_(shown), first_taken_(first_taken) {}
  kmr_common::Result<variz::CaptureFrame> frame(std::chrono::milliseconds timeout) override {
    auto f = inner_->frame(timeout);
    if (f.ok()) {
      if (takes_ == 0) first_taken_ = shown_.load();
      if (const auto* p = std::get_if<variz::PixelFrame>(&*f); p && ++takes_ % kPsnrEvery == 0) check_.offer(*p, shown_);
      pace_.taken();
    }
    return f;
  }

 private:
  std::unique_ptr<variz::Capturer> inner_;
  ScenePace& pace_;
  CaptureChecker& check_;
  const std::atomic<uint32_t>& shown_;
  std::atomic<uint32_t>& first_taken_;
  int64_t takes_ = 0;
};

}  // namespace video_bench
