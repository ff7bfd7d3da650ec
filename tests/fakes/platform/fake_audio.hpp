// A scripted audio system for tests of the audio service and of playback:
// hosts with their devices (a name that may be unreadable, a default
// configuration or its error, build and play failures), a default output
// device in any of the ten sample formats, and a record of every stream
// built: the test feeds input streams sample blocks and pulls blocks from
// output streams through their render callbacks, and raises stream errors,
// as the backend's thread would.
//
// Threading: any thread. Feeding a stream and dropping it exclude each other
// (as the backend's loop lock does), so no callback runs after a drop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace fakes {

struct FakeAudioDevice {
  std::string name;
  kmr_common::Result<platform::audio::StreamConfig> config = platform::audio::StreamConfig{48000, 2,
                                                                                           platform::audio::SampleFormat::F32, {}};
  bool name_unreadable = false;
  std::string build_error;  // non-empty: building a stream fails with it
  std::string play_error;   // non-empty: play fails with it
  // Output side: an input device has none unless this is set.
  std::optional<platform::audio::StreamConfig> output_config;
  std::vector<uint16_t> output_channels;  // channel counts an output stream may have; empty: any
};

struct FakeAudioHost {
  std::vector<FakeAudioDevice> devices;
  std::optional<size_t> default_device;  // index into devices
  std::string list_error;                // non-empty: listing fails with it
};

inline FakeAudioDevice fake_device(std::string name, platform::audio::StreamConfig config = {
                                                           48000, 2, platform::audio::SampleFormat::F32, {}}) {
  FakeAudioDevice d;
  d.name = std::move(name);
  d.config = config;
  return d;
}
inline FakeAudioDevice fake_output(std::string name, platform::audio::StreamConfig config = {
                                                           48000, 2, platform::audio::SampleFormat::F32, {}}) {
  FakeAudioDevice d;
  d.name = std::move(name);
  d.config = kmr_common::make_error(d.name + " is not an input device");
  d.output_config = config;
  return d;
}
inline FakeAudioHost fake_host(std::vector<FakeAudioDevice> devices, std::optional<size_t> default_device) {
  FakeAudioHost h;
  h.devices = std::move(devices);
  h.default_device = default_device;
  return h;
}

class FakeAudio : public std::enable_shared_from_this<FakeAudio> {
 public:
  struct Script {
    FakeAudioHost input;
    std::optional<FakeAudioHost> loopback;  // none: the host is not available
    std::optional<FakeAudioDevice> output = std::nullopt;  // the default output device; none: there is none
  };
  static std::shared_ptr<FakeAudio> create(Script script);

  // A system over the script as it is when each call is made.
  std::unique_ptr<platform::audio::AudioSystem> system();
  void set_script(Script script);

  // The streams built so far, oldest first.
  size_t streams_built() const;
  std::string stream_device(size_t i) const;
  platform::audio::StreamConfig stream_config(size_t i) const;
  bool playing(size_t i) const;
  bool dropped(size_t i) const;

  // Delivers a block on the stream as the backend's thread; false when the
  // stream is gone or not playing.
  template <class T>
  bool feed(size_t i, const std::vector<T>& samples, platform::audio::SampleFormat format) {
    return feed_raw(i, {format, samples.data(), samples.size()});
  }
  bool feed_raw(size_t i, const platform::audio::SampleBlock& block);
  bool fail(size_t i, const platform::audio::StreamError& error);

  // Output streams, oldest first, apart from the input ones.
  size_t outputs_built() const;
  platform::audio::StreamConfig output_config(size_t i) const;
  bool output_playing(size_t i) const;
  bool output_dropped(size_t i) const;
  // Asks output stream i for `samples` samples of its format, as the
  // backend's thread would; none when the stream is gone or not playing.
  template <class T>
  std::optional<std::vector<T>> render(size_t i, size_t samples) {
    std::vector<T> out(samples);
    if (!render_raw(i, {output_config(i).format, out.data(), samples})) return std::nullopt;
    return out;
  }
  bool render_raw(size_t i, const platform::audio::OutputBlock& block);
  bool fail_output(size_t i, const platform::audio::StreamError& error);

 private:
  friend class FakeSystem;
  friend class FakeDevice;
  friend class FakeStream;
  friend class FakeOutputStream;
  struct Output {
    std::string device;
    platform::audio::StreamConfig config;
    platform::audio::RenderCallback on_render;
    platform::audio::ErrorCallback on_error;
    bool playing = false;
    bool dropped = false;
  };
  struct Stream {
    std::string device;
    platform::audio::StreamConfig config;
    platform::audio::DataCallback on_data;
    platform::audio::ErrorCallback on_error;
    bool playing = false;
    bool dropped = false;
  };
  explicit FakeAudio(Script script) : script_(std::move(script)) {}

  mutable std::mutex mu_;
  Script script_;
  std::vector<Stream> streams_;
  std::vector<Output> outputs_;
};

}  // namespace fakes
