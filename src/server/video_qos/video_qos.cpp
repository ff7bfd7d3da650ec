#include "server/video_qos/video_qos.hpp"

#include <algorithm>

namespace marivolte::server::video_qos {

float custom_quality_ratio(int32_t q) {
  const float r = static_cast<float>((q >> 8) & 0xfff) * 2.0f / 100.0f;
  return std::clamp(r, 0.2f, 40.0f);
}

void VideoQoS::on_connection_open(int32_t id, std::chrono::steady_clock::time_point now,
                                  std::string_view enable_abr) {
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

void VideoQoS::user_custom_fps(int32_t id, uint32_t fps) {
  if (fps < 1 || fps > 120) return;
  auto it = records_.find(id);
  if (it != records_.end()) it->second.custom_fps = fps;
}

void VideoQoS::user_image_quality(int32_t id, int32_t q, uint64_t now_ms) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  const QualityClass cls = q >= 2 && q <= 4 ? static_cast<QualityClass>(4 - q) : QualityClass::kCustom;
  it->second.user = UserQuality{now_ms, next_seq_++, cls, custom_quality_ratio(q)};
  const auto [c, custom] = latest_user_choice();
  switch (c) {
    case QualityClass::kBest: ratio_ = 1.5f; break;
    case QualityClass::kBalanced: ratio_ = 0.67f; break;
    case QualityClass::kLow: ratio_ = 0.5f; break;
    case QualityClass::kCustom: ratio_ = custom; break;
    case QualityClass::kNone: break;
  }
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

void VideoQoS::user_record(int32_t id, bool recording) {
  auto it = records_.find(id);
  if (it != records_.end()) it->second.recording = recording;
}

void VideoQoS::user_network_delay(int32_t id, uint32_t delay_ms) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  auto& d = it->second.delays;
  d.push_back(delay_ms);
  if (d.size() > kMaxDelaySamples) d.pop_front();
}

void VideoQoS::timeout_report(int32_t id, uint32_t age_ms) {
  auto it = records_.find(id);
  if (it != records_.end()) it->second.last_probe_timeout_ms = age_ms;
}

const ViewerRecord* VideoQoS::record(int32_t id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

SharedVideoQoS& SharedVideoQoS::global() {
  static SharedVideoQoS s;
  return s;
}

}  // namespace marivolte::server::video_qos
