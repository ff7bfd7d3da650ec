// The PulseAudio backend of platform/audio.hpp over a threaded main loop.
//
// Every request waits on a condition variable of its own, bounded by the
// options' time-out, instead of pa_threaded_mainloop_wait (which has none):
// a silent or wedged server fails the call with a text. A request that timed
// out is cancelled under the loop's lock, so its callback never runs later.
// Callbacks run on the loop's thread with its lock held; a stream clears its
// callbacks under that lock before it goes, so none runs after.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kmr_common/log/log.hpp"
#include "platform/audio.hpp"

namespace platform::audio {
namespace {

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

const kmr_common::log::Logger logger{"vuzadozedid::platform::audio::pulse"};

// The loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// Set by a callback on the loop's thread, awaited (bounded) by the caller.
// The caller takes the loop's lock after waiting before it lets go of the
// waiter, so a callback that just signalled has returned by then.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
};

struct PaOperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using PaOperation = std::unique_ptr<pa_operation, PaOperationUnref>;

struct SourceEntry {
  std::string name;
  bool monitor = false;
  pa_sample_spec spec{};
};
struct SinkEntry {
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
};

std::optional<pa_sample_format_t> pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// What we ask the server for; it converts from the source's own format.
SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    default: return SampleFormat::I16;
  }
}

// One connection to the server: the loop, the context, and the bound of every wait.
class Pulse {
 public:
  static Result<std::shared_ptr<Pulse>> connect(const AudioSystemOptions& o) {
    std::shared_ptr<Pulse> p(new Pulse(o.timeout));
    p->loop_ = pa_threaded_mainloop_new();
    if (p->loop_ == nullptr) return make_error("Failed to create the PulseAudio main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Veltrano");
    p->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(p->loop_), "Veltrano", props);
    pa_proplist_free(props);
    if (p->ctx_ == nullptr) return make_error("Failed to create the PulseAudio context");
    pa_context_set_state_callback(p->ctx_, &Pulse::on_state, p.get());
    if (pa_context_connect(p->ctx_, o.server.empty() ? nullptr : o.server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
      return make_error("Failed to connect to PulseAudio: " + p->last_error());
    }
    if (pa_threaded_mainloop_start(p->loop_) < 0) return make_error("Failed to start the PulseAudio main loop");
    p->started_ = true;
    const bool answered = p->ready_.wait(p->timeout_);
    LoopLock lk(p->loop_);
    const pa_context_state_t st = pa_context_get_state(p->ctx_);
    if (st == PA_CONTEXT_READY) return p;
    if (!answered) return p->timed_out("connecting");
    return make_error("Failed to connect to PulseAudio: " + p->last_error());
  }

  ~Pulse() {
    if (ctx_ != nullptr) {
      {
        std::optional<LoopLock> lk;
        if (started_) lk.emplace(loop_);
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
      }
    }
    if (loop_ != nullptr) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Caller holds the loop's lock.
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }
  kmr_common::Error timed_out(std::string_view what) const {
    return make_error("PulseAudio did not answer within " + std::to_string(timeout_.count()) + " ms (" +
                      std::string(what) + ")");
  }

  // Starts a request under the lock, waits for `w` and cancels it when the
  // server stays silent. `start` returns the operation, or null when the
  // request could not be sent.
  template <class Start>
  Status request(std::string_view what, Waiter& w, Start start) {
    PaOperation op;
    {
      LoopLock lk(loop_);
      op.reset(start());
      if (!op) return make_error("PulseAudio request failed (" + std::string(what) + "): " + last_error());
    }
    const bool answered = w.wait(timeout_);
    LoopLock lk(loop_);
    if (answered) return {};
    pa_operation_cancel(op.get());
    return timed_out(what);
  }

