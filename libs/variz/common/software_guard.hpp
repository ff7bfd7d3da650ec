// What both software codec modules wrap around their codec objects: every
// call catches what the codec code might throw, so nothing crosses back into
// the core. Module side only (included by vpx_module.cpp and aom_module.cpp).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "variz/common/software_codecs.hpp"

namespace variz::guard {

inline kmr_common::Error failure(const char* what, const std::exception* e) {
  return kmr_common::make_error(std::string(what) + " failed: " + (e ? e->what() : "unknown error"));
}

template <class F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return failure(what, &e);
  } catch (...) {
    return failure(what, nullptr);
  }
}

template <class Dec>
class YuvDecoder final : public YuvDecoderApi {
 public:
  explicit YuvDecoder(std::unique_ptr<Dec> d) : dec_(std::move(d)) {}
  kmr_common::Result<std::optional<YuvPicture>> decode(std::span<const uint8_t> packet) override {
    return guarded("decoding", [&] { return dec_->decode(packet); });
  }
  kmr_common::Result<std::optional<YuvPicture>> flush() override {
    return guarded("flushing the decoder", [&] { return dec_->flush(); });
  }

 private:
  std::unique_ptr<Dec> dec_;
};

// Encoders are handed out as they are: their EncoderApi calls get the same guard.
class GuardedEncoder final : public EncoderApi {
 public:
  explicit GuardedEncoder(std::unique_ptr<EncoderApi> e) : enc_(std::move(e)) {}
  kmr_common::Result<kmr::VideoFrame> encode_to_message(const EncodeInput& input, int64_t ms) override {
    return guarded("encoding", [&] { return enc_->encode_to_message(input, ms); });
  }
  EncodeYuvFormat yuvfmt() const override { return enc_->yuvfmt(); }
  kmr_common::Status set_quality(float ratio) override {
    return guarded("setting the quality", [&] { return enc_->set_quality(ratio); });
  }
  uint32_t bitrate() const override { return enc_->bitrate(); }
  bool support_changing_quality() const override { return enc_->support_changing_quality(); }
  bool latency_free() const override { return enc_->latency_free(); }
  bool is_hardware() const override { return false; }
  void disable() override { enc_->disable(); }

 private:
  std::unique_ptr<EncoderApi> enc_;
};

}  // namespace variz::guard
