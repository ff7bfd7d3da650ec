// Audio through the session loop's dispatch: the peer's format and Opus
// frames reach the decoder thread and play on a fake output device; with the
// peer option "disable-audio" set the frames stop there.
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "client/audio_part.hpp"
#include "tests/fakes/platform/fake_audio.hpp"
#include "tests/src/client/loop_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::client::testing {
namespace {

namespace pa = platform::audio;

kmr::Message audio_format_msg(uint32_t rate, uint32_t channels) {
  kmr::Misc misc;
  misc.mut_audio_format().sample_rate = rate;
  misc.mut_audio_format().channels = channels;
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

// 10 ms packets of a 440 Hz stereo tone at 48 kHz.
std::vector<kmr::Message> tone_frames(int n) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  std::vector<kmr::Message> out;
  size_t phase = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<float> pcm(960);
    for (size_t f = 0; f < 480; ++f, ++phase) {
      pcm[2 * f] = pcm[2 * f + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * phase / 48000.0));
    }
    std::vector<uint8_t> data(4000);
    data.resize(static_cast<size_t>(std::max(0, opus_encode_float(enc, pcm.data(), 480, data.data(), 4000))));
    kmr::Message m;
    m.mut_audio_frame().data = kmr_common::Bytes(std::move(data));
    out.push_back(std::move(m));
  }
  opus_encoder_destroy(enc);
  return out;
}

class AudioLoopTest : public LoopTest {
 protected:
  bool loud(size_t stream) {
    auto x = audio_->render<float>(stream, 960);
    return x && std::any_of(x->begin(), x->end(), [](float v) { return std::fabs(v) > 0.1f; });
  }
  template <class F>
  bool eventually(F f) {
    return marivolte::testing::eventually(f, std::chrono::seconds(5), std::chrono::milliseconds(5));
  }
  std::shared_ptr<fakes::FakeAudio> audio_ = fakes::FakeAudio::create({.input = {}, .loopback = {},
                                                                       .output = fakes::fake_output("speakers")});
  std::atomic<bool> disabled_{false};
};

TEST_F(AudioLoopTest, ThePeersAudioPlaysUnlessDisabled) {
  AudioDecoderEnv env = default_audio_env();
  env.connect_audio = [this] { return kmr_common::Result<std::unique_ptr<pa::AudioSystem>>(audio_->system()); };
  LoopParts parts = this->parts();
  parts.audio = make_audio_part([this] { return disabled_.load(); }, env);
  start(true, parts);
  peer_send(audio_format_msg(48000, 2));
  ASSERT_TRUE(eventually([&] { return audio_->outputs_built() == 1 && audio_->output_playing(0); }));
  ASSERT_TRUE(audio_->render<float>(0, 2).has_value());  // the device starts reading
  auto frames = tone_frames(40);
  for (int i = 0; i < 20; ++i) peer_send(frames[static_cast<size_t>(i)]);
  EXPECT_TRUE(eventually([&] { return loud(0); }));
  // Muted: what is buffered plays out, then silence, and it stays silent.
  disabled_ = true;
  for (int i = 20; i < 40; ++i) peer_send(frames[static_cast<size_t>(i)]);
  ASSERT_TRUE(eventually([&] { return !loud(0) && !loud(0); }));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(loud(0));
  EXPECT_FALSE(ended_);
}

}  // namespace
}  // namespace marivolte::client::testing
