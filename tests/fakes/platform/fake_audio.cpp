#include "tests/fakes/platform/fake_audio.hpp"

#include <algorithm>

namespace fakes {

using namespace platform::audio;
using kmr_common::make_error;
using kmr_common::Result;

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudio> audio, size_t index, std::string play_error)
      : audio_(std::move(audio)), index_(index), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    std::lock_guard lk(audio_->mu_);
    audio_->streams_[index_].dropped = true;
    audio_->streams_[index_].playing = false;
  }
  kmr_common::Status play() override {
    if (!play_error_.empty()) return make_error(play_error_);
    std::lock_guard lk(audio_->mu_);
    audio_->streams_[index_].playing = true;
    return {};
  }
  kmr_common::Status pause() override {
    std::lock_guard lk(audio_->mu_);
    audio_->streams_[index_].playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeAudio> audio_;
  size_t index_;
  std::string play_error_;
};

class FakeOutputStream final : public OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeAudio> audio, size_t index, std::string play_error)
      : audio_(std::move(audio)), index_(index), play_error_(std::move(play_error)) {}
  ~FakeOutputStream() override {
    std::lock_guard lk(audio_->mu_);
    audio_->outputs_[index_].dropped = true;
    audio_->outputs_[index_].playing = false;
  }
  kmr_common::Status play() override {
    if (!play_error_.empty()) return make_error(play_error_);
    std::lock_guard lk(audio_->mu_);
    audio_->outputs_[index_].playing = true;
    return {};
  }
  kmr_common::Status pause() override {
    std::lock_guard lk(audio_->mu_);
    audio_->outputs_[index_].playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeAudio> audio_;
  size_t index_;
  std::string play_error_;
};

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudio> audio, FakeAudioDevice spec) : audio_(std::move(audio)), spec_(std::move(spec)) {}
  Result<std::string> name() const override {
    if (spec_.name_unreadable) return make_error("the device name cannot be read");
    return spec_.name;
  }
  Result<StreamConfig> default_input_config() const override { return spec_.config; }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) override {
    if (!spec_.build_error.empty()) return make_error(spec_.build_error);
    std::lock_guard lk(audio_->mu_);
    audio_->streams_.push_back({spec_.name, config, std::move(on_data), std::move(on_error), false, false});
    return std::unique_ptr<InputStream>(
        std::make_unique<FakeStream>(audio_, audio_->streams_.size() - 1, spec_.play_error));
  }
  Result<StreamConfig> default_output_config() const override {
    if (!spec_.output_config) return make_error(spec_.name + " is not an output device");
    return *spec_.output_config;
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback on_render,
                                                            ErrorCallback on_error) override {
    if (!spec_.output_config) return make_error(spec_.name + " is not an output device");
    if (!spec_.build_error.empty()) return make_error(spec_.build_error);
    const auto& allowed = spec_.output_channels;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), config.channels) == allowed.end()) {
      return make_error("The requested stream configuration is not supported by this device");
    }
    std::lock_guard lk(audio_->mu_);
    audio_->outputs_.push_back({spec_.name, config, std::move(on_render), std::move(on_error), false, false});
    return std::unique_ptr<OutputStream>(
        std::make_unique<FakeOutputStream>(audio_, audio_->outputs_.size() - 1, spec_.play_error));
  }

 private:
  std::shared_ptr<FakeAudio> audio_;
  FakeAudioDevice spec_;
};

