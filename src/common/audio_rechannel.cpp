#include "common/audio_rechannel.hpp"

#include "common/channel_mixer.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::common {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

std::vector<float> audio_rechannel(std::vector<float> samples, uint32_t in_rate, uint32_t out_rate,
                                   uint16_t in_channels, uint16_t out_channels) {
  if (in_channels == out_channels) return samples;
  samples.resize(samples.size() - samples.size() % in_channels);
  if (in_channels < 1 || in_channels > 8 || out_channels < 1 || out_channels > 8 || out_rate == 0) return samples;
  auto mixer = make_channel_mixer(in_rate, out_rate, in_channels, out_channels);
  if (!mixer.ok()) {
    KMR_LOG_DEBUG(logger, "{}", mixer.error());
    return samples;
  }
  const int in_frames = static_cast<int>(samples.size() / in_channels);
  const int64_t max_out = (*mixer)->out_room_for(in_frames) + 16;
  std::vector<float> out(static_cast<size_t>(max_out) * out_channels);
  int got = (*mixer)->convert(samples.data(), in_frames, out.data(), static_cast<int>(max_out));
  if (got < 0) return samples;
  // Drain what the resampler still holds, so the output covers the whole input.
  const int more = (*mixer)->convert(nullptr, 0, out.data() + static_cast<size_t>(got) * out_channels,
                                     static_cast<int>(max_out) - got);
  if (more > 0) got += more;
  out.resize(static_cast<size_t>(got) * out_channels);
  samples.clear();
  samples.shrink_to_fit();
  return out;
}

}  // namespace marivolte::common
