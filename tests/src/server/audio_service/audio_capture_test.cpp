// The capture path from device blocks to Opus frames: layouts, the chunker,
// the hand-off queue's losses and their report, the fade and the zero gate.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

#include "kmr_common/log/log.hpp"
#include "server/audio_service/audio_capture.hpp"
#include "server/audio_service/audio_capture_encoder.hpp"
#include "tests/fakes/platform/fake_audio.hpp"

namespace marivolte::server::audio_service {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using kmr_common::log::ScopedCapture;

// A sine of `hz` at `rate` as interleaved samples of `format`, `frames` long.
std::vector<uint8_t> tone_block(pa::SampleFormat format, uint32_t rate, uint16_t channels, size_t frames,
                                size_t& phase) {
  // The tone is 440 Hz at half of full scale. The caller's phase is advanced here by one per
  // frame, so blocks made one after another join into one unbroken sine; a phase reset between
  // blocks would put a jump into the signal.
  std::vector<uint8_t> out(frames * channels * pa::sample_size(format));
  uint8_t* p = out.data();
  for (size_t f = 0; f < frames; ++f, ++phase) {
    // Computed once per frame, so all channels of a frame carry the same value and a mix of them
    // keeps the tone.
    const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(phase) / rate);
    for (uint16_t c = 0; c < channels; ++c) {
      switch (format) {
        case pa::SampleFormat::I16: {
          const auto x = static_cast<int16_t>(v * 32767);
          std::memcpy(p, &x, 2);
          break;
        }
        case pa::SampleFormat::U8: {
          // Unsigned 8-bit audio has its midpoint at 128, so the tone runs from 64 to 191 here:
          // 128 - 63.5 and 128 + 63.5, both truncated.
          const auto x = static_cast<uint8_t>(128 + v * 127);
          std::memcpy(p, &x, 1);
          break;
        }
        // Formats other than I16 and U8 are written as 4-byte floats, which matches the F32
        // layouts of this suite. A wider format would need its own case, because the pointer moves
        // on by the format's own sample size.
        default: {
          const auto x = static_cast<float>(v);
          std::memcpy(p, &x, 4);
          break;
        }
      }
      p += pa::sample_size(format);
    }
  }
  return out;
}

// What a device delivers, and what capture_layout and the encoder must make of it. The chunk size
// counts interleaved samples over all channels: 10 ms at 24000 Hz in stereo is 240 * 2 = 480.
struct LayoutCase {
  const char* name;
  pa::StreamConfig config;
  uint32_t encoder_rate;
  uint8_t encoder_channels;
  size_t chunk_samples;
};

class CapturePath : public ::testing::TestWithParam<LayoutCase> {};

