#include "ui_interface/options.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>

#include "fake_ipc_server.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmrs_http/downloader.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/ui_interface/ui_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::ui_interface::test {
namespace {

namespace cfg = kmr_common::config;
using cfg::Config;

using OptionsTest = UiFixture;

OptionHooks recording_hooks(std::vector<std::string>& calls, bool installed) {
  OptionHooks h;
  h.restart_audio = [&calls] { calls.push_back("restart_audio"); };
  h.uninstall_service = [&calls, installed] {
    calls.push_back("uninstall_service");
    return installed;
  };
  return h;
}

TEST_F(OptionsTest, CacheReadsAndJson) {
  OptionCache cache({{"b", "2"}, {"a", "x\"y"}});
  EXPECT_EQ(get_option(cache, "a"), "x\"y");
  EXPECT_EQ(get_option(cache, "never-set"), "");
  EXPECT_EQ(get_options_json(cache), R"({"a":"x\"y","b":"2"})");
  cache.put("a", "");
  EXPECT_EQ(get_options_json(cache), R"({"b":"2"})");
  cache.put("bad", std::string("\xff", 1));
  EXPECT_EQ(get_options_json(cache), "");
  EXPECT_FALSE(cache.synced());
  cache.store_synced({{"c", "3"}});
  EXPECT_TRUE(cache.synced());
  EXPECT_EQ(get_options_json(cache), R"({"c":"3"})");
}

TEST_F(OptionsTest, ExpirationDaysAreCheckedBeforeAnything) {
  OptionCache cache(OptionMap{{"k", "v"}});
  struct Case {
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {{"14", false}, {"7 ", false}, {"-1", false}, {"", true},
                                   {"0", true},   {"1", true},   {"7", true},   {"30", true}, {"90", true}};
  for (const auto& c : cases) {
    auto r = set_option(cache, "trusted-device-expiration-days", c.value);
    ASSERT_FALSE(r.ok()) << c.value;  // no server: a valid value fails later, for another reason
    EXPECT_EQ(r.error() == "Invalid trusted-device expiration period", !c.valid) << c.value << ": " << r.error();
  }
  EXPECT_EQ(cache.snapshot(), (OptionMap{{"k", "v"}}));
}

TEST_F(OptionsTest, WithoutAServerAnAuthChangeFailsAndLeavesTheCache) {
  OptionCache cache(OptionMap{{"k", "v"}});
  for (auto [key, value] : {std::pair{"2fa", "secret"}, {"enable-trusted-devices", "Y"},
                            {"trusted-device-expiration-days", "7"}}) {
    auto r = set_option(cache, key, value);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), "The host is unavailable; authentication settings were not changed") << key;
    auto full = set_options(cache, {{"k", "v"}, {key, value}});
    ASSERT_FALSE(full.ok()) << key;
    EXPECT_EQ(full.error(), "The host is unavailable; authentication settings were not changed") << key;
  }
  EXPECT_EQ(cache.snapshot(), (OptionMap{{"k", "v"}}));
  EXPECT_EQ(Config::get_option("2fa"), "");
  // Through the side-effect setter the failure is only logged.
  set_option_with_side_effects(cache, "2fa", "secret", default_option_hooks());
  EXPECT_EQ(cache.snapshot(), (OptionMap{{"k", "v"}}));
}

TEST_F(OptionsTest, WithoutAServerAPlainChangeStaysLocalAndKeepsTheRest) {
  Config::set_option("written-elsewhere", "1");
  OptionCache cache(OptionMap{{"k", "v"}});
  std::vector<std::string> calls;
  set_option_with_side_effects(cache, "plain", "on", recording_hooks(calls, false));
  EXPECT_EQ(cache.get("plain"), "on");
  EXPECT_EQ(Config::get_option("plain"), "on");
  // One key was written, not the cache's map over the local settings.
  EXPECT_EQ(Config::get_option("written-elsewhere"), "1");
  EXPECT_EQ(Config::get_option("k"), "");
  EXPECT_TRUE(calls.empty());
  // A whole map cannot be merged with the server's: it is refused, nothing changes.
  auto full = set_options(cache, {{"k", "v"}, {"plain", "on"}, {"whole", "1"}});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "The host is unavailable; the options were not changed");
  EXPECT_EQ(cache.get("whole"), "");
  EXPECT_EQ(Config::get_option("whole"), "");
}

TEST_F(OptionsTest, SideEffectsOfAudioAndStopService) {
  struct Case {
    std::string key, value;
    bool installed;
    std::vector<std::string> calls;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"audio-input", "Display 1", false, {"restart_audio"}, true},
      {"audio-input", "", false, {"restart_audio"}, true},
      {"stop-service", "Y", true, {"uninstall_service"}, false},
      {"stop-service", "Y", false, {"uninstall_service"}, true},
      {"stop-service", "y", true, {}, true},
      {"stop-service", "N", true, {}, true},
  };
  for (const auto& c : cases) {
    OptionCache cache({{"stop-service", "old"}, {"audio-input", "old"}});
    std::vector<std::string> calls;
    set_option_with_side_effects(cache, c.key, c.value, recording_hooks(calls, c.installed));
    EXPECT_EQ(calls, c.calls) << c.key << "=" << c.value;
    EXPECT_EQ(cache.get(c.key), c.stored ? c.value : "old") << c.key << "=" << c.value;
  }
}