  Result<std::vector<SourceEntry>> sources() {
    struct Ctx {
      Waiter w;
      std::vector<SourceEntry> out;
      bool failed = false;
    } c;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      auto* st = static_cast<Ctx*>(u);
      if (eol != 0) {
        st->failed = eol < 0;
        st->w.finish();
        return;
      }
      st->out.push_back({i->name ? i->name : "", i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec});
    };
    KMR_TRY(request("listing the sources", c.w, [&] { return pa_context_get_source_info_list(ctx_, cb, &c); }));
    if (c.failed) return make_error("Failed to list the PulseAudio sources");
    return std::move(c.out);
  }

  Result<std::vector<SinkEntry>> sinks() {
    struct Ctx {
      Waiter w;
      std::vector<SinkEntry> out;
      bool failed = false;
    } c;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
      auto* st = static_cast<Ctx*>(u);
      if (eol != 0) {
        st->failed = eol < 0;
        st->w.finish();
        return;
      }
      st->out.push_back({i->name ? i->name : "", i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
    };
    KMR_TRY(request("listing the sinks", c.w, [&] { return pa_context_get_sink_info_list(ctx_, cb, &c); }));
    if (c.failed) return make_error("Failed to list the PulseAudio sinks");
    return std::move(c.out);
  }

  // (default sink, default source)
  Result<std::pair<std::string, std::string>> defaults() {
    struct Ctx {
      Waiter w;
      std::pair<std::string, std::string> out;
    } c;
    auto cb = [](pa_context*, const pa_server_info* i, void* u) {
      auto* st = static_cast<Ctx*>(u);
      if (i != nullptr) {
        st->out = {i->default_sink_name ? i->default_sink_name : "",
                  i->default_source_name ? i->default_source_name : ""};
      }
      st->w.finish();
    };
    KMR_TRY(request("reading the server defaults", c.w, [&] { return pa_context_get_server_info(ctx_, cb, &c); }));
    return std::move(c.out);
  }

 private:
  explicit Pulse(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  static void on_state(pa_context* c, void* u) {
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: static_cast<Pulse*>(u)->ready_.finish(); break;
      default: break;
    }
  }

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  Waiter ready_;
};

// Detaches our callbacks from a stream and lets it go, under the loop's lock.
void release_stream(Pulse& pulse, pa_stream* stream) {
  LoopLock lk(pulse.loop());
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  const pa_stream_state_t st = pa_stream_get_state(stream);
  if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// Corks or uncorks a stream; `what` names the step in the error.
Status cork_stream(Pulse& pulse, pa_stream* stream, bool paused, std::string_view what) {
  struct Ctx {
    Waiter w;
    bool ok = false;
  } c;
  auto cb = [](pa_stream*, int success, void* u) {
    auto* st = static_cast<Ctx*>(u);
    st->ok = success != 0;
    st->w.finish();
  };
  KMR_TRY(pulse.request(what, c.w, [&] { return pa_stream_cork(stream, paused ? 1 : 0, cb, &c); }));
  if (!c.ok) {
    LoopLock lk(pulse.loop());
    return make_error("PulseAudio refused " + std::string(what) + ": " + pulse.last_error());
  }
  return {};
}

Result<pa_sample_spec> stream_spec(const StreamConfig& config) {
  const auto pa_format = pa_format_of(config.format);
  if (!pa_format) {
    return make_error("Sample format " + std::string(sample_format_name(config.format)) + " is not offered by PulseAudio");
  }
  pa_sample_spec spec{*pa_format, config.sample_rate, static_cast<uint8_t>(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    return make_error("Invalid PulseAudio stream layout: " + to_string(config));
  }
  return spec;
}

// A new stream of `spec` with the default channel map; under the loop's lock.
Result<pa_stream*> new_stream(Pulse& pulse, const char* name, const pa_sample_spec& spec) {
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* st = pa_stream_new(pulse.ctx(), name, &spec, &map);
  if (st == nullptr) return make_error("Failed to create the PulseAudio stream: " + pulse.last_error());
  return st;
}

// What the capture and the playback stream share: the stream itself, its
// opening, corking and failure report. `kind` is "capture" or "playback".
struct StreamCore {
  StreamCore(std::shared_ptr<Pulse> p, std::string_view k) : pulse(std::move(p)), kind(k) {}

  // A new corked stream of config's layout on `device`: `connect(spec)` sets
  // the kind's own callbacks and connects the stream under the loop's lock
  // (pa's result), then the stream gets a bounded wait to become ready.
  template <class Connect>
  Status open(const std::string& device, const StreamConfig& config, Connect connect) {
    KMR_TRY_ASSIGN(const pa_sample_spec spec, stream_spec(config));
    format = config.format;
    frame_bytes = pa_frame_size(&spec);
    {
      LoopLock lk(pulse->loop());
      KMR_TRY_ASSIGN(stream, new_stream(*pulse, ("Veltrano " + std::string(kind)).c_str(), spec));
      pa_stream_set_state_callback(stream, &StreamCore::on_state, this);
      if (connect(spec) < 0) return failed_open(device);
    }
    const bool answered = ready.wait(pulse->timeout());
    LoopLock lk(pulse->loop());
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
      established = true;
      return {};
    }
    if (!answered) return pulse->timed_out("opening the " + std::string(kind) + " stream on " + device);
    return failed_open(device);
  }
  // Under the loop's lock.
  kmr_common::Error failed_open(const std::string& device) const {
    return make_error("Failed to open PulseAudio " + std::string(kind) + " on " + device + ": " + pulse->last_error());
  }

  Status cork(bool paused) {
    return cork_stream(*pulse, stream, paused,
                       (paused ? "pausing the " : "starting the ") + std::string(kind) + " stream");
  }
  void release() {
    release_stream(*pulse, stream);
    stream = nullptr;
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<StreamCore*>(u);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY: self->ready.finish(); break;
      case PA_STREAM_FAILED:
        self->ready.finish();
        // The server killed the stream (its device went, the server stops, ...).
        if (self->established && !self->failure_reported) {
          self->failure_reported = true;
          if (self->on_error) {
            self->on_error({StreamErrorKind::kStoppedBySystem,
                            "PulseAudio " + std::string(self->kind) + " stream failed: " + self->pulse->last_error()});
          }
        }
        break;
      case PA_STREAM_TERMINATED: self->ready.finish(); break;
      default: break;
    }
  }

  std::shared_ptr<Pulse> pulse;
  std::string_view kind;
  pa_stream* stream = nullptr;
  ErrorCallback on_error;
  SampleFormat format = SampleFormat::F32;
  size_t frame_bytes = 1;
  Waiter ready;
  bool established = false;
  bool failure_reported = false;
};

