#include "server/video_qos/video_qos.hpp"

#include <algorithm>
#include <cmath>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::video_qos {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_qos"};

namespace {

constexpr auto kAdjustPeriod = std::chrono::seconds(3);
constexpr auto kStartPeriod = std::chrono::seconds(1);
constexpr uint32_t kStartFps = 15;

template <typename T>
void push_bounded(std::deque<T>& d, T v, size_t cap) {
  d.push_back(v);
  while (d.size() > cap) d.pop_front();
}

template <typename T>
T inc_sat(T v, T cap) {
  return v < cap ? static_cast<T>(v + 1) : cap;
}

float class_base_ratio(QualityClass c, float custom) {
  switch (c) {
    case QualityClass::kBest: return 1.5f;
    case QualityClass::kLow: return 0.5f;
    case QualityClass::kCustom: return custom;
    case QualityClass::kBalanced:
    case QualityClass::kNone: break;
  }
  return 0.67f;
}

// The unloaded link's delay: the least sample, raised towards the least of
// either half of a full window when both halves sit above it alike.
void track_base_delay(ViewerRecord& u, uint32_t delay) {
  push_bounded(u.window, delay, VideoQoS::kWindowSamples);
  u.base_delay = std::min(u.base_delay.value_or(delay), delay);
  if (u.window.size() != VideoQoS::kWindowSamples) return;
  const auto mid = u.window.begin() + VideoQoS::kWindowSamples / 2;
  const uint32_t x = *std::min_element(u.window.begin(), mid);
  const uint32_t y = *std::min_element(mid, u.window.end());
  const uint32_t m = std::min(x, y);
  if (y <= x + 10 && m > *u.base_delay) {
    const uint32_t gap = m - *u.base_delay;
    *u.base_delay += gap == 1 ? 1 : std::min<uint32_t>(gap / 2, 50);
  }
}

// The frame rate the average delay `avg` asks for, from `v`.
uint32_t fps_for_delay(ViewerRecord& u, uint32_t v, uint32_t avg, uint32_t prev_avg, uint32_t floor_fps,
                       uint32_t step_limit) {
  const uint32_t avg10 = std::max<uint32_t>(avg, 10);
  uint32_t candidate = v;
  if (avg < 150) {
    if (avg < 50) {
      if (++u.good_streak == 3) {
        u.good_streak = 0;
        candidate = v + 5;
      } else {
        candidate = v < step_limit ? v + 1 : v;
      }
    } else if (avg < 100) {
      candidate = avg10 < prev_avg && v < step_limit ? v + 1 : v;
    }
    candidate = std::max(candidate, floor_fps);
    if (++u.pace == 3) {
      u.pace = 0;
      candidate += 1;
    }
  } else {
    const uint32_t w = static_cast<uint32_t>((uint64_t{v} * 150 + avg10 - 1) / avg10);
    const uint32_t scaled_floor = floor_fps * 150 / avg10;
    if (avg < 200) candidate = std::max(floor_fps, w);
    else if (avg < 300) candidate = std::min(floor_fps, w);
    else if (avg < 600) candidate = scaled_floor;
    else candidate = std::min(scaled_floor, w);
    u.pace = 0;
  }
  if (avg > 50) u.good_streak = 0;
  return candidate;
}

// The frame rate the delay above the base asks for, from `v`; it falls to `f`
// at the least.
uint32_t fps_for_excess(ViewerRecord& u, uint32_t v, uint32_t f, uint32_t excess, bool braked, bool can_drop) {
  if (excess < 150) {
    u.bad_streak = 0;
    u.ratio_lowered = false;
    u.good = inc_sat<uint64_t>(u.good, 3);
    u.bad = 0;
    uint32_t c = v + std::max<uint32_t>(v / 10, 1);
    if (u.restore_fps && *u.restore_fps > v) {
      if (u.good >= 2) {
        const uint32_t old = *u.restore_fps;
        u.restore_fps.reset();
        u.released = true;
        u.since_release = 0;
        c = std::max(f, old);
      }
    } else if (u.good == 3) {
      u.restore_fps.reset();
      c = std::max(f, v + std::max<uint32_t>(v / 5, 2));
    }
    return c;
  }
  u.bad = inc_sat<uint64_t>(u.bad, 3);
  u.bad_streak = inc_sat<uint8_t>(u.bad_streak, 3);
  if (u.ratio_lowered) u.bad_since_lowered = inc_sat<uint8_t>(u.bad_since_lowered, 2);
  const bool brake_allowed = u.released && u.since_release < 6;
  const bool brake = brake_allowed && (excess >= 600 || u.bad >= 3);
  if (brake) {
    u.restore_fps = v - v / 4;
    u.released = false;
  }
  uint32_t divisor = 0;
  if (f >= v || braked) {
    return v;
  } else if (excess >= 1000 || (brake && excess >= 600)) {
    divisor = 2;
  } else if (u.bad_streak < 3) {
    return v;
  } else if (can_drop && (!u.ratio_lowered || u.bad_since_lowered < 2)) {
    return v;
  } else {
    divisor = 5;
  }
  u.good = 0;
  u.bad_streak = 0;
  u.fast_start = kFastStartOver;
  if (!u.restore_fps) u.restore_fps = v;
  const uint32_t step = std::max<uint32_t>(v / divisor, 1);
  return std::max(f, v > step ? v - step : 0);
}

// A fresh connection doubles its rate once while the link has room.
uint32_t fast_start_step(ViewerRecord& u, uint32_t c, uint32_t v, uint32_t target, uint32_t excess, bool braked) {
  if (u.fast_start == kFastStartOver) return c;
  if (braked || v >= target || excess > 49) {
    u.fast_start = kFastStartOver;
    return c;
  }
  const uint8_t before = u.fast_start++;
  if (before != 1) return c;
  const uint32_t m = std::max(c, 2 * v);
  u.fast_start = m >= target ? kFastStartOver : 0;
  return std::min(m, target);
}

}  // namespace

