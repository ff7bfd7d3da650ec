#include "ui_interface/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "common/thread_entries.hpp"

#include "tests/fakes/platform/fake_audio.hpp"
#include "tests/fakes/platform/pulse_server.hpp"

namespace marivolte::ui_interface::test {
namespace {

TEST(RelayId, Markers) {
  struct Case {
    std::string id, want;
  };
  const std::vector<Case> cases = {
      {"123456789/r", "123456789"}, {"123456789\\r", "123456789"}, {"123456789r", "123456789r"},
      {"/r", ""},                   {"\\r", ""},                   {"123456789", "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_handle_relay_id(c.id), c.want) << c.id;
}

TEST(Langs, TableInCodeOrder) {
  auto j = nlohmann::json::parse(main_get_langs());
  ASSERT_EQ(j.size(), 53u);
  EXPECT_EQ(j.front()[0], "ar");
  EXPECT_EQ(j.back()[0], "zh-tw");
  std::vector<std::string> first;
  for (size_t i = 0; i < 5; ++i) first.push_back(j[i][0]);
  EXPECT_EQ(first, (std::vector<std::string>{"ar", "az", "be", "bg", "ca"}));
  std::map<std::string, std::string> labels;
  for (const auto& e : j) labels[e[0]] = e[1];
  EXPECT_EQ(labels["en"], "English (en)");
  EXPECT_EQ(labels["zh-cn"], "简体中文 (zh-cn)");
  EXPECT_EQ(labels["pt-br"], "Português (Brasil) (pt-br)");
  EXPECT_EQ(labels["kz"], "Қазақ (kz)");
  EXPECT_EQ(labels["ge"], "ქართული (ge)");
  EXPECT_EQ(labels["az"], "Azərbaycan dili (az)");
}

TEST(NewVersion, LastSegment) {
  EXPECT_EQ(new_version_of("https://example.test/releases/tag/1.4.2//"), "1.4.2");
  EXPECT_EQ(new_version_of("1.4.2"), "1.4.2");
  EXPECT_EQ(new_version_of(""), "");
}

TEST(LoginDeviceInfo, KeysInOrder) {
  auto host = []() -> kmr_common::Result<std::string> { return std::string("Office-Mac.local"); };
  EXPECT_EQ(main_get_login_device_info(host), R"({"os":"macos","type":"client","name":"office-mac"})");
  auto none = []() -> kmr_common::Result<std::string> { return kmr_common::make_error("no host name"); };
  EXPECT_EQ(main_get_login_device_info(none), R"({"os":"macos","type":"client","name":"localhost"})");
}

TEST(InstallShortcut, OnlyAnInstallerWithoutArguments) {
  EXPECT_TRUE(install_show_run_without_install("/tmp/Veltrano-Install.EXE", {}));
  EXPECT_FALSE(install_show_run_without_install("/tmp/Veltrano-Install.exe", {"--x"}));
  EXPECT_TRUE(install_show_run_without_install("install.exe", {}));  // 11 characters
  EXPECT_FALSE(install_show_run_without_install("/tmp/Setup.exe", {}));
  EXPECT_FALSE(install_show_run_without_install("/opt/Veltrano/veltrano", {}));
}

TEST(HttpJobs, StatusMapEntries) {
  HttpStatusMap map;
  EXPECT_EQ(map.get("http://a.test/x"), std::nullopt);
  map.set("http://a.test/x", " ");
  EXPECT_EQ(map.get("http://a.test/x"), " ");
  http_request_thread("http://a.test/x", "get", "", "{}", map,
                      [](const std::string&, const std::string&, const std::string&, const std::string&) {
                        return kmr_common::Result<std::string>(std::string("answer"));
                      });
  EXPECT_EQ(map.get("http://a.test/x"), "answer");
  // A failure leaves its text, through the real request path.
  http_request_thread("http://127.0.0.1:1/none", "get", "", "{}", map, default_http_request());
  auto failed = map.get("http://127.0.0.1:1/none");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->empty());
  EXPECT_NE(*failed, " ");
}

TEST(HttpJobs, TheBridgeCallRunsInTheBackground) {
  const std::string url = "http://127.0.0.1:1/bridge-" + std::to_string(::getpid());
  main_http_request(url, "get", "", "{}");
  auto status = main_get_http_status(url);
  ASSERT_TRUE(status.has_value());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status == " " && std::chrono::steady_clock::now() < end) {
    ::poll(nullptr, 0, 5);
    status = main_get_http_status(url);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, " ");
  EXPECT_FALSE(status->empty());
  common::join_owned_threads();
}

TEST(SoundInputs, DevicesWithAConfigAndAName) {
  fakes::FakeAudio::Script script;
  auto broken = fakes::fake_device("Broken");
  broken.config = kmr_common::make_error("no default config");
  auto nameless = fakes::fake_device("Nameless");
  nameless.name_unreadable = true;
  script.input = fakes::fake_host({fakes::fake_device("Mic A"), broken, nameless, fakes::fake_device("Mic B")}, 0);
  auto audio = fakes::FakeAudio::create(script);
  EXPECT_EQ(sound_inputs_of(*audio->system()), (std::vector<std::string>{"Mic A", "Mic B"}));
  script.input.list_error = "host gone";
  audio->set_script(script);
  EXPECT_TRUE(sound_inputs_of(*audio->system()).empty());
}

TEST(SoundInputs, PulseAudioSourcesWithoutMonitors) {
  auto pulse = fakes::PulseServer::start({false, {"load-module module-null-source source_name=mic1"}});
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio here: " << pulse.error();
  platform::audio::AudioSystemOptions o;
  o.server = (*pulse)->address();
  auto system = platform::audio::make_audio_system(o);
  ASSERT_TRUE(system.ok()) << system.error();
  auto names = sound_inputs_of(**system);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].find("monitor"), std::string::npos) << names[0];
}