// A record stream on one source. Built corked; play and pause uncork and cork it.
class PulseStream final : public InputStream {
 public:
  static Result<std::unique_ptr<InputStream>> open(std::shared_ptr<Pulse> pulse, const std::string& source,
                                                   const StreamConfig& config, DataCallback on_data,
                                                   ErrorCallback on_error) {
    std::unique_ptr<PulseStream> s(new PulseStream(std::move(pulse)));
    s->on_data_ = std::move(on_data);
    s->core_.on_error = std::move(on_error);
    KMR_TRY(s->core_.open(source, config, [&](const pa_sample_spec& spec) {
      pa_stream_set_read_callback(s->core_.stream, &PulseStream::on_read, s.get());
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));  // 10 ms blocks
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
      return pa_stream_connect_record(s->core_.stream, source.c_str(), &attr, flags);
    }));
    return std::unique_ptr<InputStream>(std::move(s));
  }

  ~PulseStream() override { core_.release(); }

  Status play() override { return core_.cork(false); }
  Status pause() override { return core_.cork(true); }

 private:
  explicit PulseStream(std::shared_ptr<Pulse> pulse) : core_(std::move(pulse), "capture") {}

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        if (self->core_.on_error) {
          self->core_.on_error(
              {StreamErrorKind::kBackend, "PulseAudio capture read failed: " + self->core_.pulse->last_error()});
        }
        return;
      }
      if (n == 0) return;
      if (data != nullptr) self->deliver(static_cast<const uint8_t*>(data), n);  // null data: a hole
      pa_stream_drop(s);
    }
  }

  // Hands on whole frames; a frame split between fragments waits in `carry_`.
  void deliver(const uint8_t* p, size_t n) {
    const SampleFormat format = core_.format;
    const size_t frame_bytes = core_.frame_bytes;
    const size_t ss = sample_size(format);
    if (carry_len_ > 0) {
      const size_t take = std::min(frame_bytes - carry_len_, n);
      std::memcpy(carry_.data() + carry_len_, p, take);
      carry_len_ += take;
      p += take;
      n -= take;
      if (carry_len_ < frame_bytes) return;
      on_data_({format, carry_.data(), frame_bytes / ss});
      carry_len_ = 0;
    }
    const size_t whole = n - n % frame_bytes;
    if (whole > 0) on_data_({format, p, whole / ss});
    carry_len_ = n - whole;
    std::memcpy(carry_.data(), p + whole, carry_len_);
  }

  StreamCore core_;
  DataCallback on_data_;
  alignas(8) std::array<uint8_t, PA_CHANNELS_MAX * 4> carry_{};
  size_t carry_len_ = 0;
};

