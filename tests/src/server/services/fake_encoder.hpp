// An encoder that answers from a script, for the frame loop's decisions.
#pragma once

#include <deque>

#include "variz/common/codec_base.hpp"
#include "variz/common/encoder_api.hpp"

namespace marivolte::server::services::testing {

inline kmr::VideoFrame vp9_frame(bool key = false) {
  kmr::EncodedVideoFrames fs;
  kmr::EncodedVideoFrame f;
  f.data = kmr_common::Bytes(std::vector<uint8_t>{1, 2, 3});
  f.key = key;
  fs.frames.push_back(f);
  kmr::VideoFrame vf;
  vf.set_vp9s(std::move(fs));
  return vf;
}

class FakeEncoder final : public variz::EncoderApi {
 public:
  // What each call answers; once used up, `then`.
  std::deque<kmr_common::Result<kmr::VideoFrame>> script;
  kmr_common::Result<kmr::VideoFrame> then = vp9_frame();
  bool hardware = false;
  bool latency = false;
  int encodes = 0;
  int disabled = 0;

  kmr_common::Result<kmr::VideoFrame> encode_to_message(const variz::EncodeInput&, int64_t) override {
    ++encodes;
    if (script.empty()) return then;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }
  variz::EncodeYuvFormat yuvfmt() const override { return {}; }
  kmr_common::Status set_quality(float) override { return {}; }
  uint32_t bitrate() const override { return 1000; }
  bool support_changing_quality() const override { return true; }
  bool latency_free() const override { return latency; }
  bool is_hardware() const override { return hardware; }
  void disable() override { ++disabled; }
};

inline kmr_common::Error no_output() { return kmr_common::make_error(std::string(variz::kNoValidFrame)); }

}  // namespace marivolte::server::services::testing
