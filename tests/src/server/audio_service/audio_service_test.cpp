// The "audio" service over a scripted audio system: device choice, the format
// first, frames, restarts on requests and on stream failures, the stop when
// the last subscriber leaves.
#include "server/audio_service/audio_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/platform/fake_audio.hpp"
#include "tests/src/server/services/viewer.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::server::audio_service {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using fakes::fake_device;
using fakes::fake_host;
using fakes::FakeAudio;
using kmr_common::log::ScopedCapture;

// The two formats differ in rate, channels and sample type, so a format message alone tells a
// display from a microphone.
const pa::StreamConfig kLoopback{48000, 2, pa::SampleFormat::F32, {}};
const pa::StreamConfig kMic{16000, 1, pa::SampleFormat::I16, {}};

using marivolte::testing::eventually;

// The default input is the second device, "mic", so a test can tell the default from the first in
// the list. The default display is the first one.
FakeAudio::Script machine() {
  return {fake_host({fake_device("usb", kMic), fake_device("mic", kMic)}, 1),
          fake_host({fake_device("Display 1", kLoopback), fake_device("Display 2", kLoopback)}, 0)};
}

struct ChoiceCase {
  const char* name;
  FakeAudio::Script script;
  std::string wanted;
  std::string chosen;  // or the error
};

class DeviceChoice : public ::testing::TestWithParam<ChoiceCase> {};

// The outcome is compared as one string, either the chosen device's name or the error text, so one
// table covers both.
TEST_P(DeviceChoice, PicksByNameThenDefault) {
  const ChoiceCase& c = GetParam();
  auto audio = FakeAudio::create(c.script);
  auto sys = audio->system();
  auto r = choose_input_device(*sys, c.wanted);
  EXPECT_EQ(r.ok() ? r->device->name().value() : r.error(), c.chosen);
}

// These helpers take the script by value and return the changed copy, so each case starts from a
// fresh machine().
FakeAudio::Script without_loopback(FakeAudio::Script s) {
  s.loopback.reset();
  return s;
}
FakeAudio::Script without_default_input(FakeAudio::Script s) {
  s.input.default_device.reset();
  return s;
}
// Device 0 is "usb". It stays in the list, but its name cannot be read.
FakeAudio::Script unreadable_usb(FakeAudio::Script s) {
  s.input.devices[0].name_unreadable = true;
  return s;
}
// Device 1 is "mic", the default input, so the error shows up when the choice falls back to the
// default.
FakeAudio::Script broken_mic_config(FakeAudio::Script s) {
  s.input.devices[1].config = kmr_common::make_error("busy");
  return s;
}
// The loopback host is still there but has no devices, unlike in without_loopback. The two differ
// for an empty name: without a host the choice falls to the default input "mic", while an empty
// host is an error.
FakeAudio::Script no_displays(FakeAudio::Script s) {
  s.loopback->devices.clear();
  s.loopback->default_device.reset();
  return s;
}
FakeAudio::Script input_list_fails(FakeAudio::Script s) {
  s.input.list_error = "gone";
  return s;
}