// A playback stream on one sink. Built corked; the server asks for data on
// the loop's thread and the render callback fills the server's own buffer
// in place (pa_stream_begin_write), so nothing is allocated per block here.
class PulsePlayback final : public OutputStream {
 public:
  static Result<std::unique_ptr<OutputStream>> open(std::shared_ptr<Pulse> pulse, const std::string& sink,
                                                    const StreamConfig& config, RenderCallback on_render,
                                                    ErrorCallback on_error) {
    std::unique_ptr<PulsePlayback> s(new PulsePlayback(std::move(pulse)));
    s->on_render_ = std::move(on_render);
    s->core_.on_error = std::move(on_error);
    KMR_TRY(s->core_.open(sink, config, [&](const pa_sample_spec&) {
      pa_stream_set_write_callback(s->core_.stream, &PulsePlayback::on_write, s.get());
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
      // The session keeps its own ring; the device side stays short.
      const uint64_t frames = config.buffer_frames.value_or(config.sample_rate / kDefaultLatencyDivisor);
      attr.tlength = static_cast<uint32_t>(std::max<uint64_t>(1, frames) * s->core_.frame_bytes);
      attr.prebuf = 0;  // start at once; underflow is the render callback's business
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
      return pa_stream_connect_playback(s->core_.stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    }));
    return std::unique_ptr<OutputStream>(std::move(s));
  }

  ~PulsePlayback() override { core_.release(); }

  Status play() override { return core_.cork(false); }
  Status pause() override { return core_.cork(true); }

 private:
  // 25 ms of device buffer when the caller leaves it to us.
  static constexpr uint32_t kDefaultLatencyDivisor = 40;

  explicit PulsePlayback(std::shared_ptr<Pulse> pulse) : core_(std::move(pulse), "playback") {}

  static void on_write(pa_stream* s, size_t nbytes, void* u) {
    auto* self = static_cast<PulsePlayback*>(u);
    while (nbytes >= self->core_.frame_bytes) {
      void* data = nullptr;
      size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) {
        self->report_write_failure();
        return;
      }
      n = std::min(n, nbytes);
      n -= n % self->core_.frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->on_render_({self->core_.format, data, n / sample_size(self->core_.format)});
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        self->report_write_failure();
        return;
      }
      nbytes -= n;
    }
  }

  void report_write_failure() {
    if (core_.failure_reported) return;
    core_.failure_reported = true;
    if (core_.on_error) {
      core_.on_error({StreamErrorKind::kBackend, "PulseAudio playback write failed: " + core_.pulse->last_error()});
    }
  }

  StreamCore core_;
  RenderCallback on_render_;
};

// A source (input) or a sink (output) of the server.
class PulseDevice final : public AudioDevice {
 public:
  enum class Side { kInput, kOutput };
  PulseDevice(std::shared_ptr<Pulse> pulse, Side side, std::string name, std::string pa_name, StreamConfig config)
      : pulse_(std::move(pulse)), side_(side), name_(std::move(name)), pa_name_(std::move(pa_name)), config_(config) {}
  Result<std::string> name() const override { return name_; }
  Result<StreamConfig> default_input_config() const override {
    if (side_ != Side::kInput) return make_error(name_ + " is not an input device");
    return config_;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) override {
    if (side_ != Side::kInput) return make_error(name_ + " is not an input device");
    return PulseStream::open(pulse_, pa_name_, config, std::move(on_data), std::move(on_error));
  }
  Result<StreamConfig> default_output_config() const override {
    if (side_ != Side::kOutput) return make_error(name_ + " is not an output device");
    return config_;
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback on_render,
                                                            ErrorCallback on_error) override {
    if (side_ != Side::kOutput) return make_error(name_ + " is not an output device");
    return PulsePlayback::open(pulse_, pa_name_, config, std::move(on_render), std::move(on_error));
  }

