// The render side of playback: sample conversion, fades across underflow and
// discards, lock contention and poisoning, the buffer's sizing rule and the
// player's stream on a fake device in each of the ten sample formats.
#include "client/audio_playback.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/platform/fake_audio.hpp"
#include "tests/support/peak_rss.hpp"

namespace marivolte::client {
namespace {

namespace pa = platform::audio;
using kmr_common::log::ScopedCapture;
using namespace std::chrono_literals;

struct DebugLogs {
  DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::debug); }
  ~DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::info); }
};

template <class T>
std::string s(T v) {
  return std::to_string(v);
}

TEST(AudioPlaybackConvert, EachFormatTruncatesAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"I8 0.5", s(convert_sample<int8_t>(0.5f)), "64"},
      {"I8 1.0 clamps", s(convert_sample<int8_t>(1.0f)), "127"},
      {"I8 -1.0", s(convert_sample<int8_t>(-1.0f)), "-128"},
      {"I8 -0.999 truncates towards zero", s(convert_sample<int8_t>(-0.999f)), "-127"},
      {"I8 NaN", s(convert_sample<int8_t>(nan)), "0"},
      {"I16 0.25", s(convert_sample<int16_t>(0.25f)), "8192"},
      {"I16 3.0 clamps", s(convert_sample<int16_t>(3.0f)), "32767"},
      {"I32 1.0", s(convert_sample<int32_t>(1.0f)), "2147483647"},
      {"I32 -1.0", s(convert_sample<int32_t>(-1.0f)), "-2147483648"},
      {"I64 1.0", s(convert_sample<int64_t>(1.0f)), "9223372036854775807"},
      {"I64 -2.0", s(convert_sample<int64_t>(-2.0f)), "-9223372036854775808"},
      {"I64 0.5", s(convert_sample<int64_t>(0.5f)), "4611686018427387904"},
      {"U8 0", s(convert_sample<uint8_t>(0.0f)), "128"},
      {"U8 1.0", s(convert_sample<uint8_t>(1.0f)), "255"},
      {"U8 -1.0", s(convert_sample<uint8_t>(-1.0f)), "0"},
      {"U16 0", s(convert_sample<uint16_t>(0.0f)), "32768"},
      {"U16 0.5", s(convert_sample<uint16_t>(0.5f)), "49152"},
      {"U32 0", s(convert_sample<uint32_t>(0.0f)), "2147483648"},
      {"U32 -1.0", s(convert_sample<uint32_t>(-1.0f)), "0"},
      {"U64 0", s(convert_sample<uint64_t>(0.0f)), "9223372036854775808"},
      {"U64 1.0", s(convert_sample<uint64_t>(1.0f)), "18446744073709551615"},
      {"F32", s(convert_sample<float>(0.25f)), s(0.25f)},
      {"F64 widens", s(convert_sample<double>(0.1f)), s(static_cast<double>(0.1f))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A ring and a reader over it, as a stream at `rate` with `channels`.
struct Rig {
  explicit Rig(size_t channels = 2, uint32_t rate = 48000, size_t capacity = 4800) {
    pcm = std::make_shared<SharedPcm>(capacity);
    generation = std::make_shared<Generation>(0);
    auto made = AudioPlaybackReader::create(channels, rate, pcm, generation);
    auto& m = std::get<AudioPlaybackReader::Made>(made);
    reader = std::move(m.first);
    stats = std::move(m.second);
  }
  void push(float v, size_t samples) {
    std::vector<float> x(samples, v);
    PcmWriteLock lk(*pcm);
    lk.ring().push(x);
  }
  std::vector<float> render(size_t samples) {
    std::vector<float> out(samples, 99.0f);
    reader->on_playback_output({pa::SampleFormat::F32, out.data(), samples});
    return out;
  }
  std::shared_ptr<SharedPcm> pcm;
  std::shared_ptr<Generation> generation;
  std::unique_ptr<AudioPlaybackReader> reader;
  std::shared_ptr<AudioPlaybackStats> stats;
};

TEST(AudioPlaybackReader, RefusesRatesBelow200AndNoChannels) {
  struct Case {
    size_t channels;
    uint32_t rate;
    std::string text;  // empty: accepted
  };
  for (const Case& c : {Case{2, 199, "invalid audio playback configuration: sample_rate=199, channels=2"},
                        Case{0, 48000, "invalid audio playback configuration: sample_rate=48000, channels=0"},
                        Case{1, 200, ""}}) {
    auto made = AudioPlaybackReader::create(c.channels, c.rate, std::make_shared<SharedPcm>(8),
                                            std::make_shared<Generation>(0));
    auto* e = std::get_if<AudioPlaybackError>(&made);
    EXPECT_EQ(e ? e->to_string() : "", c.text);
  }
  EXPECT_EQ((AudioPlaybackError{AudioPlaybackError::Kind::IncompleteFrame, {}, 7, 2}.to_string()),
            "audio playback frame has 7 samples for 2 channels");
}

TEST(AudioPlaybackReader, ReadsWholeFramesOnly) {
  Rig r;
  r.push(0.5f, 3);
  EXPECT_EQ(r.reader->read_from_buffer(100), 2u);
  std::lock_guard lk(r.pcm->mu);
  EXPECT_EQ(r.pcm->ring.size(), 1u);
}

TEST(AudioPlaybackReader, SilenceFirstThenFadesInAndOutOverFiveMilliseconds) {
  Rig r(1, 48000);  // 240 frames of fade
  EXPECT_EQ(r.render(64), std::vector<float>(64, 0.0f));  // no sound yet: exact silence, no fade from garbage
  r.push(1.0f, 300);
  auto in = r.render(300);
  EXPECT_FLOAT_EQ(in[0], 1.0f / 240);
  EXPECT_FLOAT_EQ(in[119], 0.5f);
  EXPECT_FLOAT_EQ(in[239], 1.0f);
  EXPECT_FLOAT_EQ(in[299], 1.0f);
  // Dry in the middle of a block: 100 frames of sound, then a fade to zero.
  r.push(1.0f, 100);
  auto out = r.render(400);
  EXPECT_FLOAT_EQ(out[99], 1.0f);
  EXPECT_FLOAT_EQ(out[100], 1.0f - 1.0f / 240);
  EXPECT_FLOAT_EQ(out[339], 0.0f);
  EXPECT_EQ(std::vector<float>(out.begin() + 339, out.end()), std::vector<float>(61, 0.0f));
}

TEST(AudioPlaybackReader, ADiscardCrossfadesFromTheLastPlayedFrame) {
  Rig r(1, 48000);
  r.push(1.0f, 480);
  r.render(480);
  r.push(-1.0f, 480);
  r.generation->fetch_add(1);
  auto x = r.render(480);
  const float w = 1.0f / 240;
  EXPECT_FLOAT_EQ(x[0], w * -1.0f + (1 - w) * 1.0f);
  EXPECT_NEAR(x[119], 0.0f, 1e-6);
  EXPECT_FLOAT_EQ(x[239], -1.0f);
  EXPECT_FLOAT_EQ(x[479], -1.0f);
}

TEST(AudioPlaybackReader, ABusyLockIsUnderflowAndContentionIsReportedAtMostEvery5s) {
  DebugLogs debug;
  ScopedCapture logs;
  Rig r(2, 48000);
  r.push(0.5f, 960);
  {
    std::lock_guard held(r.pcm->mu);  // the decoder thread writing
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(r.render(2), std::vector<float>(2, 0.0f));
  }
  const SteadyTime t0{std::chrono::hours(1)};
  r.stats->report(t0);
  {
    std::lock_guard held(r.pcm->mu);
    for (int i = 0; i < 500; ++i) r.render(2);
  }
  r.stats->report(t0 + 1s);
  r.stats->report(t0 + 4999ms);
  r.stats->report(t0 + 5s);
  EXPECT_EQ(logs.count("Audio playback PCM buffer contention: callbacks="), 2u);
  EXPECT_TRUE(logs.contains("Audio playback PCM buffer contention: callbacks=1000"));
  EXPECT_TRUE(logs.contains("Audio playback PCM buffer contention: callbacks=500"));
  EXPECT_TRUE(r.stats->reading.load());
}

TEST(AudioPlaybackReader, APoisonedRingStopsTheReaderForGoodAndIsReportedOnce) {
  ScopedCapture logs;
  Rig r(1, 48000);
  r.push(1.0f, 480);
  r.render(480);
  try {
    PcmWriteLock lk(*r.pcm);
    throw std::runtime_error("writer died holding the lock");
  } catch (const std::runtime_error&) {
  }
  r.push(1.0f, 480);
  auto x = r.render(480);
  EXPECT_FLOAT_EQ(x[0], 1.0f - 1.0f / 240);  // fades out
  EXPECT_FLOAT_EQ(x[479], 0.0f);
  EXPECT_FALSE(r.stats->reading.load());
  r.stats->report(SteadyTime{});
  r.stats->report(SteadyTime{});
  EXPECT_EQ(logs.count("Audio playback stopped reading a poisoned PCM buffer"), 1u);
  r.render(4);
  EXPECT_FALSE(r.stats->reading.load());
}

TEST(AudioBuffer, ResizesOnlyForANewCapacityAndEmptiesTheRing) {
  ScopedCapture logs;
  AudioBuffer b;
  b.resize(48000, 2);
  EXPECT_FALSE(logs.contains("Audio buffer resized"));
  {
    PcmWriteLock lk(*b.ring);
    lk.ring().push(std::vector<float>(10, 1.0f));
  }
  b.resize(44100, 1);
  EXPECT_TRUE(logs.contains("Audio buffer resized from 288000 to 132300"));
  EXPECT_EQ(b.samples_per_second, 44100u);
  std::lock_guard lk(b.ring->mu);
  EXPECT_EQ(b.ring->ring.capacity(), 132300u);
  EXPECT_EQ(b.ring->ring.size(), 0u);
}

using marivolte::testing::rss_anon_kib;

// In a child of its own (the heap's settings are the process's), with the
// window processes' rule that large blocks are mapped apart: a session's
// buffer costs only the samples written into it. Exits 0 when the ring of a
// silent session and a few written samples stayed under 256 KiB resident.
[[noreturn]] void silent_ring_child() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const long before = rss_anon_kib();
  auto b = std::make_unique<AudioBuffer>();
  b->resize(44100, 1);  // a new ring
  {
    PcmWriteLock lk(*b->ring);
    lk.ring().push(std::vector<float>(4800, 0.5f));
    std::vector<float> out(4800);
    lk.ring().pop(out);
    if (out.back() != 0.5f) std::_Exit(2);
  }
  std::_Exit(rss_anon_kib() - before < 256 ? 0 : 1);
}