TEST_F(OptionsTest, APlainSaveKeepsAFieldAnotherProcessWrote) {
  ASSERT_GT(spawn_main_server(), 0);
  OptionCache cache(Config::get_options());  // what this window was shown
  // Another process (a command-line run) stores a field at the server.
  ASSERT_TRUE(ipc::set_option("written-by-other", "kept").ok());

  set_option_with_side_effects(cache, "mine", "1", default_option_hooks());
  auto server = ipc::fetch_options();
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ((*server)["mine"], "1");
  EXPECT_EQ((*server)["written-by-other"], "kept");

  // A full save of the map the window shows, with one change of its own.
  OptionMap shown = cache.snapshot();
  shown["second"] = "2";
  ASSERT_TRUE(set_options(cache, shown).ok());
  server = ipc::fetch_options();
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ((*server)["second"], "2");
  EXPECT_EQ((*server)["written-by-other"], "kept");
  EXPECT_EQ(cache.get("written-by-other"), "kept");

  // Removing a key the window showed removes it at the server too.
  OptionMap without = cache.snapshot();
  without.erase("mine");
  ASSERT_TRUE(set_options(cache, without).ok());
  server = ipc::fetch_options();
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->count("mine"), 0u);
  EXPECT_EQ((*server)["written-by-other"], "kept");

  // With the server up, an authentication change goes through it.
  ASSERT_TRUE(set_option(cache, "trusted-device-expiration-days", "30").ok());
  EXPECT_EQ(cache.get("trusted-device-expiration-days"), "30");
  server = ipc::fetch_options();
  ASSERT_TRUE(server.ok());
  EXPECT_EQ((*server)["trusted-device-expiration-days"], "30");
}

