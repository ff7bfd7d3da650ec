// The channel mixer module (libmarivolte_swr.so): ChannelMixers over
// libswresample.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <new>
#include <string>

#include "common/channel_mixer.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace marivolte::common {
namespace {

class SwrMixer final : public ChannelMixer {
 public:
  SwrMixer(SwrContext* ctx, uint32_t in_rate, uint32_t out_rate) : ctx_(ctx), in_rate_(in_rate), out_rate_(out_rate) {}
  ~SwrMixer() override { swr_free(&ctx_); }
  SwrMixer(const SwrMixer&) = delete;
  SwrMixer& operator=(const SwrMixer&) = delete;

  int convert(const float* in, int in_frames, float* out, int out_room) override {
    auto* o = reinterpret_cast<uint8_t*>(out);
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    return swr_convert(ctx_, &o, out_room, in != nullptr ? &i : nullptr, in != nullptr ? in_frames : 0);
  }
  int64_t out_room_for(int in_frames) override {
    return av_rescale_rnd(in_frames, out_rate_, in_rate_, AV_ROUND_UP) + swr_get_out_samples(ctx_, 0);
  }

 private:
  SwrContext* ctx_;
  uint32_t in_rate_, out_rate_;
};

class Mixers final : public ChannelMixers {
 public:
  kmr_common::Result<std::unique_ptr<ChannelMixer>> make(uint32_t in_rate, uint32_t out_rate, uint16_t in_channels,
                                                         uint16_t out_channels) const override {
    const std::string what = "no channel mixer for " + std::to_string(in_channels) + " -> " +
                             std::to_string(out_channels) + " channels";
    if (in_channels < 1 || in_channels > 8 || out_channels < 1 || out_channels > 8 || in_rate == 0 || out_rate == 0) {
      return kmr_common::make_error(what);
    }
    AVChannelLayout in_layout{}, out_layout{};
    av_channel_layout_default(&in_layout, in_channels);
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext* raw = nullptr;
    const int rc = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &in_layout,
                                       AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || raw == nullptr || swr_init(raw) < 0) {
      swr_free(&raw);
      return kmr_common::make_error(what);
    }
    auto* mixer = new (std::nothrow) SwrMixer(raw, in_rate, out_rate);
    if (mixer == nullptr) {
      swr_free(&raw);
      return kmr_common::make_error(what + ": out of memory");
    }
    return std::unique_ptr<ChannelMixer>(mixer);
  }
};

}  // namespace
}  // namespace marivolte::common

extern "C" __attribute__((visibility("default"))) const void* veltrano_channel_mixers(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const marivolte::common::Mixers mixers;
  return &mixers;
}