TEST(AudioBuffer, TheRingOfASilentSessionIsNotResident) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) silent_ring_child();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unwritten ring was resident";
}

std::shared_ptr<fakes::FakeAudio> output_only(pa::StreamConfig config) {
  fakes::FakeAudio::Script script;
  script.output = fakes::fake_output("speakers", config);
  return fakes::FakeAudio::create(std::move(script));
}

// Every format builds its own stream, and its silence is its zero or middle value.
TEST(AudioPlayer, BuildsAStreamInEachOfTheTenFormats) {
  struct Case {
    pa::SampleFormat format;
    std::vector<uint8_t> silence;  // one sample, native byte order
  };
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const Case cases[] = {
      {pa::SampleFormat::I8, bytes(int8_t{0})},         {pa::SampleFormat::I16, bytes(int16_t{0})},
      {pa::SampleFormat::I32, bytes(int32_t{0})},       {pa::SampleFormat::I64, bytes(int64_t{0})},
      {pa::SampleFormat::U8, bytes(uint8_t{128})},      {pa::SampleFormat::U16, bytes(uint16_t{32768})},
      {pa::SampleFormat::U32, bytes(uint32_t{1u << 31})}, {pa::SampleFormat::U64, bytes(uint64_t{1} << 63)},
      {pa::SampleFormat::F32, bytes(0.0f)},             {pa::SampleFormat::F64, bytes(0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pa::sample_format_name(c.format)));
    auto audio = output_only({48000, 2, c.format, {}});
    auto sys = audio->system();
    auto dev = sys->default_output_device();
    ASSERT_TRUE(dev.ok() && *dev);
    AudioPlayer p;
    ASSERT_TRUE(p.build_output_stream(**dev, {48000, 2, c.format, {}}).ok());
    EXPECT_TRUE(p.playing());
    ASSERT_EQ(audio->outputs_built(), 1u);
    EXPECT_TRUE(audio->output_playing(0));
    const size_t size = pa::sample_size(c.format);
    std::vector<uint8_t> block(4 * size, 0xAB);
    ASSERT_TRUE(audio->render_raw(0, {c.format, block.data(), 4}));
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(block.begin() + i * size, block.begin() + (i + 1) * size), c.silence);
    }
  }
}