// Device blocks go through the stream's callback, the chunker, the queue and
// the encoder; every packet decodes to 10 ms at the announced layout.
TEST_P(CapturePath, DeviceBlocksBecomeTenMillisecondOpusFrames) {
  const LayoutCase& c = GetParam();
  const CaptureLayout layout = capture_layout(c.config);
  EXPECT_EQ(layout.encoder_rate, c.encoder_rate);
  EXPECT_EQ(layout.encoder_channels, c.encoder_channels);
  // One input device that is also the default (index 0), and no loopback host.
  auto audio = fakes::FakeAudio::create({fakes::fake_host({fakes::fake_device("mic", c.config)}, 0), std::nullopt});
  auto dev = audio->system()->default_input_device(pa::HostId::kInput);
  ASSERT_TRUE(dev.ok() && *dev);
  // The stream's callback fills this queue and the worker empties it, so both must be given the
  // same object, with chunks sized for the layout.
  auto queue = std::make_shared<AudioCaptureQueue>(kQueuedChunks, layout.chunk_capacity);
  auto built = build_capture_stream(**dev, c.config, queue, layout);
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_TRUE(built->stream->play().ok());

  services::ManualServiceClock clock;
  std::vector<kmr::Message> sent;
  auto opus = make_opus_encoder(layout.encoder_rate, layout.encoder_channels);
  ASSERT_TRUE(opus.ok()) << opus.error();
  // The worker runs on the test's own thread, one step() at a time, so there is no timing in this
  // test.
  AudioEncoderWorker worker(queue, [&](kmr::Message m) { sent.push_back(std::move(m)); }, std::move(*opus),
                            layout.encoder_rate, layout.encoder_channels, clock);
  size_t phase = 0;
  for (int i = 0; i < 50; ++i) {
    // Device blocks of 10 ms, split unevenly as a backend may deliver them.
    const auto block = tone_block(c.config.format, c.config.sample_rate, c.config.channels,
                                  c.config.sample_rate / 100, phase);
    // About a third of the block in bytes, rounded down to whole samples but not to whole frames.
    // Stereo11025 has 110 frames or 220 samples a block, so the first part holds 73 samples and
    // the cut falls between the left and right sample of a frame. The chunker has to carry such a
    // remainder over to the next block.
    const size_t half = (block.size() / pa::sample_size(c.config.format) / 3) * pa::sample_size(c.config.format);
    ASSERT_TRUE(audio->feed_raw(0, {c.config.format, block.data(), half / pa::sample_size(c.config.format)}));
    ASSERT_TRUE(audio->feed_raw(0, {c.config.format, block.data() + half,
                                    (block.size() - half) / pa::sample_size(c.config.format)}));
    // Emptied after each block, so the queue stays far from the length at which it begins to drop
    // chunks.
    while (worker.step()) {
    }
  }
  EXPECT_FALSE(built->error_flag->load());
  // Opus takes only whole 10 ms frames: each packet is one chunk of the size wanted.
  ASSERT_GE(sent.size(), 48u);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(layout.encoder_rate), layout.encoder_channels, &err);
  ASSERT_EQ(err, OPUS_OK);
  // 5760 samples per channel are 120 ms at 48 kHz, the longest Opus packet, and the factor 2 makes
  // room for stereo.
  std::vector<float> pcm(5760 * 2);
  for (const auto& m : sent) {
    ASSERT_TRUE(m.has_audio_frame());
    const auto& d = m.audio_frame().data;
    const int frames = opus_decode_float(dec, d.data(), static_cast<opus_int32>(d.size()), pcm.data(), 5760, 0);
    // The decoder returns samples per channel, so the count is multiplied by the channels before
    // it is compared: 240 * 2 = 480 for Stereo44100.
    EXPECT_EQ(static_cast<size_t>(frames) * layout.encoder_channels, c.chunk_samples);
  }
  opus_decoder_destroy(dec);
}

