// Fakes of the codec layer's services for the facade and negotiation tests.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "variz/common/codec_base.hpp"
#include "variz/common/hw_codec.hpp"

namespace variz::testing {

// An idle machine with 8 cpus. A test can change total, but available_memory() stays at 8 GiB. The
// ull suffix keeps the shifts in 64 bits, since 16 << 30 does not fit in 32.
struct FakeSystemInfo final : SystemInfo {
  uint64_t total = 16ull << 30;
  uint32_t configured_cpus() const override { return 8; }
  double load_average_1m() const override { return 0.0; }
  uint64_t available_memory() const override { return 8ull << 30; }
  uint64_t total_memory() const override { return total; }
};

// Reports success with an empty message for any input. set_quality() also succeeds but drops the
// value.
class FakeHwEncoder final : public EncoderApi {
 public:
  kmr_common::Result<kmr::VideoFrame> encode_to_message(const EncodeInput&, int64_t) override {
    return kmr::VideoFrame{};
  }
  EncodeYuvFormat yuvfmt() const override { return {}; }
  kmr_common::Status set_quality(float) override { return {}; }
  uint32_t bitrate() const override { return 0; }
  bool support_changing_quality() const override { return false; }
  bool latency_free() const override { return false; }
  bool is_hardware() const override { return true; }
  void disable() override {}
};

// Each decode() returns the stored answer again, error or not, and leaves the image untouched.
class FakeHwDecoder final : public HwRamDecoderApi {
 public:
  explicit FakeHwDecoder(kmr_common::Result<bool> answer) : answer_(std::move(answer)) {}
  kmr_common::Result<bool> decode(const kmr::EncodedVideoFrames&, ImageRgb&) override { return answer_; }
  kmr_common::Result<bool> convert_again(ImageRgb&) override { return false; }

 private:
  kmr_common::Result<bool> answer_;
};

// Tests steer it through the public fields and read back what was asked of it. Both format sets
// start empty, so nothing is on offer until a test adds it.
class FakeHw final : public HwCodecLayer {
 public:
  std::set<CodecFormat> encoders, decoders;
  std::optional<std::string> encoder_error;  // new_encoder fails with it
  // Copied into each decoder when it is made, so a later change reaches only decoders made after
  // it.
  kmr_common::Result<bool> decoder_answer = true;
  std::vector<HwRamEncoderConfig> created;
  int cleared = 0;

  std::optional<HwEncoderDesc> try_get_encoder(CodecFormat f) const override {
    if (!encoders.count(f)) return std::nullopt;
    // Any format other than H264 gets the name hevc_fake, while the description still carries f.
    return HwEncoderDesc{f == CodecFormat::H264 ? "h264_fake" : "hevc_fake", std::nullopt, f};
  }
  bool try_get_decoder(CodecFormat f) const override { return decoders.count(f) > 0; }
  kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const HwRamEncoderConfig& cfg) override {
    // Recorded before the error check, so failed attempts are listed too. The encoders set is not
    // consulted here.
    created.push_back(cfg);
    if (encoder_error) return kmr_common::make_error(*encoder_error);
    return std::unique_ptr<EncoderApi>(std::make_unique<FakeHwEncoder>());
  }
  kmr_common::Result<std::unique_ptr<HwRamDecoderApi>> new_decoder(CodecFormat f) override {
    if (!decoders.count(f)) return kmr_common::make_error("no decoder");
    return std::unique_ptr<HwRamDecoderApi>(std::make_unique<FakeHwDecoder>(decoder_answer));
  }
  // After this try_get_encoder() finds nothing, while decoders and created keep their contents.
  void clear_encoders() override {
    encoders.clear();
    ++cleared;
  }
};

}  // namespace variz::testing
