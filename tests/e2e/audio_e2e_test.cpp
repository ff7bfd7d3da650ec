// A real `veltrano --server` with a private PulseAudio playing a 1 kHz tone
// into its null sink: a peer that logs in gets the stream's format, then
// Opus frames of the tone; a change of "audio-input" and a capture stream
// killed by the sound server each give a new format and frames again.
#include <opus/opus.h>

#include "ipc/client.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/pulse_server.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::e2e {
namespace {

class AudioE2eTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    ServerProcessTest::TearDown();
    ::unsetenv("PULSE_SERVER");
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
  }

  // Reads up to the next audio format; true when it says 48000 Hz, stereo.
  bool format_arrives(TestPeer& peer) {
    auto m = peer.read_until([](const kmr::Message& x) { return x.has_misc() && x.misc().has_audio_format(); }, 30000);
    return m && m->misc().audio_format().sample_rate == 48000 && m->misc().audio_format().channels == 2;
  }

  // Zero crossings a second of the left channel over `count` frames, after
  // skipping the first few (start-up and the encoder's warm-up).
  std::optional<double> crossings_per_second(TestPeer& peer, int count) {
    int err = 0;
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = opus_decoder_create(48000, 2, &err);
    if (err != OPUS_OK) return std::nullopt;
    std::vector<float> pcm(5760 * 2);
    std::vector<float> left;
    for (int i = 0; i < count + 10; ++i) {
      auto m = peer.read_until([](const kmr::Message& x) { return x.has_audio_frame(); }, 10000);
      if (!m) return std::nullopt;
      const auto& d = m->audio_frame().data;
      const int frames = opus_decode_float(decoder_, d.data(), static_cast<opus_int32>(d.size()), pcm.data(), 5760, 0);
      if (frames <= 0) return std::nullopt;
      if (i < 10) continue;
      for (int f = 0; f < frames; ++f) left.push_back(pcm[2 * static_cast<size_t>(f)]);
    }
    int crossings = 0;
    for (size_t i = 1; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
    return crossings * 48000.0 / static_cast<double>(left.size());
  }

  size_t count_in_logs(std::string_view text) const {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  OpusDecoder* decoder_ = nullptr;
};

TEST_F(AudioE2eTest, APeerHearsTheToneAcrossAnInputChangeAndAKilledStream) {
  // A login needs a screen beside the sound.
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  auto pulse = fakes::PulseServer::start({.tone = true, .more = {}});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The server process finds the sound server through its environment.
  ::setenv("PULSE_SERVER", (*pulse)->address().c_str(), 1);
  start_server();
  set_password("e2e-Audio-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Audio-3");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "") << logs();

  ASSERT_TRUE(format_arrives(peer)) << logs();
  auto hz = crossings_per_second(peer, 50);
  ASSERT_TRUE(hz.has_value()) << logs();
  EXPECT_NEAR(*hz, 2000.0, 150.0);  // two crossings per period of 1 kHz

  // The settings window names the first display: the check restarts the capture.
  ASSERT_TRUE(ipc::set_option("audio-input", "Display 1").ok()) << logs();
  ASSERT_TRUE(logged("restart the audio service, freezing now...")) << logs();
  ASSERT_TRUE(format_arrives(peer)) << logs();
  hz = crossings_per_second(peer, 20);
  ASSERT_TRUE(hz.has_value()) << logs();
  EXPECT_NEAR(*hz, 2000.0, 200.0);
  EXPECT_TRUE(logged("Input device: Display 1")) << logs();

  // The sound server kills the capture stream.
  ASSERT_TRUE((*pulse)->kill_source_outputs().ok());
  ASSERT_TRUE(format_arrives(peer)) << logs();
  hz = crossings_per_second(peer, 20);
  ASSERT_TRUE(hz.has_value()) << logs();
  EXPECT_NEAR(*hz, 2000.0, 200.0);
  EXPECT_EQ(count_in_logs("Audio capture stream interrupted: "), 1u) << logs();
  EXPECT_EQ(count_in_logs("Recreating audio capture stream after an error"), 1u) << logs();
  EXPECT_EQ(count_in_logs("Audio capture stream recreated; replacement format sent"), 2u) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
