#include "common/audio_rechannel.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

#include "kmr_common/log/log.hpp"

namespace marivolte::common {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace {
struct SwrDeleter {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// A mixer for one pair of layouts and rates, or nothing.
SwrPtr make_mixer(uint32_t in_rate, uint32_t out_rate, uint16_t in_ch, uint16_t out_ch) {
  AVChannelLayout in_layout{}, out_layout{};
  av_channel_layout_default(&in_layout, in_ch);
  av_channel_layout_default(&out_layout, out_ch);
  SwrContext* raw = nullptr;
  const int rc = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &in_layout,
                                     AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  SwrPtr ctx(raw);
  if (rc < 0 || !ctx || swr_init(ctx.get()) < 0) return nullptr;
  return ctx;
}
}  // namespace

std::vector<float> audio_rechannel(std::vector<float> samples, uint32_t in_rate, uint32_t out_rate,
                                   uint16_t in_channels, uint16_t out_channels) {
  if (in_channels == out_channels) return samples;
  samples.resize(samples.size() - samples.size() % in_channels);
  if (in_channels < 1 || in_channels > 8 || out_channels < 1 || out_channels > 8 || out_rate == 0) return samples;
  SwrPtr mixer = make_mixer(in_rate, out_rate, in_channels, out_channels);
  if (!mixer) {
    KMR_LOG_DEBUG(logger, "no channel mixer for {} -> {} channels", in_channels, out_channels);
    return samples;
  }
  const int in_frames = static_cast<int>(samples.size() / in_channels);
  const int64_t max_out =
      av_rescale_rnd(in_frames, out_rate, in_rate, AV_ROUND_UP) + swr_get_out_samples(mixer.get(), 0) + 16;
  std::vector<float> out(static_cast<size_t>(max_out) * out_channels);
  auto* out_ptr = reinterpret_cast<uint8_t*>(out.data());
  const auto* in_ptr = reinterpret_cast<const uint8_t*>(samples.data());
  int got = swr_convert(mixer.get(), &out_ptr, static_cast<int>(max_out), &in_ptr, in_frames);
  if (got < 0) return samples;
  // Drain what the resampler still holds, so the output covers the whole input.
  uint8_t* tail = reinterpret_cast<uint8_t*>(out.data() + static_cast<size_t>(got) * out_channels);
  const int more = swr_convert(mixer.get(), &tail, static_cast<int>(max_out) - got, nullptr, 0);
  if (more > 0) got += more;
  out.resize(static_cast<size_t>(got) * out_channels);
  samples.clear();
  samples.shrink_to_fit();
  return out;
}

}  // namespace marivolte::common
