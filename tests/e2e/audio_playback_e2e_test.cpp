// A real `veltrano --server` captures a 440 Hz tone from its own PulseAudio;
// the controlling side's audio decoder thread plays what the peer sends into
// the null sink of a second PulseAudio, whose monitor hears 440 Hz.
#include <algorithm>
#include <mutex>

#include "client/audio_decoder.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/pulse_server.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/e2e/sink_monitor.hpp"
#include "tests/support/opus_tone.hpp"
#include "tests/support/tone.hpp"

namespace marivolte::e2e {
namespace {

namespace pa = platform::audio;

// The median peak of ten tenths of a second: a loaded machine may break up a few of them.
double median_peak_hz(const std::vector<float>& heard) {
  std::vector<double> peaks;
  for (size_t i = 0; i < 10; ++i) {
    const std::vector<float> w(heard.begin() + static_cast<std::ptrdiff_t>(i * 4800),
                               heard.begin() + static_cast<std::ptrdiff_t>((i + 1) * 4800));
    peaks.push_back(marivolte::testing::peak_hz(w, 48000));
  }
  std::nth_element(peaks.begin(), peaks.begin() + 5, peaks.end());
  return peaks[5];
}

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
    // Until the tone fills the whole second heard: a second that only ends
    // in it has too few loud windows for the median pitch.
    if (heard && marivolte::testing::rms(std::vector<float>(heard->begin(), heard->begin() + 4800)) > 0.05) break;
  }
  ASSERT_TRUE(formatted) << logs();
  ASSERT_TRUE(heard.has_value());
  ASSERT_GT(marivolte::testing::rms(*heard), 0.05);
  EXPECT_NEAR(median_peak_hz(*heard), 440.0, 10.0);
}

// The other way: the peer talks (a voice call's audio) and the server's
// machine plays it on its own sink.
TEST_F(AudioPlaybackE2eTest, APeersVoicePlaysOnTheServersSink) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  auto pulse = fakes::PulseServer::start({.tone = false, .more = {}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  ::setenv("PULSE_SERVER", (*pulse)->address().c_str(), 1);
  start_server();
  set_password("e2e-Voice-5");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Voice-5");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();
  SinkMonitor monitor;
  ASSERT_TRUE(monitor.start((*pulse)->address()).ok());

  kmr::Message format;
  format.mut_misc().mut_audio_format().sample_rate = 48000;
  format.mut_misc().mut_audio_format().channels = 2;
  ASSERT_TRUE(peer.send(format).ok()) << logs();
  marivolte::testing::ToneEncoder enc(48000, 2);
  std::optional<std::vector<float>> heard;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::seconds(60);
  int64_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Real time: one 10 ms packet per 10 ms (faster would overflow the ring).
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                         .count() / 10 + 5;
    for (; sent < due; ++sent) {
      kmr::Message m;
      m.set_audio_frame(enc.next());
      ASSERT_TRUE(peer.send(m).ok()) << logs();
    }
    (void)peer.read(10);  // the server's own audio, not needed here
    heard = monitor.last(48000);
    // Until the voice fills the whole second heard.
    if (heard && marivolte::testing::rms(std::vector<float>(heard->begin(), heard->begin() + 4800)) > 0.05) break;
  }
  ASSERT_TRUE(heard.has_value()) << logs();
  ASSERT_GT(marivolte::testing::rms(*heard), 0.05) << logs();
  EXPECT_NEAR(median_peak_hz(*heard), 440.0, 10.0) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
