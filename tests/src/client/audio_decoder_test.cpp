// The audio decoder thread on a fake output device with real Opus packets:
// formats that change nothing or fail to start, stream layouts and
// resampling, the compatible-stream rule, ring overflow, the 12-second trim,
// the queue's bound and the thread's owner.
#include "client/audio_decoder.hpp"
#include "client/audio_session.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/platform/fake_audio.hpp"
#include "tests/support/opus_tone.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::client {
namespace {

namespace pa = platform::audio;
using marivolte::testing::ToneEncoder;
using kmr_common::log::ScopedCapture;
using namespace std::chrono_literals;

struct DebugLogs {
  DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::debug); }
  ~DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::info); }
};

kmr::AudioFormat format(uint32_t rate, uint32_t channels) {
  kmr::AudioFormat f;
  f.sample_rate = rate;
  f.channels = channels;
  return f;
}

// The handler over a fake sound system, with clocks the test moves.
class AudioDecoderTest : public ::testing::Test {
 protected:
  void use_output(fakes::FakeAudioDevice d) { audio_->set_script({.input = {}, .loopback = {}, .output = d}); }
  AudioDecoderEnv env() {
    AudioDecoderEnv e;
    e.connect_audio = [this]() -> kmr_common::Result<std::unique_ptr<pa::AudioSystem>> {
      if (!connect_error_.empty()) return kmr_common::make_error(connect_error_);
      return audio_->system();
    };
    e.steady_now = [this] { return steady_; };
    e.wall_ms = [this] { return wall_; };
    e.process = &process_;
    return e;
  }
  size_t buffered(const AudioHandler& h) {
    std::lock_guard lk(h.player().buffer().ring->mu);
    return h.player().buffer().ring->ring.size();
  }
  // The device asks for `samples`: the stream starts reading (and drains).
  void render(size_t samples, size_t stream = 0) { ASSERT_TRUE(audio_->render<float>(stream, samples).has_value()); }

  std::shared_ptr<fakes::FakeAudio> audio_ = fakes::FakeAudio::create({});
  std::string connect_error_;
  AudioProcessState process_;
  SteadyTime steady_{std::chrono::hours(1)};
  int64_t wall_ = 1'700'000'000'000;
};