 private:
  std::shared_ptr<Pulse> pulse_;
  Side side_;
  std::string name_;
  std::string pa_name_;
  StreamConfig config_;
};

// What is played is captured at a fixed layout; the server converts.
constexpr StreamConfig kLoopbackConfig{48000, 2, SampleFormat::F32, std::nullopt};

class PulseSystem final : public AudioSystem {
 public:
  explicit PulseSystem(std::shared_ptr<Pulse> pulse) : pulse_(std::move(pulse)) {}

  std::vector<HostId> available_hosts() override {
    std::vector<HostId> out{HostId::kInput};
    auto s = pulse_->sinks();
    if (s.ok() && !s->empty()) out.push_back(HostId::kLoopback);
    return out;
  }

  Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices(HostId host) override {
    std::vector<std::unique_ptr<AudioDevice>> out;
    if (host == HostId::kLoopback) {
      KMR_TRY_ASSIGN(auto defaults, pulse_->defaults());
      KMR_TRY_ASSIGN(auto sinks, pulse_->sinks());
      // The default sink is "Display 1".
      std::stable_partition(sinks.begin(), sinks.end(), [&](const SinkEntry& s) { return s.name == defaults.first; });
      for (const auto& s : sinks) {
        if (s.monitor_source.empty()) continue;
        out.push_back(std::make_unique<PulseDevice>(pulse_, PulseDevice::Side::kInput,
                                                    "Display " + std::to_string(out.size() + 1), s.monitor_source,
                                                    kLoopbackConfig));
      }
      return out;
    }
    KMR_TRY_ASSIGN(auto sources, pulse_->sources());
    for (const auto& s : sources) {
      if (s.monitor) continue;
      out.push_back(make_source_device(s));
    }
    return out;
  }

  Result<std::unique_ptr<AudioDevice>> default_input_device(HostId host) override {
    if (host == HostId::kLoopback) {
      KMR_TRY_ASSIGN(auto all, input_devices(host));
      if (all.empty()) return std::unique_ptr<AudioDevice>();
      return std::move(all.front());
    }
    KMR_TRY_ASSIGN(auto defaults, pulse_->defaults());
    KMR_TRY_ASSIGN(auto sources, pulse_->sources());
    for (const auto& s : sources) {
      // A monitor as default only means there is no microphone.
      if (s.name == defaults.second && !s.monitor) return make_source_device(s);
    }
    return std::unique_ptr<AudioDevice>();
  }

  Result<std::unique_ptr<AudioDevice>> default_output_device() override {
    KMR_TRY_ASSIGN(auto defaults, pulse_->defaults());
    KMR_TRY_ASSIGN(auto sinks, pulse_->sinks());
    for (const auto& s : sinks) {
      if (s.name != defaults.first) continue;
      const StreamConfig c{s.spec.rate, s.spec.channels, format_of(s.spec.format), std::nullopt};
      return std::unique_ptr<AudioDevice>(
          std::make_unique<PulseDevice>(pulse_, PulseDevice::Side::kOutput, s.name, s.name, c));
    }
    return std::unique_ptr<AudioDevice>();
  }

 private:
  std::unique_ptr<AudioDevice> make_source_device(const SourceEntry& s) {
    const StreamConfig c{s.spec.rate, s.spec.channels, format_of(s.spec.format), std::nullopt};
    return std::make_unique<PulseDevice>(pulse_, PulseDevice::Side::kInput, s.name, s.name, c);
  }

  std::shared_ptr<Pulse> pulse_;
};

}  // namespace

Result<std::unique_ptr<AudioSystem>> connect_pulse_audio(const AudioSystemOptions& options) {
  KMR_TRY_ASSIGN(auto pulse, Pulse::connect(options));
  KMR_LOG_DEBUG(logger, "connected to PulseAudio");
  return std::unique_ptr<AudioSystem>(std::make_unique<PulseSystem>(std::move(pulse)));
}

}  // namespace platform::audio