// In these cases the encoder runs at the highest rate Opus supports that is not above the
// device's: 44100 goes down to 24000 and 11025 to 8000, while 48000, 16000 and 8000 stay as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CapturePath,
    ::testing::Values(LayoutCase{"Stereo44100", {44100, 2, pa::SampleFormat::F32, {}}, 24000, 2, 480},
                      LayoutCase{"Mono16000", {16000, 1, pa::SampleFormat::I16, {}}, 16000, 1, 160},
                      LayoutCase{"Mono8000", {8000, 1, pa::SampleFormat::U8, {}}, 8000, 1, 80},
                      // Six channels are mixed to stereo.
                      LayoutCase{"Surround48000", {48000, 6, pa::SampleFormat::F32, {}}, 48000, 2, 960},
                      LayoutCase{"Stereo11025", {11025, 2, pa::SampleFormat::I16, {}}, 8000, 2, 160}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SampleConversion, FullScaleAndMidpointOfEveryFormat) {
  struct Case {
    pa::SampleFormat f;
    uint64_t bits;  // little-endian value
    float want;
  };
  // Signed formats are divided by half their range and unsigned ones are first centred: 0x4000 as
  // I16 is 16384 / 32768 = 0.5, and 0xC0000000 as U32 is (0xC0000000 - 0x80000000) / 0x80000000 =
  // 0.5. The F32 and F64 rows are the bit patterns of 0.5 and -0.5.
  const Case cases[] = {
      {pa::SampleFormat::I8, 0x80, -1.0f},           {pa::SampleFormat::I16, 0x4000, 0.5f},
      {pa::SampleFormat::I32, 0x80000000, -1.0f},    {pa::SampleFormat::I64, 0x4000000000000000, 0.5f},
      {pa::SampleFormat::U8, 0x80, 0.0f},            {pa::SampleFormat::U16, 0x0000, -1.0f},
      {pa::SampleFormat::U32, 0xC0000000, 0.5f},     {pa::SampleFormat::U64, 0x8000000000000000, 0.0f},
      {pa::SampleFormat::F32, 0x3f000000, 0.5f},     {pa::SampleFormat::F64, 0xbfe0000000000000, -0.5f},
  };
  for (const Case& c : cases) {
    uint8_t raw[8];
    std::memcpy(raw, &c.bits, 8);
    // Compared exactly, since the wanted values are zero or powers of two, which a float holds
    // without rounding.
    EXPECT_EQ(sample_to_f32(c.f, raw), c.want) << pa::sample_format_name(c.f);
  }
}

// A queue with one worker stepping it on a manual clock, and what it sent.
struct Handoff {
  // A chunk is 10 ms of interleaved samples: 16000 / 100 * 1 = 160 by default. The send callback
  // captures this, so a Handoff has to stay where it was built.
  explicit Handoff(uint32_t rate = 16000, uint8_t channels = 1)
      : queue(std::make_shared<AudioCaptureQueue>(kQueuedChunks, rate / 100 * channels)),
        worker(queue, [this](kmr::Message m) { sent.push_back(std::move(m)); },
               std::move(make_opus_encoder(rate, channels).value()), rate, channels, clock) {}
  std::vector<float> chunk(float v) const { return std::vector<float>(queue->chunk_capacity(), v); }
  void drain() {
    while (worker.step()) {
    }
  }
  services::ManualServiceClock clock;
  std::shared_ptr<AudioCaptureQueue> queue;
  std::vector<kmr::Message> sent;
  // Declared last because its initializer uses the queue and the clock, and its callback writes to
  // sent. Members are built in declaration order and destroyed in reverse.
  AudioEncoderWorker worker;
};

