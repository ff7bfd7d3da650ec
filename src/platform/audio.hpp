// Audio of the platform layer: hosts, their input devices and input streams
// that hand interleaved sample blocks to a data callback, the default output
// device and output streams that ask a render callback for every block they
// play; stream failures go to an error callback.
//
// Two hosts: kInput (the machine's capture sources) and kLoopback (what the
// machine plays). The PulseAudio backend maps kInput to the sources that are
// not monitors (default: the server's default source when it is not a
// monitor) and kLoopback to the sinks' monitor sources, the default sink's
// first, named "Display 1", "Display 2", ..., each fixed at 48000 Hz, two
// channels, F32. The loopback host is listed only while a sink exists.
//
// The output device is the server's default sink; its default configuration
// is the sink's own layout. PulseAudio offers U8, I16, I32 and F32 streams.
//
// Lifecycle: make_audio_system() connects; devices and streams keep the
// connection alive. A stream is built paused; play() starts the callbacks,
// pause() stops them; destroying it stops the stream, and no callback runs
// once the destructor has returned.
// Threading: the system, its devices and streams are used by one thread at a
// time (the audio service's, a session's audio decoder thread); every call
// that waits for the sound server is bounded and fails with a text. The
// callbacks run on the backend's own real-time thread, one at a time: they
// must not block nor allocate, and a render callback fills its whole block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform::audio {

enum class HostId : int { kInput = 0, kLoopback = 1 };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat f);
size_t sample_size(SampleFormat f);

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<uint32_t> buffer_frames;  // none: the backend's choice
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};
// "{ channels: 2, sample_rate: 48000, buffer_size: default, sample_format: F32 }"
std::string to_string(const StreamConfig& c);

// One block of interleaved samples of `format`; valid during the callback only.
struct SampleBlock {
  SampleFormat format;
  const void* data;
  size_t samples;
};

// A block the render callback fills with `samples` interleaved samples of
// `format` (whole frames); valid during the callback only.
struct OutputBlock {
  SampleFormat format;
  void* data;
  size_t samples;
};

enum class StreamErrorKind { kDeviceNotAvailable, kStoppedBySystem, kBackend };
struct StreamError {
  StreamErrorKind kind;
  std::string text;
};

using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const StreamError&)>;
using RenderCallback = std::function<void(const OutputBlock&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual kmr_common::Status play() = 0;
  virtual kmr_common::Status pause() = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual kmr_common::Status play() = 0;
  virtual kmr_common::Status pause() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual kmr_common::Result<std::string> name() const = 0;
  virtual kmr_common::Result<StreamConfig> default_input_config() const = 0;
  // The stream delivers blocks in config.format at config's rate and channels.
  virtual kmr_common::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) = 0;
  // An input device has no output side: both fail with a text (and the reverse).
  virtual kmr_common::Result<StreamConfig> default_output_config() const = 0;
  virtual kmr_common::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                                RenderCallback on_render,
                                                                                ErrorCallback on_error) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Always kInput; kLoopback when the machine can capture what it plays.
  virtual std::vector<HostId> available_hosts() = 0;
  virtual kmr_common::Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices(HostId host) = 0;
  // nullptr when the host has no default input device.
  virtual kmr_common::Result<std::unique_ptr<AudioDevice>> default_input_device(HostId host) = 0;
  // Where the machine plays; nullptr when it has no output device.
  virtual kmr_common::Result<std::unique_ptr<AudioDevice>> default_output_device() = 0;
};

struct AudioSystemOptions {
  std::string server;  // the sound server's address; empty: the environment's (PULSE_SERVER, runtime dir)
  std::chrono::milliseconds timeout{5000};  // bound of every wait for the server
};

// The name of the system's default input device; nothing when it has none or the name cannot be read.
std::optional<std::string> default_input_name(AudioSystem& system);

kmr_common::Result<std::unique_ptr<AudioSystem>> make_audio_system(const AudioSystemOptions& options = {});

}  // namespace platform::audio