// A name is looked up among displays and inputs alike. One that matches nothing falls back to the
// default input, not to a display: "nope" gives "mic". An empty name asks for the first display.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceChoice,
    ::testing::Values(ChoiceCase{"EmptyNameTakesTheFirstDisplay", machine(), "", "Display 1"},
                      ChoiceCase{"EmptyNameWithoutLoopbackTakesTheDefault", without_loopback(machine()), "", "mic"},
                      ChoiceCase{"NameOfADisplay", machine(), "Display 2", "Display 2"},
                      ChoiceCase{"NameOfAnInput", machine(), "usb", "usb"},
                      ChoiceCase{"UnknownNameTakesTheDefault", machine(), "nope", "mic"},
                      // A device found by name needs no default device beside it.
                      ChoiceCase{"NamedDeviceWithoutDefault", without_default_input(machine()), "usb", "usb"},
                      ChoiceCase{"NeitherNamedNorDefault", without_default_input(machine()), "nope",
                                 "Failed to get default input device for loopback"},
                      ChoiceCase{"UnreadableNameNeverMatches", unreadable_usb(machine()), "usb", "mic"},
                      ChoiceCase{"NoDisplays", no_displays(machine()), "",
                                 "Failed to get default input device for loopback"},
                      ChoiceCase{"ListingFails", input_list_fails(machine()), "usb", "Failed to get audio devices"},
                      ChoiceCase{"DefaultFormatFails", broken_mic_config(machine()), "nope",
                                 "Failed to get default input format: busy"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AudioControl, OnlyChangesRequestARestart) {
  ScopedCapture logs;
  AudioControl c;
  c.restart(std::nullopt, true);  // absent to absent
  EXPECT_FALSE(c.restart_requested());
  // The second argument says whether a device already set may be replaced. None is set yet, so
  // false does not stop this one.
  c.restart("mic", false);
  EXPECT_TRUE(c.restart_requested());
  c.clear_restart_flag();
  c.restart("mic", true);      // the same text again
  c.restart("usb", false);     // a device is set and may not be replaced
  EXPECT_FALSE(c.restart_requested());
  EXPECT_EQ(c.voice_call_input_device(), "mic");
  // With replacing allowed, an absent name clears the device, and that is a change too.
  c.restart(std::nullopt, true);
  EXPECT_TRUE(c.restart_requested());
  EXPECT_EQ(c.voice_call_input_device(), std::nullopt);
  // One line for each of the two calls that changed something; the three others log nothing.
  EXPECT_EQ(logs.count("restart the audio service, freezing now..."), 2u);
}

// A service over a fake machine with one subscriber.
struct Running {
  explicit Running(FakeAudio::Script script, std::string option = "")
      : audio(FakeAudio::create(std::move(script))), viewer(io, 7) {
    AudioServiceDeps deps;
    deps.control = &control;
    // The lambda keeps its own shared pointer to the fake and opens a new system on each call, so
    // a later set_script can take effect on the next start.
    deps.open_system = [a = audio]() -> kmr_common::Result<std::unique_ptr<pa::AudioSystem>> { return a->system(); };
    deps.audio_input = [option] { return option; };
    deps.clock = &clock;
    auto s = new_audio_service(deps);
    EXPECT_TRUE(s.ok());
    svc.emplace(std::move(s).value());
  }
  // Ends the service while the clock, the control and the viewer it works with still exist.
  ~Running() { svc.reset(); }

  // Feeds 10 ms blocks of a tone in the stream's format until `n` frames came.
  bool frames_arrive(size_t stream, size_t n) {
    // The stream must have been built already, since its format decides what is fed.
    const pa::StreamConfig c = audio->stream_config(stream);
    size_t phase = 0;
    // Each poll feeds one more 10 ms block, because the encoder has nothing to send without fresh
    // input. The phase lives outside the lambda, so the tone runs on between polls.
    return eventually([&] {
      std::vector<float> f(c.channels * (c.sample_rate / 100));
      std::vector<int16_t> i16(f.size());
      for (size_t k = 0; k < f.size(); ++k, ++phase) {
        // The phase counts samples here, and dividing by the channels gives the frame, so both
        // channels of a frame get the same value.
        f[k] = 0.3f * static_cast<float>(std::sin(static_cast<double>(phase / c.channels) * 0.1));
        i16[k] = static_cast<int16_t>(f[k] * 32767);
      }
      if (c.format == pa::SampleFormat::I16) {
        audio->feed(stream, i16, c.format);
      } else {
        audio->feed(stream, f, c.format);
      }
      take();
      // take() sets this count to zero at each format message, so n means frames since the latest
      // format, not since this call.
      return frames >= n;
    });
  }
  // Waits for the n-th format message (from 1).
  bool formats_arrive(size_t n) {
    return eventually([&] {
      take();
      // Counted over all that was seen since the start: after a restart the new format is number
      // 2, not 1.
      return std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.starts_with("format"); }) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }
  void take() {
    // The counts add up over calls, so they rely on the viewer handing out each message once.
    for (auto& [t, m] : viewer.main_msgs()) {
      if (m->has_audio_frame()) {
        ++frames;
        seen.push_back("frame");
      } else if (m->has_misc() && m->misc().has_audio_format()) {
        const auto& f = m->misc().audio_format();
        frames = 0;
        seen.push_back("format " + std::to_string(f.sample_rate) + "/" + std::to_string(f.channels));
      }
    }
  }
  // What arrived, with runs of frames folded into one "frames".
  std::vector<std::string> story() {
    take();
    std::vector<std::string> out;
    for (auto& s : seen) {
      const std::string item = s == "frame" ? "frames" : s;
      // How many frames arrive depends on timing, so a run of them becomes one entry. Format
      // entries are kept even when two stand side by side, which shows a restart that had no
      // frames before it.
      if (item != "frames" || out.empty() || out.back() != item) out.push_back(item);
    }
    return out;
  }

  boost::asio::io_context io;
  services::ManualServiceClock clock;
  AudioControl control;
  std::shared_ptr<FakeAudio> audio;
  services::testing::Viewer viewer;
  std::optional<services::ConnService> svc;
  size_t frames = 0;
  std::vector<std::string> seen;
};

TEST(AudioService, ASubscriberGetsTheFormatFirstThenFrames) {
  ScopedCapture logs;
  Running r(machine());
  r.svc->on_subscribe(r.viewer.conn);
  // The service builds its stream on another thread. A block fed before the stream plays would
  // have nowhere to go, so the tests wait here first.
  ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 1 && r.audio->playing(0); }));
  EXPECT_EQ(r.audio->stream_device(0), "Display 1");
  ASSERT_TRUE(r.frames_arrive(0, 5));
  EXPECT_EQ(r.story(), (std::vector<std::string>{"format 48000/2", "frames"}));
  EXPECT_TRUE(logs.contains("Call snapshot of audio service"));
  // Logged once although at least five blocks came in.
  EXPECT_EQ(logs.count("Audio capture received first PCM block: "), 1u);
  EXPECT_EQ(logs.count("Audio capture received first nonzero PCM"), 1u);
  EXPECT_TRUE(logs.contains("Audio capture start call succeeded"));
  // The last subscriber leaves: capture stops.
  r.svc->on_unsubscribe(7);
  // With nobody left to listen, the stream object itself must be destroyed, not just paused.
  ASSERT_TRUE(eventually([&] { return r.audio->dropped(0); }));
}

