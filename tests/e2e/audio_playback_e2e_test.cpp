// A real `veltrano --server` captures a 440 Hz tone from its own PulseAudio;
// the controlling side's audio decoder thread plays what the peer sends into
// the null sink of a second PulseAudio, whose monitor hears 440 Hz.
#include <algorithm>
#include <mutex>

#include "client/audio_decoder.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/pulse_server.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/tone.hpp"

namespace marivolte::e2e {
namespace {

namespace pa = platform::audio;

// The left channel of what a sink plays, taken from its monitor.
class SinkMonitor {
 public:
  kmr_common::Status start(const std::string& server) {
    KMR_TRY_ASSIGN(sys_, pa::make_audio_system({.server = server}));
    KMR_TRY_ASSIGN(auto dev, sys_->default_input_device(pa::HostId::kLoopback));
    if (!dev) return kmr_common::make_error("no monitor");
    KMR_TRY_ASSIGN(auto config, dev->default_input_config());
    KMR_TRY_ASSIGN(stream_, dev->build_input_stream(
                                config,
                                [this](const pa::SampleBlock& b) {
                                  std::lock_guard lk(mu_);
                                  const auto* f = static_cast<const float*>(b.data);
                                  for (size_t i = 0; i + 1 < b.samples; i += 2) left_.push_back(f[i]);
                                },
                                [](const pa::StreamError&) {}));
    return stream_->play();
  }
  // The last `n` samples, when as many were heard.
  std::optional<std::vector<float>> last(size_t n) {
    std::lock_guard lk(mu_);
    if (left_.size() < n) return std::nullopt;
    return std::vector<float>(left_.end() - static_cast<std::ptrdiff_t>(n), left_.end());
  }

 private:
  std::unique_ptr<pa::AudioSystem> sys_;
  std::unique_ptr<pa::InputStream> stream_;
  std::mutex mu_;
  std::vector<float> left_;
};

class AudioPlaybackE2eTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    ServerProcessTest::TearDown();
    ::unsetenv("PULSE_SERVER");
  }
};

TEST_F(AudioPlaybackE2eTest, TheServersTonePlaysIntoTheSessionsSink) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  // The server's machine plays 440 Hz; the session's machine plays nothing yet.
  auto far = fakes::PulseServer::start({.tone = false, .more = {"load-module module-sine sink=tone frequency=440"}});
  ASSERT_TRUE(far.ok()) << far.error();
  auto near = fakes::PulseServer::start({.tone = false, .more = {}});
  ASSERT_TRUE(near.ok()) << near.error();
  ::setenv("PULSE_SERVER", (*far)->address().c_str(), 1);
  start_server();
  set_password("e2e-Audio-4");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Audio-4");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "") << logs();

  SinkMonitor monitor;
  ASSERT_TRUE(monitor.start((*near)->address()).ok());
  client::AudioDecoderEnv env = client::default_audio_env();
  const std::string near_address = (*near)->address();
  env.connect_audio = [near_address] { return pa::make_audio_system({.server = near_address}); };
  auto audio = client::AudioThread::start(env);
  ASSERT_TRUE(audio.ok()) << audio.error();

  // A second of sound on the session's sink, within 60 s.
  std::optional<std::vector<float>> heard;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool formatted = false;
  while (std::chrono::steady_clock::now() < end) {
    auto m = peer.read(500);
    if (m && m->has_misc() && m->misc().has_audio_format()) {
      formatted = true;
      (*audio)->handle_format(m->misc().audio_format());
    } else if (m && m->has_audio_frame()) {
      (*audio)->handle_frame(m->audio_frame());
    }
    heard = monitor.last(48000);
    if (heard && marivolte::testing::rms(*heard) > 0.05) break;
  }
  ASSERT_TRUE(formatted) << logs();
  ASSERT_TRUE(heard.has_value());
  ASSERT_GT(marivolte::testing::rms(*heard), 0.05);
  // The median peak of ten tenths of a second: a loaded machine may break up a few of them.
  std::vector<double> peaks;
  for (size_t i = 0; i < 10; ++i) {
    const std::vector<float> w(heard->begin() + static_cast<std::ptrdiff_t>(i * 4800),
                               heard->begin() + static_cast<std::ptrdiff_t>((i + 1) * 4800));
    peaks.push_back(marivolte::testing::peak_hz(w, 48000));
  }
  std::nth_element(peaks.begin(), peaks.begin() + 5, peaks.end());
  EXPECT_NEAR(peaks[5], 440.0, 10.0);
}

}  // namespace
}  // namespace marivolte::e2e
