// The PulseAudio backend against a private server, and against a socket
// that never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/audio.hpp"
#include "tests/fakes/platform/pulse_server.hpp"
#include "tests/support/tone.hpp"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<std::unique_ptr<AudioDevice>>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d->name().value_or("?"));
  return out;
}

struct HostCase {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> loopback;  // device names
  std::vector<std::string> inputs;
  std::string default_input;  // empty: none
  std::optional<StreamConfig> input_config;
};

class PulseHosts : public ::testing::TestWithParam<HostCase> {};

TEST_P(PulseHosts, ListDevicesAndDefaults) {
  const HostCase& c = GetParam();
  auto pa = fakes::PulseServer::start({.tone = false, .more = c.script});
  ASSERT_TRUE(pa.ok()) << pa.error();
  auto sys = make_audio_system({.server = (*pa)->address()});
  ASSERT_TRUE(sys.ok()) << sys.error();
  EXPECT_EQ((*sys)->available_hosts(), (std::vector<HostId>{HostId::kInput, HostId::kLoopback}));
  auto loop = (*sys)->input_devices(HostId::kLoopback);
  ASSERT_TRUE(loop.ok()) << loop.error();
  EXPECT_EQ(names(*loop), c.loopback);
  for (const auto& d : *loop) EXPECT_EQ(d->default_input_config().value(), (StreamConfig{48000, 2, SampleFormat::F32, {}}));
  auto first = (*sys)->default_input_device(HostId::kLoopback);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->name().value(), "Display 1");
  auto inputs = (*sys)->input_devices(HostId::kInput);
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  EXPECT_EQ(names(*inputs), c.inputs);
  auto def = (*sys)->default_input_device(HostId::kInput);
  ASSERT_TRUE(def.ok()) << def.error();
  EXPECT_EQ(*def ? (*def)->name().value() : "", c.default_input);
  if (c.input_config) {
    EXPECT_EQ((*def)->default_input_config().value(), *c.input_config);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PulseHosts,
    ::testing::Values(
        // The default source is the sink's monitor: no microphone.
        HostCase{"OnlyASink", {}, {"Display 1"}, {}, "", std::nullopt},
        HostCase{"DefaultSinkFirst",
                 {"load-module module-null-sink sink_name=aaa", "load-module module-null-source source_name=mic "
                                                                "rate=16000 channels=1 format=s16le",
                  "set-default-source mic"},
                 {"Display 1", "Display 2"},
                 {"mic"},
                 "mic",
                 StreamConfig{16000, 1, SampleFormat::I16, {}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Collects the left channel of a capture until `want` frames arrived.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> left;
  std::vector<StreamError> errors;
  size_t want = 0;
  void on_data(const SampleBlock& b) {
    std::lock_guard lk(mu);
    ASSERT_EQ(b.format, SampleFormat::F32);
    const auto* f = static_cast<const float*>(b.data);
    for (size_t i = 0; i + 1 < b.samples; i += 2) left.push_back(f[i]);
    cv.notify_all();
  }
  void on_error(const StreamError& e) {
    std::lock_guard lk(mu);
    errors.push_back(e);
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

TEST(PulseCapture, TheLoopbackDeviceHearsTheToneAndReportsAKilledStreamOnce) {
  auto pa = fakes::PulseServer::start({.tone = true, .more = {}});
  ASSERT_TRUE(pa.ok()) << pa.error();
  auto sys = make_audio_system({.server = (*pa)->address()});
  ASSERT_TRUE(sys.ok()) << sys.error();
  auto dev = (*sys)->default_input_device(HostId::kLoopback);
  ASSERT_TRUE(dev.ok() && *dev);
  Collector c;
  auto stream = (*dev)->build_input_stream((*dev)->default_input_config().value(),
                                           [&](const SampleBlock& b) { c.on_data(b); },
                                           [&](const StreamError& e) { c.on_error(e); });
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  // Skip the start, then half a second of the tone: about 1000 crossings a second.
  ASSERT_TRUE(c.wait([&] { return c.left.size() >= 48000; }));
  {
    std::lock_guard lk(c.mu);
    int crossings = 0;
    for (size_t i = 24001; i < 48000; ++i) crossings += (c.left[i - 1] < 0) != (c.left[i] < 0);
    EXPECT_NEAR(crossings, 1000, 60);
  }
  ASSERT_TRUE((*stream)->pause().ok());
  ASSERT_TRUE((*pa)->kill_source_outputs().ok());
  ASSERT_TRUE(c.wait([&] { return !c.errors.empty(); }));
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].kind, StreamErrorKind::kStoppedBySystem);
  EXPECT_TRUE(c.errors[0].text.starts_with("PulseAudio capture stream failed: ")) << c.errors[0].text;
}

TEST(PulseCapture, FormatsPulseAudioDoesNotOfferAreRefused) {
  auto pa = fakes::PulseServer::start({.tone = false, .more = {}});
  ASSERT_TRUE(pa.ok()) << pa.error();
  auto sys = make_audio_system({.server = (*pa)->address()});
  ASSERT_TRUE(sys.ok());
  auto dev = (*sys)->default_input_device(HostId::kLoopback);
  ASSERT_TRUE(dev.ok() && *dev);
  auto s = (*dev)->build_input_stream({48000, 2, SampleFormat::F64, {}}, [](const SampleBlock&) {},
                                      [](const StreamError&) {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Sample format F64 is not offered by PulseAudio");
}

// What a playback stream renders reaches the default sink: its monitor hears
// the tone. Sources and sinks each refuse the other side.
TEST(PulsePlayback, TheDefaultSinkPlaysWhatTheRenderCallbackGives) {
  auto pa = fakes::PulseServer::start({.tone = false, .more = {}});
  ASSERT_TRUE(pa.ok()) << pa.error();
  auto sys = make_audio_system({.server = (*pa)->address()});
  ASSERT_TRUE(sys.ok()) << sys.error();
  auto out = (*sys)->default_output_device();
  ASSERT_TRUE(out.ok() && *out) << (out.ok() ? "none" : out.error());
  EXPECT_EQ((*out)->name().value(), "tone");
  auto config = (*out)->default_output_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(to_string(*config), to_string(StreamConfig{48000, 2, SampleFormat::I16, {}}));  // the null sink is s16
  EXPECT_EQ((*out)->default_input_config().error(), "tone is not an input device");
  auto monitor = (*sys)->default_input_device(HostId::kLoopback);
  ASSERT_TRUE(monitor.ok() && *monitor);
  EXPECT_EQ((*monitor)->default_output_config().error(), "Display 1 is not an output device");

  std::atomic<uint64_t> phase{0};
  std::atomic<int> blocks{0};
  // I16, as the sink: the render callback writes its own format.
  auto play = (*out)->build_output_stream(
      {48000, 2, SampleFormat::I16, {}},
      [&](const OutputBlock& b) {
        auto* p = static_cast<int16_t*>(b.data);
        uint64_t n = phase.load();
        for (size_t i = 0; i + 1 < b.samples; i += 2, ++n) {
          const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / 48000));
          p[i] = p[i + 1] = v;
        }
        phase.store(n);
        blocks.fetch_add(1);
      },
      [](const StreamError&) {});
  ASSERT_TRUE(play.ok()) << play.error();
  Collector c;
  auto rec = (*monitor)->build_input_stream((*monitor)->default_input_config().value(),
                                            [&](const SampleBlock& b) { c.on_data(b); },
                                            [&](const StreamError& e) { c.on_error(e); });
  ASSERT_TRUE(rec.ok()) << rec.error();
  ASSERT_TRUE((*rec)->play().ok());
  ASSERT_TRUE((*play)->play().ok());
  // Half a second of sound on the monitor; a loaded machine may take a while to start.
  std::vector<float> tail;
  ASSERT_TRUE(c.wait(
      [&] {
        if (c.left.size() < 24000) return false;
        tail.assign(c.left.end() - 24000, c.left.end());
        return marivolte::testing::rms(tail) > 0.1;
      },
      30s));
  EXPECT_GT(blocks.load(), 0);
  EXPECT_NEAR(marivolte::testing::peak_hz(tail, 48000), 440.0, 5.0);
}

// A planted socket that takes the connection and never answers.
TEST(PulseConnect, ASilentServerFailsWithinTheBound) {
  char tmpl[] = "/tmp/veltrano-silent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/native";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  struct Case {
    std::string server;
    std::string error;
  };
  for (const Case& c : {Case{"unix:" + path, "PulseAudio did not answer within 200 ms (connecting)"},
                        Case{"unix:" + std::string(tmpl) + "/none", "Failed to connect to PulseAudio: Connection refused"}}) {
    auto sys = make_audio_system({.server = c.server, .timeout = 200ms});
    ASSERT_FALSE(sys.ok());
    EXPECT_EQ(sys.error(), c.error);
  }
  ::close(fd);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace platform::audio
