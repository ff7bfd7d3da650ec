// VideoQoS: the server's video quality controller. Connections feed it what
// they see of their link (delay samples, unanswered probes) and what their
// peer asks for (image quality, frame rates, recording); video services feed
// it what they send per display and what their encoder can do. It answers
// with the two numbers every video service reads: the shared frame rate `fps`
// (the slowest any viewer can take) and the quality `ratio`.
//
// Every operation takes the instant it runs at, so tests drive it with their
// own clock; the process-wide instance is built on the process clock.
//
// Threading: VideoQoS itself is not locked; the process-wide instance lives
// in SharedVideoQoS behind a mutex that every caller holds for one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marivolte::server::video_qos {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class QualityClass : int { kBest = 0, kBalanced = 1, kLow = 2, kCustom = 3, kNone = 4 };

struct UserQuality {
  uint64_t time_ms = 0;
  uint64_t seq = 0;  // orders choices made in the same millisecond
  QualityClass cls = QualityClass::kNone;
  float custom_ratio = 1.0f;
};

inline constexpr uint8_t kFastStartOver = 255;

struct ViewerRecord {
  int32_t id = 0;
  // The last two delay samples (ms), newest last.
  std::deque<uint32_t> delays;
  // Up to 20 samples for the estimate of the unloaded link's delay.
  std::deque<uint32_t> window;
  std::optional<uint32_t> base_delay;
  std::optional<uint32_t> fps;
  std::optional<uint32_t> restore_fps;
  std::optional<uint32_t> timeout_fps;
  uint64_t good_streak = 0;
  uint64_t pace = 0;
  uint64_t bad = 0;
  uint64_t good = 0;
  bool ratio_lowered = false;
  uint8_t bad_since_lowered = 0;
  bool released = false;
  uint8_t since_release = 0;
  uint8_t timeouts = 0;
  uint8_t bad_streak = 0;
  uint8_t fast_start = 0;
  std::optional<uint32_t> auto_adjust_fps;
  std::optional<uint32_t> custom_fps;
  UserQuality user;
  SteadyTime last_reset{};  // when the connection opened
  bool recording = false;
};

struct QosDisplay {
  uint64_t send_counter = 0;
  bool support_changing_quality = false;
};

class VideoQoS {
 public:
  static constexpr size_t kMaxDelaySamples = 2;
  static constexpr size_t kWindowSamples = 20;
  static constexpr uint32_t kInitialFps = 30;
  static constexpr float kInitialRatio = 0.67f;

  explicit VideoQoS(SteadyTime created = {}) : adjust_time_(created) {}

  // A new or re-authorised viewer; `enable_abr` is the option's text.
  void on_connection_open(int32_t id, SteadyTime now, std::string_view enable_abr);
  // The last viewer leaving puts the whole controller back as created.
  void on_connection_close(int32_t id, SteadyTime now);
  void user_custom_fps(int32_t id, uint32_t fps);
  void user_auto_adjust_fps(int32_t id, uint32_t fps);
  void user_image_quality(int32_t id, int32_t q, uint64_t now_ms);
  void user_record(int32_t id, bool recording);
  // One round trip of a delay probe; `now_ms` is wall time for the trace line.
  void update_network_delay(int32_t id, uint32_t delay_ms, SteadyTime now, uint64_t now_ms = 0);
  // A probe of this viewer has been unanswered for `elapsed_ms`.
  void on_timeout(int32_t id, uint64_t elapsed_ms, SteadyTime now, uint64_t now_ms = 0);

  // Video services: a pass starts or ends on a display ("monitor0", "camera1").
  void new_display(const std::string& key);
  void remove_display(const std::string& key);
  void set_support_changing_quality(const std::string& key, bool supported);
  // Frames sent on the display since the last call, about once a second.
  void update_display_data(const std::string& key, uint64_t frames, SteadyTime now);

  // The class and custom ratio of the most recent choice; balanced when none.
  std::pair<QualityClass, float> latest_user_choice() const;
  float base_ratio() const;
  float min_ratio() const;

  uint32_t fps() const { return fps_; }
  std::chrono::nanoseconds spf() const;
  float ratio() const { return ratio_; }
  // The ratio a video service applies: an out-of-range value is put back to
  // the initial one here first.
  float checked_ratio();
  uint32_t bitrate() const { return bitrate_; }
  void set_bitrate(uint32_t kbps) { bitrate_ = kbps; }
  bool abr() const { return abr_; }
  // Whether any viewer records.
  bool record() const;
  const ViewerRecord* record(int32_t id) const;
  const QosDisplay* display(const std::string& key) const;
  bool every_display_supports_changing_quality() const;

 private:
  uint32_t target_fps(const ViewerRecord& u) const;
  uint32_t average(const ViewerRecord& u) const;
  bool ratio_can_drop() const;
  void refresh_fps(SteadyTime now);
  void adjust_ratio(bool dynamic, SteadyTime now);

  SteadyTime adjust_time_;
  std::map<int32_t, ViewerRecord> records_;
  std::map<std::string, QosDisplay, std::less<>> displays_;
  uint32_t fps_ = kInitialFps;
  float ratio_ = kInitialRatio;
  bool abr_ = true;
  uint32_t bitrate_ = 0;
  uint64_t next_seq_ = 0;
};

// custom_image_quality packs the ratio in bits 8..19 as percent/2.
float custom_quality_ratio(int32_t q);

struct SharedVideoQoS {
  static SharedVideoQoS& global();
  std::mutex mu;
  VideoQoS qos;
};

}  // namespace marivolte::server::video_qos