class FakeSystem final : public AudioSystem {
 public:
  explicit FakeSystem(std::shared_ptr<FakeAudio> audio) : audio_(std::move(audio)) {}
  std::vector<HostId> available_hosts() override {
    std::lock_guard lk(audio_->mu_);
    if (audio_->script_.loopback) return {HostId::kInput, HostId::kLoopback};
    return {HostId::kInput};
  }
  Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices(HostId host) override {
    KMR_TRY_ASSIGN(FakeAudioHost h, host_of(host));
    if (!h.list_error.empty()) return make_error(h.list_error);
    std::vector<std::unique_ptr<AudioDevice>> out;
    for (const auto& d : h.devices) out.push_back(std::make_unique<FakeDevice>(audio_, d));
    return out;
  }
  Result<std::unique_ptr<AudioDevice>> default_input_device(HostId host) override {
    KMR_TRY_ASSIGN(FakeAudioHost h, host_of(host));
    if (!h.default_device || *h.default_device >= h.devices.size()) return std::unique_ptr<AudioDevice>();
    return std::unique_ptr<AudioDevice>(std::make_unique<FakeDevice>(audio_, h.devices[*h.default_device]));
  }
  Result<std::unique_ptr<AudioDevice>> default_output_device() override {
    std::lock_guard lk(audio_->mu_);
    if (!audio_->script_.output) return std::unique_ptr<AudioDevice>();
    return std::unique_ptr<AudioDevice>(std::make_unique<FakeDevice>(audio_, *audio_->script_.output));
  }

 private:
  Result<FakeAudioHost> host_of(HostId host) const {
    std::lock_guard lk(audio_->mu_);
    if (host == HostId::kInput) return audio_->script_.input;
    if (audio_->script_.loopback) return *audio_->script_.loopback;
    return make_error("the loopback host is not available");
  }
  std::shared_ptr<FakeAudio> audio_;
};

std::shared_ptr<FakeAudio> FakeAudio::create(Script script) {
  return std::shared_ptr<FakeAudio>(new FakeAudio(std::move(script)));
}

std::unique_ptr<AudioSystem> FakeAudio::system() { return std::make_unique<FakeSystem>(shared_from_this()); }

void FakeAudio::set_script(Script script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

size_t FakeAudio::streams_built() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}
std::string FakeAudio::stream_device(size_t i) const {
  std::lock_guard lk(mu_);
  return streams_.at(i).device;
}
StreamConfig FakeAudio::stream_config(size_t i) const {
  std::lock_guard lk(mu_);
  return streams_.at(i).config;
}
bool FakeAudio::playing(size_t i) const {
  std::lock_guard lk(mu_);
  return streams_.at(i).playing;
}
bool FakeAudio::dropped(size_t i) const {
  std::lock_guard lk(mu_);
  return streams_.at(i).dropped;
}

bool FakeAudio::feed_raw(size_t i, const SampleBlock& block) {
  std::lock_guard lk(mu_);
  if (i >= streams_.size() || !streams_[i].playing) return false;
  streams_[i].on_data(block);
  return true;
}

bool FakeAudio::fail(size_t i, const StreamError& error) {
  std::lock_guard lk(mu_);
  if (i >= streams_.size() || streams_[i].dropped) return false;
  streams_[i].on_error(error);
  return true;
}

size_t FakeAudio::outputs_built() const {
  std::lock_guard lk(mu_);
  return outputs_.size();
}
StreamConfig FakeAudio::output_config(size_t i) const {
  std::lock_guard lk(mu_);
  return outputs_.at(i).config;
}
bool FakeAudio::output_playing(size_t i) const {
  std::lock_guard lk(mu_);
  return outputs_.at(i).playing;
}
bool FakeAudio::output_dropped(size_t i) const {
  std::lock_guard lk(mu_);
  return outputs_.at(i).dropped;
}

bool FakeAudio::render_raw(size_t i, const OutputBlock& block) {
  std::lock_guard lk(mu_);
  if (i >= outputs_.size() || !outputs_[i].playing) return false;
  outputs_[i].on_render(block);
  return true;
}

bool FakeAudio::fail_output(size_t i, const StreamError& error) {
  std::lock_guard lk(mu_);
  if (i >= outputs_.size() || outputs_[i].dropped) return false;
  outputs_[i].on_error(error);
  return true;
}

}  // namespace fakes