float custom_quality_ratio(int32_t q) {
  const float r = static_cast<float>((q >> 8) & 0xfff) * 2.0f / 100.0f;
  return std::clamp(r, 0.2f, 40.0f);
}

void VideoQoS::on_connection_open(int32_t id, SteadyTime now, std::string_view enable_abr) {
  auto& r = records_[id];
  const UserQuality kept = r.user;  // an earlier choice's time and ratio survive the reset
  r = ViewerRecord{};
  r.id = id;
  r.user.time_ms = kept.time_ms;
  r.user.seq = kept.seq;
  r.user.custom_ratio = kept.custom_ratio;
  r.user.cls = QualityClass::kNone;
  r.last_reset = now;
  abr_ = enable_abr != "N";
}

void VideoQoS::on_connection_close(int32_t id, SteadyTime now) {
  records_.erase(id);
  if (records_.empty()) {
    *this = VideoQoS(now);
    return;
  }
  refresh_fps(now);
}

void VideoQoS::user_custom_fps(int32_t id, uint32_t fps) {
  if (fps < 1 || fps > 120) return;
  auto it = records_.find(id);
  if (it != records_.end()) it->second.custom_fps = fps;
}

void VideoQoS::user_auto_adjust_fps(int32_t id, uint32_t fps) {
  if (fps < 1 || fps > 120) return;
  auto it = records_.find(id);
  if (it != records_.end()) it->second.auto_adjust_fps = fps;
}

void VideoQoS::user_image_quality(int32_t id, int32_t q, uint64_t now_ms) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  const QualityClass cls = q >= 2 && q <= 4 ? static_cast<QualityClass>(4 - q) : QualityClass::kCustom;
  it->second.user = UserQuality{now_ms, next_seq_++, cls, custom_quality_ratio(q)};
  ratio_ = base_ratio();
}

std::pair<QualityClass, float> VideoQoS::latest_user_choice() const {
  const UserQuality* best = nullptr;
  for (const auto& [id, r] : records_) {
    if (r.user.cls == QualityClass::kNone) continue;
    if (!best || std::tie(r.user.time_ms, r.user.seq) > std::tie(best->time_ms, best->seq)) best = &r.user;
  }
  if (!best) return {QualityClass::kBalanced, 1.0f};
  return {best->cls, best->custom_ratio};
}

float VideoQoS::base_ratio() const {
  const auto [cls, custom] = latest_user_choice();
  return class_base_ratio(cls, custom);
}

float VideoQoS::min_ratio() const {
  const auto cls = latest_user_choice().first;
  const auto scaled = [this](float lo, float hi, float unknown) {
    if (bitrate_ == 0) return unknown;
    return std::clamp(ratio_ * 1000.0f / static_cast<float>(bitrate_), lo, hi);
  };
  switch (cls) {
    case QualityClass::kBest: return scaled(0.2f, 0.6f, 0.6f);
    case QualityClass::kLow:
    case QualityClass::kCustom: return 0.1f;
    case QualityClass::kBalanced:
    case QualityClass::kNone: break;
  }
  return scaled(0.1f, 0.335f, 0.335f);
}

void VideoQoS::user_record(int32_t id, bool recording) {
  auto it = records_.find(id);
  if (it != records_.end()) it->second.recording = recording;
}

bool VideoQoS::record() const {
  return std::any_of(records_.begin(), records_.end(), [](const auto& e) { return e.second.recording; });
}