TEST_F(OptionsTest, AServerThatRefusesAnAuthChangeLeavesTheCache) {
  // A server that sends its map but refuses every change.
  marivolte::testing::FakeIpcServer server(cfg::ConfigPaths::ipc_path(""), [](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (auto* o = std::get_if<ipc::data::Options>(&d)) {
      if (!o->value) return ipc::Data{ipc::data::Options{OptionMap{{"k", "v"}}}};
      return ipc::Data{ipc::data::SecurityConfigError{"refused by policy"}};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server.listening());
  OptionCache cache(OptionMap{{"k", "v"}});
  auto r = set_option(cache, "2fa", "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused by policy");
  EXPECT_EQ(cache.snapshot(), (OptionMap{{"k", "v"}}));
}

TEST_F(OptionsTest, ReadersAreNotHeldUpByTheSideEffectSend) {
  OptionCache cache(OptionMap{{"k", "v"}});
  std::atomic<bool> read_during_send{false};
  marivolte::testing::FakeIpcServer server(
      cfg::ConfigPaths::ipc_path(""), [&](const ipc::Data& d) -> std::optional<ipc::Data> {
        auto* o = std::get_if<ipc::data::Options>(&d);
        if (!o) return std::nullopt;
        if (!o->value) return ipc::Data{ipc::data::Options{OptionMap{{"k", "v"}}}};
        // The setter waits for this answer: a reader must get through meanwhile.
        auto reader = std::async(std::launch::async, [&] { return cache.get("plain"); });
        read_during_send = reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready && reader.get() == "1";
        return ipc::Data{ipc::data::Options{std::nullopt}};
      });
  ASSERT_TRUE(server.listening());
  set_option_with_side_effects(cache, "plain", "1", default_option_hooks());
  EXPECT_TRUE(read_during_send);
}

TEST_F(OptionsTest, FixedAndHardSettings) {
  cfg::view_settings_override_map().set("view_only", "");
  cfg::local_settings_override_map().set("theme", "dark");
  cfg::settings_override_map().set("enable-keyboard", "N");
  cfg::hard_settings_map().set("conn-type", "incoming");
  for (auto k : {"view_only", "theme", "enable-keyboard"}) EXPECT_TRUE(main_is_option_fixed(k)) << k;
  EXPECT_FALSE(main_is_option_fixed("lang"));
  EXPECT_EQ(main_get_hard_option("conn-type"), "incoming");
  EXPECT_EQ(main_get_hard_option("app-name"), "");
}

TEST_F(OptionsTest, PeerOptionsKeepWhatAnotherWriterStored) {
  set_peer_option("123456789", "a", "1");
  // Another process changes the same peer's record meanwhile.
  cfg::PeerConfig other = cfg::PeerConfig::load("123456789");
  other.options["b"] = "2";
  ASSERT_TRUE(cfg::PeerConfig::store(other, "123456789").ok());
  set_peer_option("123456789", "a", "");
  EXPECT_EQ(get_peer_option("123456789", "a"), "");
  EXPECT_EQ(get_peer_option("123456789", "b"), "2");
  // An empty value for a key the peer lacks still writes the file.
  set_peer_option("555555555", "missing", "");
  EXPECT_TRUE(cfg::PeerConfig::exists("555555555"));
}

TEST_F(OptionsTest, AvatarAddresses) {
  struct Case {
    OptionMap options;
    std::string avatar, want;
  };
  const std::vector<Case> cases = {
      {{{"api-server", "http://api.example.test//"}}, "  /avatar/1.png \n", "http://api.example.test/avatar/1.png"},
      {{{"api-server", "http://api.example.test"}}, "https://cdn.example.test/a.png ", "https://cdn.example.test/a.png"},
      {{{"api-server", "http://api.example.test"}}, "   ", ""},
  };
  for (const auto& c : cases) {
    OptionCache cache(c.options);
    EXPECT_EQ(resolve_avatar_url(c.avatar, cache), c.want) << c.avatar;
  }
}

TEST_F(OptionsTest, CommonQueries) {
  CommonHooks hooks = default_common_hooks();
  std::optional<bool> modify;
  hooks.remote_modify = [&modify] { return modify; };
  const long a = std::stol(main_get_common("transfer-job-id", hooks));
  const long b = std::stol(main_get_common("transfer-job-id", hooks));
  EXPECT_GT(b, a);
  EXPECT_EQ(main_get_common("is-remote-modify-enabled-by-control-permissions", hooks), "");
  modify = true;
  EXPECT_EQ(main_get_common("is-remote-modify-enabled-by-control-permissions", hooks), "true");
  for (auto k : {"is-printer-installed", "is-drm-capture-supported", "is-support-printer-driver",
                 "has-gnome-shortcuts-inhibitor-permission"})
    EXPECT_EQ(main_get_common(k, hooks), "false") << k;
  EXPECT_EQ(main_get_common("gnome-monitor-layout-mode", hooks), "");
  EXPECT_EQ(main_get_common("download-data-42", hooks), "error:Downloader not found");
  std::string asked;
  hooks.download_state = [&asked](const std::string& id) -> kmr_common::Result<std::string> {
    asked = id;
    return std::string(R"({"finished":true})");
  };
  EXPECT_EQ(main_get_common("download-data-7download-data-", hooks), R"({"finished":true})");
  EXPECT_EQ(asked, "7");
  EXPECT_TRUE(main_get_common("verified-download-url-x", hooks).starts_with("error:"));
  EXPECT_EQ(main_get_common("no-such-key", hooks), "");
  // No server: no permanent password anywhere.
  EXPECT_EQ(main_get_common("permanent-password-set", hooks), "false");
  EXPECT_EQ(main_get_common("local-permanent-password-set", hooks), "false");
}

}  // namespace
}  // namespace marivolte::ui_interface::test

namespace marivolte::ui_interface::test {
namespace {

// The production hooks reach the process's download table and the release check.
TEST_F(OptionsTest, DownloadAndReleaseQueriesReachTheCore) {
  auto pki = testing::TestPki::make(home_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  ::marivolte::testing::ScopedEnv env({{"SSL_CERT_FILE", pki->ca_cert.string()}});
  const testing::ServerCert cert{pki->server_cert, pki->server_key};
  auto server = testing::FileServer::start(&cert);
  ASSERT_TRUE(server.ok()) << server.error();
  testing::FileRoute route;
  route.body = "hi";
  (*server)->route("/f", route);

  const CommonHooks hooks = default_common_hooks();
  kmrs_http::DownloadRequest req;
  req.id = (*server)->base_url() + "/f";
  req.url = req.id;
  req.total_size = 2;
  ASSERT_TRUE(kmrs_http::downloader().create_job(req).ok());
  std::string state;
  for (int i = 0; i < 2000; ++i) {
    state = main_get_common("download-data-" + req.id, hooks);
    if (state.find("\"finished\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state, R"({"data":[104,105],"path":null,"total_size":2,"downloaded_size":2,"finished":true,"error":null})");
  kmrs_http::downloader().remove(req.id);
  EXPECT_EQ(main_get_common("download-data-" + req.id, hooks), "error:Downloader not found");
  (*server)->stop();

  // Refused before any request goes out to the update server.
  EXPECT_EQ(main_get_common("verified-download-url-http://download.veltrano.com/indir/veltrano/v9.9.9", hooks),
            "error:Update URL is not a Veltrano release URL: http://download.veltrano.com/indir/veltrano/v9.9.9");
}

}  // namespace
}  // namespace marivolte::ui_interface::test