TEST(AudioService, ARestartRequestRebuildsOnTheNewDeviceAndSendsItsFormat) {
  ScopedCapture logs;
  Running r(machine());
  r.svc->on_subscribe(r.viewer.conn);
  ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 1 && r.audio->playing(0); }));
  ASSERT_TRUE(r.frames_arrive(0, 2));
  r.control.restart("usb", false);  // a voice call takes the microphone
  ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 2 && r.audio->playing(1); }));
  EXPECT_TRUE(r.audio->dropped(0));
  EXPECT_EQ(r.audio->stream_device(1), "usb");
  // Waiting for the second format first resets the frame count. Otherwise frames of the old stream
  // could satisfy the wait that follows.
  ASSERT_TRUE(r.formats_arrive(2));
  ASSERT_TRUE(r.frames_arrive(1, 2));
  EXPECT_EQ(r.story(), (std::vector<std::string>{"format 48000/2", "frames", "format 16000/1", "frames"}));
  EXPECT_EQ(logs.count("restart the audio service, freezing now..."), 1u);
  EXPECT_EQ(logs.count("Audio capture stream recreated; replacement format sent"), 1u);
  // The service clears the request once it has acted on it; left set, it would rebuild the stream
  // again.
  EXPECT_FALSE(r.control.restart_requested());
}