TEST_F(AudioDecoderTest, FormatsThatChangeNothing) {
  use_output(fakes::fake_output("speakers"));
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  ASSERT_TRUE(h.player().playing());
  struct Case {
    kmr::AudioFormat f;
    std::string line;
  };
  for (const Case& c : {Case{format(48000, 0), "Unsupported audio channel count: 0"},
                        Case{format(48000, 3), "Unsupported audio channel count: 3"},
                        Case{format(44100, 2), "Failed to create audio decoder: invalid argument"},
                        Case{format(4'000'000'000u, 1), "Failed to create audio decoder: invalid argument"}}) {
    ScopedCapture logs;
    h.handle_format(c.f);
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    EXPECT_TRUE(h.player().playing());
    EXPECT_TRUE(h.has_decoder());
    EXPECT_EQ(audio_->outputs_built(), 1u);
    EXPECT_TRUE(audio_->output_playing(0));
  }
}

TEST_F(AudioDecoderTest, AFailedStartLogsAndLeavesTheSessionWithoutSound) {
  struct Case {
    const char* what;
    std::optional<fakes::FakeAudioDevice> output;
    std::string connect_error;
    std::string line;
  };
  auto broken = fakes::fake_output("speakers");
  broken.build_error = "device gone";
  const Case cases[] = {
      {"no output device", std::nullopt, "", "Failed to start audio playback: Failed to get default output device"},
      {"no sound server", fakes::fake_output("speakers"), "Failed to connect to PulseAudio: Connection refused",
       "Failed to start audio playback: Failed to connect to PulseAudio: Connection refused"},
      {"stream refused", broken, "", "Failed to start audio playback: device gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audio_->set_script({.input = {}, .loopback = {}, .output = c.output});
    connect_error_ = c.connect_error;
    ScopedCapture logs;
    AudioHandler h(env());
    h.handle_format(format(48000, 2));
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_FALSE(h.player().playing());
    EXPECT_FALSE(h.has_decoder());
    ToneEncoder enc(48000, 2);
    h.handle_frame(enc.next());
    EXPECT_EQ(buffered(h), 0u);
  }
  // The next format tries again, and plays.
  connect_error_.clear();
  use_output(fakes::fake_output("speakers"));
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  EXPECT_TRUE(h.player().playing());
}

TEST_F(AudioDecoderTest, StreamLayoutsResamplingAndChannelConversion) {
  struct Case {
    const char* what;
    uint32_t rate;
    uint16_t channels;
    pa::StreamConfig device;
    std::vector<uint16_t> device_accepts;
    uint16_t stream_channels;
    bool resampler;
    size_t samples_after_5;  // about
  };
  const Case cases[] = {
      {"same layout", 48000, 2, {48000, 2, pa::SampleFormat::F32, {}}, {}, 2, false, 4800},
      {"mono peer first tries mono", 24000, 1, {48000, 2, pa::SampleFormat::I16, {}}, {}, 1, true, 2400},
      {"then the device's count", 24000, 1, {48000, 2, pa::SampleFormat::I16, {}}, {2}, 2, true, 4800},
      {"stereo peer on a mono 44.1 kHz device", 48000, 2, {44100, 1, pa::SampleFormat::F32, {}}, {}, 1, true, 2205},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = fakes::fake_output("speakers", c.device);
    d.output_channels = c.device_accepts;
    use_output(d);
    const size_t stream = audio_->outputs_built();
    AudioHandler h(env());
    h.handle_format(format(c.rate, c.channels));
    ASSERT_TRUE(h.player().playing());
    EXPECT_EQ(audio_->output_config(stream).channels, c.stream_channels);
    EXPECT_EQ(audio_->output_config(stream).sample_rate, c.device.sample_rate);
    EXPECT_EQ(audio_->output_config(stream).format, c.device.format);
    EXPECT_EQ(h.has_resampler(), c.resampler);
    ToneEncoder enc(c.rate, c.channels);
    h.handle_frame(enc.next());  // not reading yet: dropped
    EXPECT_EQ(buffered(h), 0u);
    render(2, stream);
    for (int i = 0; i < 5; ++i) h.handle_frame(enc.next());
    EXPECT_NEAR(static_cast<double>(buffered(h)), static_cast<double>(c.samples_after_5), 4.0);
  }
}

TEST_F(AudioDecoderTest, AStereoPeerOnAMono44kDeviceResizesTheBuffer) {
  use_output(fakes::fake_output("speakers", {44100, 1, pa::SampleFormat::F32, {}}));
  ScopedCapture logs;
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  EXPECT_TRUE(logs.contains("Audio buffer resized from 288000 to 132300"));
  EXPECT_TRUE(logs.contains("Using default output device: \"speakers\""));
  EXPECT_TRUE(logs.contains("Default output format: { channels: 1, sample_rate: 44100, buffer_size: default, "
                            "sample_format: F32 }"));
  EXPECT_TRUE(logs.contains("Remote input format: AudioFormat { sample_rate: 48000, channels: 2 }"));
}

TEST_F(AudioDecoderTest, FramesBeforeAnyFormatAreDroppedSilently) {
  DebugLogs debug;
  use_output(fakes::fake_output("speakers"));
  ScopedCapture logs;
  AudioHandler h(env());
  ToneEncoder enc(48000, 2);
  for (int i = 0; i < 3; ++i) h.handle_frame(enc.next());
  EXPECT_EQ(buffered(h), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AudioDecoderTest, ARebuildOfTheSameFormatThatFailsKeepsTheStreamAndItsAudio) {
  use_output(fakes::fake_output("speakers"));
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  render(2);
  ToneEncoder enc(48000, 2);
  for (int i = 0; i < 3; ++i) h.handle_frame(enc.next());
  const size_t before = buffered(h);
  ASSERT_EQ(before, 2880u);
  auto broken = fakes::fake_output("speakers");
  broken.build_error = "device gone";
  use_output(broken);
  {
    ScopedCapture logs;
    h.handle_format(format(48000, 2));
    EXPECT_TRUE(logs.contains(
        "Failed to replace audio playback stream; keeping the existing compatible stream: device gone"));
    EXPECT_TRUE(h.player().playing());
    EXPECT_EQ(buffered(h), before);
    h.handle_frame(enc.next());
    EXPECT_EQ(buffered(h), before + 960);
  }
  // Another format that fails: no stream, a fresh empty buffer.
  ScopedCapture logs;
  h.handle_format(format(24000, 2));
  EXPECT_TRUE(logs.contains("Failed to start audio playback: device gone"));
  EXPECT_FALSE(h.player().playing());
  EXPECT_FALSE(h.has_decoder());
  EXPECT_TRUE(audio_->output_dropped(0));
  EXPECT_EQ(buffered(h), 0u);
  std::lock_guard lk(h.player().buffer().ring->mu);
  EXPECT_EQ(h.player().buffer().ring->ring.capacity(), kInitialRingSamples);
}

TEST(AudioWritePcm, TheOldestGiveWayAndTheGenerationRisesOncePerWrite) {
  struct Case {
    const char* what;
    std::vector<float> buffered, incoming, kept;
    size_t lost;
  };
  const Case cases[] = {
      {"room enough", {1}, {2, 3}, {1, 2, 3}, 0},
      {"oldest buffered go", {1, 2, 3}, {4, 5}, {2, 3, 4, 5}, 1},
      {"a burst beyond the capacity keeps its newest", {1, 2}, {3, 4, 5, 6, 7, 8}, {5, 6, 7, 8}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedPcm pcm(4);
    Generation g{7};
    pcm.ring.push(c.buffered);
    EXPECT_EQ(write_pcm(pcm, g, c.incoming), c.lost);
    EXPECT_EQ(g.load(), c.lost > 0 ? 8u : 7u);
    std::vector<float> all(pcm.ring.size());
    pcm.ring.pop(all);
    EXPECT_EQ(all, c.kept);
  }
}

TEST_F(AudioDecoderTest, AFullRingDiscardsWithAThrottledLine) {
  DebugLogs debug;
  use_output(fakes::fake_output("speakers"));
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  render(2);
  ToneEncoder enc(48000, 2);
  ScopedCapture logs;
  for (int i = 0; i < 300; ++i) h.handle_frame(enc.next());
  EXPECT_EQ(buffered(h), kInitialRingSamples);
  EXPECT_FALSE(logs.contains("Audio buffer capacity discard"));
  h.handle_frame(enc.next());
  h.handle_frame(enc.next());
  steady_ += 5s;
  h.handle_frame(enc.next());
  EXPECT_EQ(h.player().buffer().generation->load(), 3u);
  EXPECT_EQ(logs.count("Audio buffer capacity discard"), 2u);
  EXPECT_TRUE(logs.contains("Audio buffer capacity discard: samples=960, generation=1"));
  EXPECT_TRUE(logs.contains("Audio buffer capacity discard: samples=960, generation=3 (x2)"));
}

// A second of audio buffered most of the time over a floor of 0.3 s: the
// check trims to min(mode 10, 4 x 2) = 8 tenths' share, 19200 samples.
TEST_F(AudioDecoderTest, TheLatencyCheckTrimsALongBufferTowardsItsFloor) {
  use_output(fakes::fake_output("speakers"));
  AudioHandler h(env());
  h.handle_format(format(48000, 2));
  render(2);
  ToneEncoder enc(48000, 2);
  const int64_t t0 = wall_;
  ScopedCapture logs;
  for (int i = 0; i < 35; ++i) h.handle_frame(enc.next());  // climbs to bucket 3; mode 0
  wall_ = t0 + 12000;
  h.handle_frame(enc.next());  // first check: below the mode of 6, nothing
  EXPECT_EQ(h.player().buffer().generation->load(), 0u);
  EXPECT_EQ(buffered(h), 36u * 960);
  for (int i = 0; i < 10; ++i) {  // stays at bucket 3
    h.handle_frame(enc.next());
    render(960);
  }
  for (int i = 0; i < 65; ++i) h.handle_frame(enc.next());  // climbs to bucket 10
  for (int i = 0; i < 100; ++i) {                          // stays there
    h.handle_frame(enc.next());
    render(960);
  }
  const size_t before = buffered(h) + 960;
  wall_ = t0 + 24000;
  h.handle_frame(enc.next());
  EXPECT_EQ(buffered(h), before - 19200);
  EXPECT_EQ(h.player().buffer().generation->load(), 1u);
  EXPECT_TRUE(logs.contains("skip 19200, based 8 2, generation=1"));
}

kmr::AudioFrame tagged(uint8_t tag) {
  kmr::AudioFrame f;
  f.data = kmr_common::Bytes(std::vector<uint8_t>{tag});
  return f;
}

TEST(AudioQueue, KeepsTheNewestFramesAndANewFormatSupersedesWhatWasQueued) {
  AudioQueue q;
  q.push(format(48000, 2));
  for (size_t i = 0; i <= kMaxQueuedFrames; ++i) q.push(tagged(static_cast<uint8_t>(i % 251)));
  EXPECT_EQ(q.dropped_frames(), 1u);
  auto first = q.pop();
  ASSERT_TRUE(first && std::holds_alternative<kmr::AudioFormat>(*first));
  auto second = q.pop();
  ASSERT_TRUE(second && std::holds_alternative<kmr::AudioFrame>(*second));
  EXPECT_EQ(std::get<kmr::AudioFrame>(*second).data[0], 1);  // frame 0 went
  EXPECT_EQ(q.push(format(24000, 1)), kMaxQueuedFrames - 1);
  q.push(tagged(9));
  q.close();
  auto f = q.pop();
  ASSERT_TRUE(f && std::holds_alternative<kmr::AudioFormat>(*f));
  EXPECT_EQ(std::get<kmr::AudioFormat>(*f).sample_rate, 24000u);
  auto last = q.pop();
  ASSERT_TRUE(last && std::holds_alternative<kmr::AudioFrame>(*last));
  EXPECT_FALSE(q.pop().has_value());  // closed and drained
  q.push(tagged(1));                  // after close: ignored
  EXPECT_FALSE(q.pop().has_value());
}

using marivolte::testing::eventually;

TEST_F(AudioDecoderTest, TheThreadPlaysAndItsOwnerStopsAndJoinsIt) {
  use_output(fakes::fake_output("speakers"));
  ScopedCapture logs;
  {
    auto t = AudioThread::start(env());
    ASSERT_TRUE(t.ok()) << t.error();
    (*t)->handle_format(format(48000, 2));
    ASSERT_TRUE(eventually([&] { return audio_->outputs_built() == 1 && audio_->output_playing(0); }));
    render(2);
    ToneEncoder enc(48000, 2);
    for (int i = 0; i < 20; ++i) (*t)->handle_frame(enc.next());
    ASSERT_TRUE(eventually([&] {
      auto x = audio_->render<float>(0, 960);
      return x && std::any_of(x->begin(), x->end(), [](float v) { return std::fabs(v) > 0.1f; });
    }));
  }
  EXPECT_TRUE(audio_->output_dropped(0));
  EXPECT_TRUE(logs.contains("Audio decoder loop exits"));
}

TEST_F(AudioDecoderTest, TheSessionPassesFramesOnlyWhileAudioIsOn) {
  use_output(fakes::fake_output("speakers"));
  std::atomic<bool> disabled{true};
  auto audio = SessionAudio::start([&] { return disabled.load(); }, env());
  ASSERT_TRUE(audio->has_thread());
  kmr::Misc misc;
  misc.set_audio_format(format(48000, 2));
  kmr::Message fm;
  fm.set_misc(misc);
  audio->on_peer_message(fm);  // a format goes through even with audio off
  ASSERT_TRUE(eventually([&] { return audio_->outputs_built() == 1 && audio_->output_playing(0); }));
  render(2);
  ToneEncoder enc(48000, 2);
  auto send_frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      kmr::Message m;
      m.set_audio_frame(enc.next());
      audio->on_peer_message(m);
    }
  };
  send_frames(20);
  EXPECT_EQ(audio->frames_passed(), 0u);
  disabled = false;
  send_frames(20);
  EXPECT_EQ(audio->frames_passed(), 20u);
  ASSERT_TRUE(eventually([&] {
    auto x = audio_->render<float>(0, 960);
    return x && std::any_of(x->begin(), x->end(), [](float v) { return std::fabs(v) > 0.1f; });
  }));
}

}  // namespace
}  // namespace marivolte::client