const ViewerRecord* VideoQoS::record(int32_t id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

const QosDisplay* VideoQoS::display(const std::string& key) const {
  auto it = displays_.find(key);
  return it == displays_.end() ? nullptr : &it->second;
}

uint32_t VideoQoS::target_fps(const ViewerRecord& u) const {
  uint32_t t = 30;
  if (u.custom_fps) {
    t = *u.custom_fps;
    if (u.auto_adjust_fps) t = std::min(t, *u.auto_adjust_fps);
  } else if (u.auto_adjust_fps && *u.auto_adjust_fps < 30) {
    t = *u.auto_adjust_fps;
  }
  return std::clamp<uint32_t>(t, 1, 120);
}

uint32_t VideoQoS::average(const ViewerRecord& u) const {
  if (u.delays.empty()) return 150;
  uint64_t sum = 0;
  for (uint32_t d : u.delays) sum += d;
  const uint64_t mean = sum / u.delays.size();
  const uint64_t base = u.base_delay.value_or(0);
  return mean > base ? static_cast<uint32_t>(mean - base) : 0;
}

bool VideoQoS::every_display_supports_changing_quality() const {
  return std::all_of(displays_.begin(), displays_.end(),
                     [](const auto& e) { return e.second.support_changing_quality; });
}

bool VideoQoS::ratio_can_drop() const {
  return abr_ && !displays_.empty() && every_display_supports_changing_quality() && ratio_ > 1.02f * min_ratio();
}

std::chrono::nanoseconds VideoQoS::spf() const {
  const uint32_t f = fps_ >= 1 && fps_ <= 120 ? fps_ : 30;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<float>(1.0f / static_cast<float>(f)));
}

float VideoQoS::checked_ratio() {
  if (!(ratio_ >= 0.1f && ratio_ <= 40.0f)) ratio_ = kInitialRatio;
  return ratio_;
}

void VideoQoS::refresh_fps(SteadyTime now) {
  if (records_.empty()) {
    fps_ = kStartFps;
    return;
  }
  uint32_t target = UINT32_MAX;
  uint32_t current = UINT32_MAX;
  bool starting = false;
  for (const auto& [id, u] : records_) {
    target = std::min(target, target_fps(u));
    current = std::min(current, u.fps.value_or(kStartFps));
    if (now - u.last_reset < kStartPeriod) starting = true;
  }
  target = std::max<uint32_t>(target, 1);
  if (starting) current = std::min(current, kStartFps);
  fps_ = current == 0 ? 1 : std::min(target, current);
}

void VideoQoS::update_network_delay(int32_t id, uint32_t delay_ms, SteadyTime now, uint64_t now_ms) {
  const float b = base_ratio();
  const uint32_t floor_fps = b >= 1.5f ? 8 : b >= 0.67f ? 10 : 12;
  const uint32_t step_limit = b >= 1.5f ? 16 : b >= 0.67f ? 20 : 24;
  const bool can_drop = ratio_can_drop();

  auto it = records_.find(id);
  if (it == records_.end()) {
    refresh_fps(now);
    return;
  }
  ViewerRecord& u = it->second;

  const uint32_t delay = std::max<uint32_t>(delay_ms, 10);
  u.timeouts = 0;
  const bool braked = u.timeout_fps.has_value();
  u.timeout_fps.reset();
  const uint32_t prev_avg = average(u);
  if (!braked) track_base_delay(u, delay);

  push_bounded(u.delays, delay, kMaxDelaySamples);
  const uint32_t avg = average(u);
  const uint32_t avg10 = std::max<uint32_t>(avg, 10);
  const uint32_t target = target_fps(u);
  const uint32_t v = u.fps.value_or(std::min(target, kStartFps));

  uint32_t candidate = fps_for_delay(u, v, avg, prev_avg, floor_fps, step_limit);
  if (can_drop) candidate = std::max(candidate, floor_fps);
  const uint32_t f = std::max(candidate, std::min<uint32_t>(target, 5));

  const uint32_t base = u.base_delay.value_or(0);
  const uint32_t excess = delay > base ? delay - base : 0;
  if (u.released) u.since_release = inc_sat<uint8_t>(u.since_release, 255);
  const uint32_t c = fast_start_step(u, fps_for_excess(u, v, f, excess, braked, can_drop), v, target, excess, braked);

  const bool reduce_bitrate = can_drop && u.bad > 1 && !u.ratio_lowered;
  const bool fps_was_unset = !u.fps;
  u.fps = c == 0 ? 1 : std::min(c, target);

  KMR_LOG_TRACE(logger,
                "qos_trace t={} id={} delay={} base={} excess={} avg={} bad={} good={} braked={} fps={} ratio={:.3f} "
                "reduce_bitrate={}",
                now_ms, id, delay, base, excess, avg10, u.bad, u.good, braked, *u.fps, ratio_, reduce_bitrate);

  refresh_fps(now);
  if ((fps_was_unset || reduce_bitrate) && now - adjust_time_ >= kAdjustPeriod) adjust_ratio(false, now);
}