TEST(AudioService, AStreamStoppedBySystemIsRebuiltOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeAudio&)> fault;
    // Each fault logs one of two lines: an error reported by the stream counts as interrupted (1),
    // a block that cannot be processed logs the other line (1 - 0 = 1).
    size_t interrupted_lines;
  };
  const Case cases[] = {
      {"StoppedBySystem", [](FakeAudio& a) { a.fail(0, {pa::StreamErrorKind::kStoppedBySystem, "killed"}); }, 1},
      {"DeviceGone", [](FakeAudio& a) { a.fail(0, {pa::StreamErrorKind::kDeviceNotAvailable, "unplugged"}); }, 1},
      // A block of the wrong format cannot be processed.
      {"BadBlock", [](FakeAudio& a) { a.feed(0, std::vector<int16_t>(960), pa::SampleFormat::I16); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture logs;
    Running r(machine());
    r.svc->on_subscribe(r.viewer.conn);
    ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 1 && r.audio->playing(0); }));
    // Strikes before any block was fed, so the story has two formats in a row and frames after the
    // second one.
    c.fault(*r.audio);
    ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 2 && r.audio->playing(1); }));
    ASSERT_TRUE(r.formats_arrive(2));
    ASSERT_TRUE(r.frames_arrive(1, 2));
    EXPECT_EQ(r.story(), (std::vector<std::string>{"format 48000/2", "format 48000/2", "frames"}));
    EXPECT_EQ(logs.count("Audio capture stream interrupted: "), c.interrupted_lines);
    EXPECT_EQ(logs.count("Failed to process captured audio frame; requesting stream restart: "),
              1 - c.interrupted_lines);
    EXPECT_EQ(logs.count("Recreating audio capture stream after an error"), 1u);
    // Checked again after frames have come through, so a second rebuild in the meantime would
    // show.
    EXPECT_EQ(r.audio->streams_built(), 2u);
  }
}

TEST(AudioService, ABackendErrorIsOnlyTraced) {
  ScopedCapture logs;
  Running r(machine());
  r.svc->on_subscribe(r.viewer.conn);
  ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 1 && r.audio->playing(0); }));
  // Unlike the kinds that end a stream, this one leaves stream 0 running: frames keep coming from
  // it and no second stream is built.
  r.audio->fail(0, {pa::StreamErrorKind::kBackend, "glitch"});
  ASSERT_TRUE(r.frames_arrive(0, 3));
  EXPECT_EQ(r.audio->streams_built(), 1u);
  EXPECT_FALSE(logs.contains("Audio capture stream interrupted"));
}

TEST(AudioService, AFailedStartLeavesTheSubscriberLiveAndWaitsForARequest) {
  ScopedCapture logs;
  auto script = machine();
  // The stream can be built but not started, so streams_built() still counts the attempt.
  script.loopback->devices[0].play_error = "no permission";
  Running r(script);
  r.svc->on_subscribe(r.viewer.conn);
  ASSERT_TRUE(eventually([&] { return logs.contains("Error of audio service: no permission"); }));
  EXPECT_TRUE(r.svc->is_subed(7));
  // Many periods later still one attempt.
  const size_t sleeps = r.clock.sleeps().size();
  // The clock records each pause of the service. Fifty more of them show that its loop is still
  // turning without trying again by itself.
  ASSERT_TRUE(eventually([&] { return r.clock.sleeps().size() > sleeps + 50; }));
  EXPECT_EQ(r.audio->streams_built(), 1u);
  EXPECT_TRUE(r.audio->dropped(0));
  r.audio->set_script(machine());
  // A restart can be asked for without a change of device. This is what ends the wait after a
  // failed start.
  r.control.request_restart();
  ASSERT_TRUE(eventually([&] { return r.audio->streams_built() == 2 && r.audio->playing(1); }));
  ASSERT_TRUE(r.frames_arrive(1, 2));
  // A single format message: the failed start sent none.
  EXPECT_EQ(r.story(), (std::vector<std::string>{"format 48000/2", "frames"}));
}

}  // namespace
}  // namespace marivolte::server::audio_service