TEST(AudioPlayer, AFailedBuildKeepsTheRunningStreamAndItsBufferedAudio) {
  auto audio = output_only({48000, 2, pa::SampleFormat::I16, {}});
  auto sys = audio->system();
  AudioPlayer p;
  ASSERT_TRUE(p.build_output_stream(**sys->default_output_device(), {48000, 2, pa::SampleFormat::I16, {}}).ok());
  {
    PcmWriteLock lk(*p.buffer().ring);
    lk.ring().push(std::vector<float>(960, 0.5f));
  }
  struct Case {
    std::string build_error, play_error, want;
  };
  for (const Case& c : {Case{"device gone", "", "device gone"}, Case{"", "cannot start", "cannot start"}}) {
    auto d = fakes::fake_output("speakers", {48000, 2, pa::SampleFormat::I16, {}});
    d.build_error = c.build_error;
    d.play_error = c.play_error;
    audio->set_script({.input = {}, .loopback = {}, .output = d});
    auto st = p.build_output_stream(**sys->default_output_device(), {48000, 2, pa::SampleFormat::I16, {}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.want);
    EXPECT_TRUE(p.playing());
    EXPECT_TRUE(audio->output_playing(0));
    std::lock_guard lk(p.buffer().ring->mu);
    EXPECT_EQ(p.buffer().ring->ring.size(), 960u);
  }
  // The one that failed to start was dropped.
  EXPECT_TRUE(audio->output_dropped(1));
  EXPECT_EQ(audio->outputs_built(), 2u);
}

}  // namespace
}  // namespace marivolte::client
