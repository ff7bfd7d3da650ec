/*
 * Checks which microphone name a voice call would hand to the audio service. Each case scripts a
 * fake input host, opens it through the open_system hook and compares default_input_device() with
 * the expected name. Whatever goes wrong on the way, be it no default, an unreadable name or a
 * system that does not open, must come out as an empty optional and not as an error.
 */
#include "server/audio_service/voice_call_audio.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/platform/fake_audio.hpp"

namespace marivolte::server::audio_service {
namespace {

// The microphone a voice call switches the audio service to.
TEST(VoiceCallAudio, TheDefaultInputIsNamedOrThereIsNone) {
  struct Case {
    const char* what;
    fakes::FakeAudioHost input;
    std::optional<std::string> expected;
  };
  auto unreadable = fakes::fake_device("mic");
  // Device 0 is the default in its case, so a device is found and just its name is missing.
  unreadable.name_unreadable = true;
  auto failing = fakes::fake_host({}, std::nullopt);
  failing.list_error = "gone";
  const Case cases[] = {
      {"a default device", fakes::fake_host({fakes::fake_device("usb"), fakes::fake_device("mic")}, 1), "mic"},
      {"no default device", fakes::fake_host({fakes::fake_device("usb")}, std::nullopt), std::nullopt},
      {"an unreadable name", fakes::fake_host({unreadable}, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto audio = fakes::FakeAudio::create({.input = c.input, .loopback = std::nullopt});
    auto voice = make_voice_call_audio({.open_system = [audio] {
                                            return kmr_common::Result<std::unique_ptr<platform::audio::AudioSystem>>(
                                              audio->system());
                                        },
                                        .restart = {}});
    EXPECT_EQ(voice->default_input_device(), c.expected);
  }
  // Here the audio system itself cannot be opened, so there is no host to ask.
  auto offline = make_voice_call_audio({.open_system = [] {
                                           return kmr_common::Result<std::unique_ptr<platform::audio::AudioSystem>>(
                                               kmr_common::make_error("no server"));
                                         },
                                         .restart = {}});
  EXPECT_EQ(offline->default_input_device(), std::nullopt);
}

}  // namespace
}  // namespace marivolte::server::audio_service