void VideoQoS::on_timeout(int32_t id, uint64_t elapsed_ms, SteadyTime now, uint64_t now_ms) {
  auto it = records_.find(id);
  if (it == records_.end() || elapsed_ms <= 2000) return;
  ViewerRecord& u = it->second;
  u.timeouts = inc_sat<uint8_t>(u.timeouts, 255);
  push_bounded(u.delays, static_cast<uint32_t>(std::min<uint64_t>(elapsed_ms, UINT32_MAX)), kMaxDelaySamples);
  const uint32_t target = target_fps(u);
  if (!u.timeout_fps) {
    u.timeout_fps = u.fps.value_or(std::min(target, kStartFps));
    u.good = 0;
    u.bad_streak = 0;
    u.fast_start = kFastStartOver;
    if (!u.restore_fps) u.restore_fps = *u.timeout_fps;
  }
  const uint64_t shift = std::min<uint64_t>(elapsed_ms / 1000 - 1, 5);
  uint32_t v = *u.timeout_fps >> shift;
  if (v < std::min<uint32_t>(target, 5)) v = 5;
  v = std::min({v, target, u.fps.value_or(*u.timeout_fps)});
  u.fps = v;
  KMR_LOG_TRACE(logger, "qos_trace t={} id={} timeout={} fps={}", now_ms, id, elapsed_ms, v);
  refresh_fps(now);
}

void VideoQoS::new_display(const std::string& key) { displays_[key] = QosDisplay{}; }

void VideoQoS::remove_display(const std::string& key) { displays_.erase(key); }

void VideoQoS::set_support_changing_quality(const std::string& key, bool supported) {
  auto it = displays_.find(key);
  if (it != displays_.end()) it->second.support_changing_quality = supported;
}

void VideoQoS::update_display_data(const std::string& key, uint64_t frames, SteadyTime now) {
  auto it = displays_.find(key);
  if (it != displays_.end()) it->second.send_counter += frames;
  refresh_fps(now);
  if (abr_ && every_display_supports_changing_quality()) {
    if (now - adjust_time_ >= kAdjustPeriod) {
      const bool dynamic = std::any_of(displays_.begin(), displays_.end(),
                                       [](const auto& e) { return e.second.send_counter > 5; });
      adjust_ratio(dynamic, now);
    }
  } else {
    ratio_ = base_ratio();
  }
}

void VideoQoS::adjust_ratio(bool dynamic, SteadyTime now) {
  if (!abr_ || !every_display_supports_changing_quality() || records_.empty()) return;
  uint32_t worst = 0;
  std::optional<float> factor;
  for (const auto& [id, u] : records_) {
    const uint32_t avg = average(u);
    worst = std::max(worst, avg);
    if (u.bad <= 1 && u.timeouts <= 1) continue;
    float f = 0.95f;
    if (avg >= 500) f = u.bad == 3 ? 0.5f : 0.8f;
    else if (avg >= 300) f = u.bad == 3 ? 0.7f : 0.85f;
    else if (avg >= 200) f = 0.9f;
    factor = std::min(factor.value_or(f), f);
  }
  const auto clear_counters = [this] {
    for (auto& [key, d] : displays_) d.send_counter = 0;
  };
  if (!factor && worst >= 150) {
    clear_counters();
    return;
  }
  float next = ratio_;
  if (factor) {
    next = ratio_ * *factor;
  } else if (dynamic) {
    next = ratio_ * (worst < 50 ? 1.15f : worst < 100 ? 1.1f : 1.05f);
  }
  if (bitrate_ != 0 && ratio_ >= 0.5f) {
    const float cap = ratio_ * static_cast<float>(bitrate_ + 150) / static_cast<float>(bitrate_);
    if (next > cap && cap > ratio_) next = cap;
  }
  const float before = ratio_;
  ratio_ = std::max(min_ratio(), std::min(next, base_ratio()));
  if (factor) {
    for (auto& [id, u] : records_) {
      if ((u.bad > 1 || u.timeouts > 1) && !u.ratio_lowered) {
        u.ratio_lowered = true;
        // Already at the floor: the frame rate may fall at once.
        u.bad_since_lowered = ratio_ < before ? 0 : 2;
      }
    }
  }
  clear_counters();
  adjust_time_ = now;
}

SharedVideoQoS& SharedVideoQoS::global() {
  static SharedVideoQoS s{.mu = {}, .qos = VideoQoS(kmr_common::config::process_clock().steady_now())};
  return s;
}

}  // namespace marivolte::server::video_qos
