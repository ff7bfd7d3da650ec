// VideoQoS: the server's video quality controller state, one record per
// viewing connection, and the inputs that connections feed it (a viewer
// opened, its custom frame rate, image quality choice, recording status,
// network delay samples and probe time-outs). The adaptation of frame rate
// and bitrate over these inputs is the video service's.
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
#include <string_view>

namespace marivolte::server::video_qos {

enum class QualityClass : int { kBest = 0, kBalanced = 1, kLow = 2, kCustom = 3, kNone = 4 };

struct UserQuality {
  uint64_t time_ms = 0;
  uint64_t seq = 0;  // orders choices made in the same millisecond
  QualityClass cls = QualityClass::kNone;
  float custom_ratio = 1.0f;
};

struct ViewerRecord {
  int32_t id = 0;
  // Network delays in ms, newest last; bounded so a peer cannot grow it.
  std::deque<uint32_t> delays;
  std::optional<uint32_t> last_probe_timeout_ms;
  std::optional<uint32_t> custom_fps;
  UserQuality user;
  std::chrono::steady_clock::time_point last_reset{};
  bool recording = false;
};

class VideoQoS {
 public:
  static constexpr size_t kMaxDelaySamples = 16;

  // A new or re-authorised viewer; `enable_abr` is the option's text.
  void on_connection_open(int32_t id, std::chrono::steady_clock::time_point now, std::string_view enable_abr);
  void on_connection_close(int32_t id) { records_.erase(id); }
  void user_custom_fps(int32_t id, uint32_t fps);
  void user_image_quality(int32_t id, int32_t q, uint64_t now_ms);
  void user_record(int32_t id, bool recording);
  void user_network_delay(int32_t id, uint32_t delay_ms);
  void timeout_report(int32_t id, uint32_t age_ms);

  // The class and custom ratio of the most recent choice; balanced when none.
  std::pair<QualityClass, float> latest_user_choice() const;

  float ratio() const { return ratio_; }
  bool abr() const { return abr_; }
  uint32_t target_bitrate_kbps() const { return target_bitrate_kbps_; }
  void set_target_bitrate_kbps(uint32_t v) { target_bitrate_kbps_ = v; }
  const ViewerRecord* record(int32_t id) const;

 private:
  std::map<int32_t, ViewerRecord> records_;
  float ratio_ = 1.0f;
  bool abr_ = true;
  uint32_t target_bitrate_kbps_ = 0;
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