TEST(CaptureQueue, EachLossCountsAndTheReportSaysSo) {
  struct Case {
    const char* name;
    std::function<void(Handoff&, uint64_t& seq)> lose;
    // Sequence number of the oldest chunk that survives. StalledConsumer pushes 12 chunks, 0 to
    // 11, and the queue keeps the newest ten, so the first one out is 2.
    uint64_t first_popped;
    std::string warn;  // empty: no report line
  };
  const Case cases[] = {
      {"StalledConsumer",
       [](Handoff& h, uint64_t& seq) {
         // With the next push, 120 ms arrive unread: the two oldest chunks go.
         for (int i = 0; i < 11; ++i) h.queue->push_pcm(seq++, h.chunk(0.1f));
       },
       2, "Audio capture PCM handoff loss: dropped=2, contention_dropped=0, oversized=0, recycle_failures=0"},
      {"BusyLock",
       [](Handoff& h, uint64_t& seq) {
         // With the lock held, push_pcm gives the chunk up instead of waiting, and the loss counts
         // both as dropped and as contention_dropped. The lock is released when this lambda
         // returns, before the next push.
         auto held = h.queue->hold_lock();
         h.queue->push_pcm(seq++, h.chunk(0.1f));
       },
       1, "Audio capture PCM handoff loss: dropped=1, contention_dropped=1, oversized=0, recycle_failures=0"},
      {"OneSampleOverCapacity",
       [](Handoff& h, uint64_t& seq) {
         auto big = h.chunk(0.1f);
         // 161 samples against a capacity of 160. The chunk is refused whole and counts as
         // oversized but not as dropped.
         big.push_back(0.1f);
         h.queue->push_pcm(seq++, big);
       },
       1, "Audio capture PCM handoff loss: dropped=0, contention_dropped=0, oversized=1, recycle_failures=0"},
      {"NoLoss", [](Handoff&, uint64_t&) {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture logs;
    Handoff h;
    uint64_t seq = 0;
    c.lose(h, seq);
    h.queue->push_pcm(seq++, h.chunk(0.2f));
    auto first = h.queue->pop();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->seq, c.first_popped);  // a gap before it: the encoder fades it in
    // This chunk was popped past the worker, so the test hands the buffer back to the pool as the
    // worker would otherwise do.
    h.queue->recycle(std::move(first->samples));
    h.drain();
    // Within the 5 s period nothing is reported; the last report comes at the end.
    EXPECT_EQ(logs.count("Audio capture PCM handoff loss"), 0u);
    h.worker.finish();
    EXPECT_EQ(logs.count("Audio capture PCM handoff loss"), c.warn.empty() ? 0u : 1u);
    if (!c.warn.empty()) {
      EXPECT_TRUE(logs.contains(c.warn));
    }
  }
}

TEST(CaptureQueue, LossesAreReportedAtMostEveryFiveSeconds) {
  ScopedCapture logs;
  Handoff h;
  uint64_t seq = 0;
  auto lose_one = [&] {
    auto held = h.queue->hold_lock();
    h.queue->push_pcm(seq++, h.chunk(0.1f));
  };
  lose_one();
  h.drain();
  // One millisecond short of the period, so the loss stays pending without a line.
  h.clock.advance(4999ms);
  h.drain();
  EXPECT_EQ(logs.count("handoff loss"), 0u);
  h.clock.advance(1ms);
  // The lost chunk left the queue empty, so this step finds nothing to encode and still writes the
  // report that is due.
  h.drain();
  EXPECT_EQ(logs.count("handoff loss: dropped=1,"), 1u);
  lose_one();
  lose_one();
  h.clock.advance(5s);
  h.drain();
  // The counts start again after each report: this line says 2, not 3.
  EXPECT_EQ(logs.count("handoff loss: dropped=2, contention_dropped=2"), 1u);
}

TEST(CaptureQueue, ABufferBeyondThePoolIsARecycleFailure) {
  ScopedCapture logs;
  Handoff h;
  // Nothing has been popped, so the pool has no place for another buffer, although this one has
  // the right size.
  h.queue->recycle(std::vector<float>(160));
  h.worker.finish();
  EXPECT_TRUE(logs.contains("recycle_failures=1"));
}

TEST(ChunkShaper, AGapFadesInFromTheLastFrameOverFiveMilliseconds) {
  ChunkShaper s(16000, 2);  // 80 frames of fade
  AudioChunk a{0, std::vector<float>(320, 0.5f)};
  ASSERT_TRUE(s.shape(a));
  EXPECT_EQ(a.samples[0], 0.5f);  // in sequence: unchanged
  // Chunk 1 is missing between 0 and 2, and that gap in the numbers starts the fade. 320 samples
  // are 160 stereo frames, so the fade covers the first half of the chunk.
  AudioChunk b{2, std::vector<float>(320, 1.0f)};
  ASSERT_TRUE(s.shape(b));
  // Frame i is mixed as last * (1 - w) + new * w with w = (i + 1) / 80. Frame 0 gives 0.5 * 79/80
  // + 1/80 = 0.50625, frame 39 gives 0.75, and frame 79 reaches the new level.
  EXPECT_FLOAT_EQ(b.samples[0], 0.5f * (1 - 1 / 80.0f) + 1 / 80.0f);
  EXPECT_FLOAT_EQ(b.samples[1], b.samples[0]);
  EXPECT_FLOAT_EQ(b.samples[2 * 39], 0.5f * (1 - 40 / 80.0f) + 40 / 80.0f);
  EXPECT_FLOAT_EQ(b.samples[2 * 79], 1.0f);
  EXPECT_EQ(b.samples[2 * 80], 1.0f);
  // Number 3 follows 2, so the jump from 1.0 to 0.25 passes unchanged: the fade depends on the
  // numbering, not on the levels.
  AudioChunk c{3, std::vector<float>(320, 0.25f)};
  ASSERT_TRUE(s.shape(c));
  EXPECT_EQ(c.samples[0], 0.25f);
}

TEST(ZeroGate, EightHundredOneSilentChunksAreSentThenNothingUntilSound) {
  kmr_common::log::set_level(kmr_common::log::Level::debug);
  ScopedCapture logs;
  Handoff h;
  uint64_t seq = 0;
  // A failed ASSERT inside a lambda leaves just the lambda, so the test still reaches the line
  // that sets the log level back.
  auto push_step = [&](std::vector<float> chunk) {
    h.queue->push_pcm(seq++, chunk);
    ASSERT_TRUE(h.worker.step());
  };
  for (int i = 0; i < 801; ++i) push_step(h.chunk(0.0f));
  EXPECT_EQ(h.sent.size(), 801u);
  EXPECT_FALSE(logs.contains("Audio Zero Gate Attack"));
  // The 802nd and 803rd silent chunks are still taken from the queue, as step() returns true, but
  // are not sent. The log line comes once, when the gate closes.
  push_step(h.chunk(0.0f));
  push_step(h.chunk(0.0f));
  EXPECT_EQ(h.sent.size(), 801u);
  EXPECT_EQ(logs.count("Audio Zero Gate Attack"), 1u);
  auto one = h.chunk(0.0f);
  // A single nonzero sample among the 160 is enough to open the gate.
  one[17] = 0.01f;
  push_step(one);
  EXPECT_EQ(h.sent.size(), 802u);
  push_step(h.chunk(0.0f));  // silence counts from zero again
  EXPECT_EQ(h.sent.size(), 803u);
  h.worker.finish();
  // Chunks held back by the gate are not counted as losses of the queue.
  EXPECT_FALSE(logs.contains("handoff loss"));
  kmr_common::log::set_level(kmr_common::log::Level::info);
}

TEST(AudioCaptureEncoder, TheThreadSendsWhatIsQueuedBeforeItStops) {
  auto queue = std::make_shared<AudioCaptureQueue>(kQueuedChunks, 160);
  // The callback runs on the encoder's thread while the test reads sent on its own.
  std::mutex mu;
  std::vector<kmr::Message> sent;
  services::ManualServiceClock clock;
  auto enc = AudioCaptureEncoder::start(
      queue,
      [&](kmr::Message m) {
        std::lock_guard lk(mu);
        sent.push_back(std::move(m));
      },
      std::move(make_opus_encoder(16000, 1).value()), 16000, 1, clock);
  ASSERT_TRUE(enc.ok()) << enc.error();
  ASSERT_TRUE(queue->set_wake_target((*enc)->parker()).ok());
  // The queue accepts one wake target, and a second call is refused even with the same parker.
  auto again = queue->set_wake_target((*enc)->parker());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Audio capture PCM wake thread is already configured");
  // Ten chunks fit into the queue, so none is pushed out even if the thread has taken none of them
  // yet.
  for (uint64_t i = 0; i < 10; ++i) queue->push_pcm(i, std::vector<float>(160, 0.3f));
  (*enc)->stop();
  std::lock_guard lk(mu);
  // Holds only if stop() returns after the thread has sent what was still queued.
  EXPECT_EQ(sent.size(), 10u);
}

}  // namespace
}  // namespace marivolte::server::audio_service