class FakeDisplays : public platform::DisplayBackend {
 public:
  explicit FakeDisplays(kmr_common::Result<std::vector<variz::MonitorDesc>> list) : list_(std::move(list)) {}
  kmr_common::Result<std::vector<variz::MonitorDesc>> monitors() override { return list_; }
  kmr_common::Result<std::unique_ptr<variz::DisplayCapturer>> new_capturer(uint32_t) override {
    return kmr_common::make_error("no capture here");
  }

 private:
  kmr_common::Result<std::vector<variz::MonitorDesc>> list_;
};

DisplayBackendFactory displays(kmr_common::Result<std::vector<variz::MonitorDesc>> list) {
  return [list]() -> kmr_common::Result<std::unique_ptr<platform::DisplayBackend>> {
    return std::unique_ptr<platform::DisplayBackend>(std::make_unique<FakeDisplays>(list));
  };
}

TEST(Displays, ListAndMain) {
  variz::MonitorDesc a, b;
  a.width = 1920, a.height = 1080;
  b.x = -1280, b.y = 100, b.width = 1280, b.height = 1024;
  const auto two = displays(std::vector<variz::MonitorDesc>{a, b});
  EXPECT_EQ(nlohmann::json::parse(main_get_main_display(two)), nlohmann::json({{"w", 1920}, {"h", 1080}}));
  EXPECT_EQ(nlohmann::json::parse(main_get_displays(two)),
            nlohmann::json::parse(R"([{"x":0,"y":0,"w":1920,"h":1080},{"x":-1280,"y":100,"w":1280,"h":1024}])"));
  const auto none = displays(std::vector<variz::MonitorDesc>{});
  EXPECT_EQ(main_get_main_display(none), "");
  EXPECT_EQ(main_get_displays(none), "[]");
  const auto broken = displays(kmr_common::make_error("no X server"));
  EXPECT_EQ(main_get_main_display(broken), "");
  EXPECT_EQ(main_get_displays(broken), "");
}

}  // namespace
TEST(DadodurConfigFetch, WaitsThenRetriesFourTimesAndStopsAtTheFirstSuccessOrAStop) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int fails;          // attempts that fail before one succeeds
    int stop_at_sleep;  // the wait that is cut short; -1 none
    std::vector<seconds> sleeps;
    int attempts;
  };
  const Case cases[] = {
      {"the first attempt succeeds", 0, -1, {seconds(4)}, 1},
      {"the third succeeds", 2, -1, {seconds(4), seconds(3), seconds(3)}, 3},
      {"every attempt fails: five, then silence", 99, -1, {seconds(4), seconds(3), seconds(3), seconds(6), seconds(9)}, 5},
      {"a stop during the first wait", 99, 0, {seconds(4)}, 0},
      {"a stop during a retry pause", 99, 2, {seconds(4), seconds(3), seconds(3)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<seconds> sleeps;
    int attempts = 0;
    dadodur_config_fetch(
        seconds(3),
        [&]() -> kmr_common::Status {
          return ++attempts > c.fails ? kmr_common::ok_status() : kmr_common::make_error("no server");
        },
        [&](seconds d) {
          sleeps.push_back(d);
          return static_cast<int>(sleeps.size()) - 1 != c.stop_at_sleep;
        });
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(attempts, c.attempts);
  }
}

}  // namespace marivolte::ui_interface::test
