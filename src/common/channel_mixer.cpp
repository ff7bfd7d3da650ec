#include "common/channel_mixer.hpp"

#include "kmr_common/module/shared_module.hpp"

namespace marivolte::common {

kmr_common::Result<std::unique_ptr<ChannelMixer>> make_channel_mixer(uint32_t in_rate, uint32_t out_rate,
                                                                     uint16_t in_channels, uint16_t out_channels) {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kChannelMixerModule, kChannelMixerEntry));
  return static_cast<const ChannelMixers*>(f)->make(in_rate, out_rate, in_channels, out_channels);
}

}  // namespace marivolte::common
