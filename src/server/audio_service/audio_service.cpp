#include "server/audio_service/audio_service.hpp"

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::audio_service {
namespace {

namespace pa = platform::audio;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
using services::ConnService;

const kmr_common::log::Logger logger{"vuzadozedid::server::audio_service"};

// One running capture. Members go in the order the capture must stop:
// stream (no more pushes), format, encoder (finishes what is queued), flag.
struct AudioCaptureState {
  std::shared_ptr<std::atomic<bool>> error_flag;
  // Frames of a new capture wait for its format to reach the subscribers,
  // which only happens once the stream plays.
  std::shared_ptr<std::atomic<bool>> format_sent = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioCaptureEncoder> encoder;
  connection::SharedMessage format;
  std::unique_ptr<pa::InputStream> stream;
  std::unique_ptr<pa::AudioSystem> system;
  ~AudioCaptureState() {
    stream.reset();
    format.reset();
    encoder.reset();
  }
};
using State = std::shared_ptr<AudioCaptureState>;

void log_format(const pa::StreamConfig& c) { KMR_LOG_INFO(logger, "Default input format: {}", pa::to_string(c)); }

bool has_host(pa::AudioSystem& s, pa::HostId h) {
  for (auto id : s.available_hosts()) {
    if (id == h) return true;
  }
  return false;
}

Result<State> start_capture(ConnService& self, const AudioServiceDeps& deps) {
  auto name = deps.control->voice_call_input_device();
  const std::string wanted = name ? *name : deps.audio_input();
  KMR_TRY_ASSIGN(auto system, deps.open_system());
  KMR_TRY_ASSIGN(auto choice, choose_input_device(*system, wanted));
  const CaptureLayout layout = capture_layout(choice.config);

  auto state = std::make_shared<AudioCaptureState>();
  state->system = std::move(system);
  auto queue = std::make_shared<AudioCaptureQueue>(kQueuedChunks, layout.chunk_capacity);
  KMR_TRY_ASSIGN(auto opus, make_opus_encoder(layout.encoder_rate, layout.encoder_channels));
  KMR_TRY_ASSIGN(state->encoder,
                 AudioCaptureEncoder::start(
                     queue,
                     [svc = self.unowned(), sent = state->format_sent](kmr::Message m) mutable {
                       if (sent->load()) svc.send(std::move(m));
                     },
                     std::move(opus), layout.encoder_rate, layout.encoder_channels, self.clock()));
  KMR_TRY(queue->set_wake_target(state->encoder->parker()));
  KMR_TRY_ASSIGN(auto built, build_capture_stream(*choice.device, choice.config, queue, layout));
  state->stream = std::move(built.stream);
  state->error_flag = std::move(built.error_flag);
  KMR_TRY(state->stream->play());
  KMR_LOG_INFO(logger, "Audio capture start call succeeded");
  kmr::AudioFormat f;
  f.sample_rate = layout.encoder_rate;
  f.channels = layout.encoder_channels;
  kmr::Misc misc;
  misc.set_audio_format(std::move(f));
  kmr::Message msg;
  msg.set_misc(std::move(misc));
  state->format = std::make_shared<const kmr::Message>(std::move(msg));
  return state;
}

Status run_step(ConnService& self, State& state, const AudioServiceDeps& deps) {
  AudioControl& control = *deps.control;
  if (state && state->error_flag->load()) {
    KMR_LOG_WARN(logger, "Recreating audio capture stream after an error");
    control.request_restart();
  }
  if (control.restart_requested()) {
    state.reset();
    KMR_TRY(self.snapshot([](services::SnapshotScope<connection::ConnInner>&) { return Status{}; }));
    KMR_TRY_ASSIGN(state, start_capture(self, deps));
    self.send_shared(state->format);
    state->format_sent->store(true);
    KMR_LOG_INFO(logger, "Audio capture stream recreated; replacement format sent");
    control.clear_restart_flag();
    return {};
  }
  return self.snapshot([&](services::SnapshotScope<connection::ConnInner>& scope) -> Status {
    if (!state) {
      KMR_TRY_ASSIGN(state, start_capture(self, deps));
    }
    scope.send_shared(state->format);
    state->format_sent->store(true);
    return {};
  });
}

}  // namespace

AudioControl& AudioControl::global() {
  static AudioControl c;
  return c;
}

void AudioControl::request_restart() {
  KMR_LOG_INFO(logger, "restart the audio service, freezing now...");
  restart_.store(true);
}

void AudioControl::restart(std::optional<std::string> device, bool replace) {
  {
    std::lock_guard lk(mu_);
    if (!replace && device_) return;
    if (device_ == device) return;
    device_ = std::move(device);
  }
  request_restart();
}

std::optional<std::string> AudioControl::voice_call_input_device() const {
  std::lock_guard lk(mu_);
  return device_;
}

void restart(std::optional<std::string> device, bool replace) {
  AudioControl::global().restart(std::move(device), replace);
}

std::optional<std::string> get_configured_voice_call_input_device() {
  return AudioControl::global().voice_call_input_device();
}

Result<InputChoice> find_input_device(pa::AudioSystem& system, const std::string& name) {
  std::unique_ptr<pa::AudioDevice> found;
  auto match = [&](pa::HostId host) -> Status {
    auto all = system.input_devices(host);
    if (!all.ok()) return make_error("Failed to get audio devices");
    for (auto& d : *all) {
      auto n = d->name();
      if (n.ok() && *n == name) {
        found = std::move(d);
        break;
      }
    }
    return {};
  };
  if (!name.empty() && has_host(system, pa::HostId::kLoopback)) KMR_TRY(match(pa::HostId::kLoopback));
  if (!name.empty() && !found) KMR_TRY(match(pa::HostId::kInput));
  if (!found) {
    // Without a match the default device stands in; only when neither exists is there nothing to capture.
    auto def = system.default_input_device(pa::HostId::kInput);
    if (!def.ok() || !*def) return make_error("Failed to get default input device for loopback");
    found = std::move(*def);
  }
  KMR_LOG_INFO(logger, "Input device: {}", found->name().value_or(""));
  auto config = found->default_input_config();
  if (!config.ok()) return make_error("Failed to get default input format: " + config.error());
  log_format(*config);
  return InputChoice{std::move(found), *config};
}

Result<InputChoice> choose_input_device(pa::AudioSystem& system, const std::string& name) {
  if (!name.empty() || !has_host(system, pa::HostId::kLoopback)) return find_input_device(system, name);
  auto dev = system.default_input_device(pa::HostId::kLoopback);
  if (!dev.ok() || !*dev) return make_error("Failed to get default input device for loopback");
  auto config = (*dev)->default_input_config();
  if (!config.ok()) return make_error("Failed to get input output format");
  log_format(*config);
  return InputChoice{std::move(*dev), *config};
}

Result<ConnService> new_audio_service(AudioServiceDeps deps) {
  if (!deps.open_system) deps.open_system = [] { return pa::make_audio_system(); };
  if (!deps.audio_input) deps.audio_input = [] { return kmr_common::config::Config::get_option("audio-input"); };
  auto svc = ConnService::create("audio", true, *deps.clock);
  auto started = svc.repeat<State>(kAudioServicePeriod, [deps](ConnService& self, State& state) {
    return run_step(self, state, deps);
  });
  if (!started) return started.error_value();
  return svc;
}

Result<std::unique_ptr<Service>> make_audio_service() {
  KMR_TRY_ASSIGN(auto svc, new_audio_service());
  return std::unique_ptr<Service>(std::make_unique<ConnService>(std::move(svc)));
}

}  // namespace marivolte::server::audio_service
