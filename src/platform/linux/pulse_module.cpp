// The PulseAudio module (libmarivolte_pulse.so): its entry point.
#include <exception>
#include <string>

#include "kmr_common/module/shared_module.hpp"
#include "platform/linux/pulse_module.hpp"

namespace platform::audio {
namespace {

class Backend final : public AudioBackend {
 public:
  kmr_common::Result<std::unique_ptr<AudioSystem>> connect(const AudioSystemOptions& options) const override {
    try {
      return connect_pulse_audio(options);
    } catch (const std::exception& e) {
      return kmr_common::make_error(std::string("connecting to PulseAudio failed: ") + e.what());
    } catch (...) {
      return kmr_common::make_error("connecting to PulseAudio failed");
    }
  }
};

}  // namespace
}  // namespace platform::audio

extern "C" __attribute__((visibility("default"))) const void* veltrano_pulse_audio(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const platform::audio::Backend backend;
  return &backend;
}
