// make_audio_system() of the core: the PulseAudio module, opened on first use.
#include "kmr_common/module/shared_module.hpp"
#include "platform/linux/pulse_module.hpp"

namespace platform::audio {

kmr_common::Result<std::unique_ptr<AudioSystem>> make_audio_system(const AudioSystemOptions& options) {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kPulseModule, kPulseEntry));
  return static_cast<const AudioBackend*>(f)->connect(options);
}

}  // namespace platform::audio
