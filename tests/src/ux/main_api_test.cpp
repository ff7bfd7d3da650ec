// The main options, peer lists and account caches through the bridge's
// entries, with a recording post function and a fake background server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <liboath/oath.h>

#include <ctime>
#include <filesystem>

#include <condition_variable>
#include <thread>

#include "client/online_query.hpp"
#include "kmr_common/config/ab_cache.hpp"
#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/src/ux/bridge_fixture.hpp"
#include "ui_interface/options.hpp"
#include "ux/event_streams.hpp"

namespace marivolte::ux::testing {
namespace {

namespace cfg = kmr_common::config;
using ux_ffi::testing::ui_ints;
using ux_ffi::testing::ui_id;

class MainApiTest : public BridgeTest {
 protected:
  int64_t next_port_ = 1000;

  // An async entry's one reply.
  Value reply(const std::function<void(int64_t)>& call) {
    const int64_t port = next_port_++;
    call(port);
    EXPECT_TRUE(rec_.wait_count(port, 1));
    auto got = rec_.at(port);
    return got.empty() ? Value() : got.front();
  }
  static Value ok(Value v) { return ux_ffi::ok_reply(std::move(v)); }
  static Value sync(veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return v;
  }
  // The "main" stream's events of a name, after the call's reply.
  std::vector<nlohmann::json> main_events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& v : rec_.at(kMain)) {
      auto* t = std::get_if<ux_ffi::Text>(&v.v);
      if (!t) continue;
      auto j = nlohmann::json::parse(t->s, nullptr, false);
      if (j.is_object() && j.value("name", "") == name) out.push_back(j);
    }
    return out;
  }
  void start_main() { wire_start_global_event_stream(kMain, ui_bytes("main")); }
  void TearDown() override {
    global_event_streams().stop("main");
    BridgeTest::TearDown();
  }
  static constexpr int64_t kMain = 900;
};

// The background server's option exchange: a fetch answers the map, a
// write replaces it and is confirmed.
struct OptionServer {
  std::mutex mu;
  std::map<std::string, std::string> map;
  marivolte::testing::FakeIpcServer server{cfg::ConfigPaths::ipc_path(""), [this](const ipc::Data& d)
                                                                              -> std::optional<ipc::Data> {
    auto* o = std::get_if<ipc::data::Options>(&d);
    if (!o) return std::nullopt;
    std::lock_guard g(mu);
    if (!o->value) return ipc::Data{ipc::data::Options{map}};
    map = *o->value;
    return ipc::Data{ipc::data::Options{}};
  }};
  std::map<std::string, std::string> snapshot() {
    std::lock_guard g(mu);
    return map;
  }
};

TEST_F(MainApiTest, ExpirationDaysAreCheckedAndAnEmptyMapChangesNothing) {
  OptionServer bg;
  ASSERT_TRUE(bg.server.listening());
  auto set = [&](const std::string& v) {
    return reply([&](int64_t p) { wire_main_set_option(p, ui_bytes("trusted-device-expiration-days"), ui_bytes(v)); });
  };
  EXPECT_EQ(set("14"), ux_ffi::error_reply("Invalid trusted-device expiration period"));
  EXPECT_TRUE(bg.server.received().empty());
  EXPECT_EQ(set("30"), ok(Value()));
  EXPECT_EQ(bg.snapshot().at("trusted-device-expiration-days"), "30");
  EXPECT_EQ(set(""), ok(Value()));
  EXPECT_FALSE(bg.snapshot().contains("trusted-device-expiration-days"));
  const size_t exchanges = bg.server.received().size();
  for (const char* text : {"{}", "not json"}) {
    EXPECT_EQ(reply([&](int64_t p) { wire_main_set_options(p, ui_bytes(text)); }), ok(Value())) << text;
  }
  EXPECT_EQ(bg.server.received().size(), exchanges);
}

// The status line's public-server test and the permissions X11 always grants.
TEST_F(MainApiTest, PublicServerFollowsTheOwnRendezvousServerOption) {
  OptionServer bg;
  ASSERT_TRUE(bg.server.listening());
  EXPECT_EQ(reply([](int64_t p) { wire_main_is_using_public_server(p); }), ok(Value(true)));
  EXPECT_EQ(reply([](int64_t p) { wire_main_set_option(p, ui_bytes("custom-rendezvous-server"), ui_bytes("rs.example")); }),
            ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_is_using_public_server(p); }), ok(Value(false)));
  for (bool prompt : {false, true}) {
    EXPECT_EQ(sync(wire_main_is_can_screen_recording(prompt)), Value(true));
    EXPECT_EQ(sync(wire_main_is_process_trusted(prompt)), Value(true));
    EXPECT_EQ(sync(wire_main_is_can_input_monitoring(prompt)), Value(true));
  }
}

TEST_F(MainApiTest, FlagsAndLocalOptions) {
  cfg::LocalConfig::set_option("lang", "br");
  cfg::LocalConfig::set_option("disable-group-panel", "y");
  struct Case {
    veltrano_sync_result* got;
    Value want;
  } cases[] = {
      {wire_main_get_local_option(ui_bytes("lang")), Value("pt-br")},
      {wire_is_disable_group_panel(), Value(false)},
      // Unset built-in switches are off: only "Y" turns them on.
      {wire_is_disable_ab(), Value(false)},
      {wire_is_disable_account(), Value(false)},
      {wire_is_disable_settings(), Value(false)},
      {wire_is_disable_installation(), Value(false)},
      {wire_is_support_multi_ui_session(ui_bytes("1.2.4")), Value(true)},
      {wire_is_support_multi_ui_session(ui_bytes("1.2.3")), Value(false)},
      {wire_is_custom_client(), Value(true)},  // the fixture's own application name
      {wire_main_get_peer_ux_option_sync(ui_bytes("123"), ui_bytes("k")), Value("")},
  };
  for (auto& c : cases) EXPECT_EQ(sync(c.got), c.want);
  EXPECT_EQ(sync(wire_main_set_peer_ux_option_sync(ui_bytes("123"), ui_bytes("k"), ui_bytes("v"))), Value());
  EXPECT_EQ(sync(wire_main_get_peer_ux_option_sync(ui_bytes("123"), ui_bytes("k"))), Value("v"));
  // No background server: no preset password.
  EXPECT_EQ(reply([](int64_t p) { wire_is_preset_password(p); }), ok(Value(false)));
}

TEST_F(MainApiTest, TextureRenderReachesRemoteAndCameraSessionsOnly) {
  struct Window {
    uint8_t n;
    std::array<bool, 5> kinds;
    bool reached;
  } windows[] = {
      {1, {false, false, false, false, false}, true},
      {2, {false, true, false, false, false}, true},
      {3, {true, false, false, false, false}, false},
  };
  for (const auto& w : windows) {
    ASSERT_EQ(add(sid(w.n), "123456789", w.kinds), "");
    auto pi = peer_info("Linux", "1.5.5", 1);
    pi.platform_additions = R"({"support_view_camera":true})";
    connect(sid(w.n), "123456789", 10 + w.n, std::move(pi));
  }
  const size_t before = peer_.received.size();
  EXPECT_EQ(reply([](int64_t p) { wire_main_set_local_option(p, ui_bytes("use-texture-render"), ui_bytes("Y")); }),
            ok(Value()));
  EXPECT_EQ(cfg::LocalConfig::get_option("use-texture-render"), "Y");
  auto refreshes = [&] {
    size_t n = 0;
    for (const auto& m : misc_sent(before)) n += m.misc().has_refresh_video() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(peer_.run_until([&] { return refreshes() >= 2; }));
  for (const auto& w : windows) {
    auto got = events(10 + w.n, "use_texture_render");
    EXPECT_EQ(got.size(), w.reached ? 1u : 0u) << int(w.n);
    if (!got.empty()) {
      EXPECT_EQ(got[0].value("v", ""), "Y");
    }
  }
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(MainApiTest, PeerListsPushTheirEvents) {
  start_main();
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_recent_peers(p); }), ok(Value()));
  ASSERT_EQ(main_events("load_recent_peers").size(), 1u);
  EXPECT_EQ(main_events("load_recent_peers")[0]["peers"], "");

  // A stored peer with a password and an alias, and two discovered ones.
  cfg::PeerConfig stored;
  stored.password = {'s', 'e', 'c'};
  stored.options["alias"] = "office";
  stored.info.username = "ann";
  stored.info.platform = "Linux";  // a listed peer has a platform
  ASSERT_TRUE(cfg::PeerConfig::store(stored, "111").ok());
  cfg::DiscoveryPeer lan_only{"222", "bob", "bobs-box", "Linux", false, {}};
  cfg::DiscoveryPeer lan_stored{"111", "ann", "anns-box", "Linux", false, {}};
  cfg::LanPeers::store({lan_only, lan_stored});

  EXPECT_EQ(reply([](int64_t p) { wire_main_load_fav_peers(p); }), ok(Value()));
  ASSERT_EQ(main_events("load_fav_peers").size(), 1u);
  EXPECT_EQ(main_events("load_fav_peers")[0]["peers"], "[]");

  auto* favs = veltrano_new_string_list(3);
  favs->ptr[0] = ui_bytes("111");
  favs->ptr[1] = ui_bytes("222");
  favs->ptr[2] = ui_bytes("333");  // neither stored nor discovered
  EXPECT_EQ(reply([&](int64_t p) { wire_main_store_fav(p, favs); }), ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_fav(p); }), ok(Value(ValueList{"111", "222", "333"})));
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_fav_peers(p); }), ok(Value()));
  ASSERT_EQ(main_events("load_fav_peers").size(), 2u);
  const auto list = nlohmann::json::parse(main_events("load_fav_peers")[1]["peers"].get<std::string>());
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0], (nlohmann::json{{"id", "111"}, {"username", "ann"}, {"hostname", ""}, {"platform", "Linux"},
                                     {"alias", "office"}, {"hash", "c2Vj"}}));
  EXPECT_EQ(list[1], (nlohmann::json{{"id", "222"}, {"username", "bob"}, {"hostname", "bobs-box"},
                                     {"platform", "Linux"}, {"alias", ""}, {"hash", ""}}));

  EXPECT_EQ(reply([](int64_t p) { wire_main_load_recent_peers(p); }), ok(Value()));
  EXPECT_EQ(nlohmann::json::parse(main_events("load_recent_peers")[1]["peers"].get<std::string>()).size(), 1u);
  EXPECT_EQ(reply([](int64_t p) { wire_main_remove_discovered(p, ui_bytes("222")); }), ok(Value()));
  EXPECT_EQ(cfg::LanPeers::load().peers, std::vector<cfg::DiscoveryPeer>{lan_stored});
  EXPECT_EQ(reply([](int64_t p) { wire_main_peer_has_password(p, ui_bytes("111")); }), ok(Value(true)));
  EXPECT_EQ(reply([](int64_t p) { wire_main_forget_password(p, ui_bytes("111")); }), ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_peer_has_password(p, ui_bytes("111")); }), ok(Value(false)));
  // Every store above is a newly stored peer, once.
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_new_stored_peers(p); }), ok(Value(R"(["111"])")));
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_new_stored_peers(p); }), ok(Value("[]")));
}

TEST_F(MainApiTest, PeerFilterForTheAddressBook) {
  cfg::PeerConfig c;
  c.info.platform = "Linux";
  ASSERT_TRUE(cfg::PeerConfig::store(c, "123").ok());
  ASSERT_TRUE(cfg::PeerConfig::store(c, "456").ok());
  auto ids = [&](const std::string& filter) {
    auto v = reply([&](int64_t p) { wire_main_load_recent_peers_for_ab(p, ui_bytes(filter)); });
    std::vector<std::string> out;
    auto& l = std::get<ValueList>(v.v);
    for (const auto& r : nlohmann::json::parse(std::get<ux_ffi::Text>(l.at(1).v).s)) out.push_back(r["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("[]"), (V{"123", "456"}));
  EXPECT_EQ(ids(""), (V{"123", "456"}));
  EXPECT_EQ(ids("nope"), (V{"123", "456"}));
  EXPECT_EQ(ids(R"( ["123"] )"), V{"123"});
  EXPECT_EQ(ids(R"(["999"])"), V{});
}

TEST_F(MainApiTest, PeerConfigurationAndCaches) {
  const auto peer = nlohmann::json::parse(std::get<ux_ffi::Text>(sync(wire_main_get_peer_sync(ui_bytes("777"))).v).s);
  EXPECT_EQ(peer["password"], nlohmann::json::array());
  EXPECT_FALSE(peer.contains("trusted_device_v2"));

  // Saves land in call order, whatever their size; a load waits for them.
  const std::string big = R"({"ab_entries":[{"name":"big","peers":[],"tags":[],"extra":")" + std::string(4000, 'x') +
                          R"("}]})";
  EXPECT_EQ(reply([&](int64_t p) { wire_main_save_ab(p, ui_bytes(big)); }), ok(Value()));
  EXPECT_EQ(reply([](int64_t p) {
              wire_main_save_ab(p, ui_bytes(R"({"ab_entries":[{"name":"a","peers":[{"id":"1","x":2}]}]})"));
            }),
            ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_ab(p); }),
            ok(Value(R"({"ab_entries":[{"name":"a","peers":[{"id":"1","tags":[]}],"tags":[]}]})")));
  EXPECT_EQ(reply([](int64_t p) { wire_main_clear_ab(p); }), ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_ab(p); }), ok(Value(R"({"ab_entries":[]})")));
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_group(p); }),
            ok(Value(R"({"users":[],"peers":[],"device_groups":[]})")));
}

TEST_F(MainApiTest, ALinkAtTheAddressBookCacheIsNotFollowed) {
  EXPECT_EQ(reply([](int64_t p) { wire_main_save_ab(p, ui_bytes(R"({"ab_entries":[{"name":"mine"}]})")); }),
            ok(Value()));
  ASSERT_EQ(reply([](int64_t p) { wire_main_load_ab(p); }).v.index(), ok(Value("")).v.index());
  // A planted link to a readable cache of the same machine.
  const auto path = cfg::Ab::path();
  const auto aside = path.string() + ".planted";
  std::filesystem::rename(path, aside);
  std::filesystem::create_symlink(aside, path);
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_ab(p); }), ok(Value(R"({"ab_entries":[]})")));
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(reply([](int64_t p) { wire_main_save_ab(p, ui_bytes(R"({"ab_entries":[]})")); }), ok(Value()));
  EXPECT_EQ(reply([](int64_t p) { wire_main_load_ab(p); }), ok(Value(R"({"ab_entries":[]})")));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_GT(std::filesystem::file_size(aside), 0u);
}

TEST_F(MainApiTest, ServerAddressCheckAndAccountLoginEntries) {
  // A literal address is usable without a lookup; a bad port is the reason.
  EXPECT_EQ(reply([](int64_t p) { wire_main_test_if_valid_server(p, ui_bytes("127.0.0.1:21116"), true); }),
            ok(Value("")));
  auto bad = reply([](int64_t p) { wire_main_test_if_valid_server(p, ui_bytes("127.0.0.1:99999"), false); });
  EXPECT_NE(std::get<ux_ffi::Text>(std::get<ValueList>(bad.v).at(1).v).s, "");
  // Without a login running: a cancel is harmless and the result holds no body.
  reply([](int64_t p) { wire_main_account_auth_cancel(p); });
  auto r = reply([](int64_t p) { wire_main_account_auth_result(p); });
  const auto j = nlohmann::json::parse(std::get<ux_ffi::Text>(std::get<ValueList>(r.v).at(1).v).s);
  EXPECT_TRUE(j.at("auth_body").is_null());
  EXPECT_TRUE(j.at("url").is_null());
}

// Without a background server the proxy is this process's copy: what was set
// reads back as [address, user name, password]; an empty address clears it.
TEST_F(MainApiTest, TheProxyOfTheProxyDialogReadsBackWhatWasSet) {
  reply([](int64_t p) { wire_main_set_socks(p, ui_bytes("socks5://h:1080"), ui_bytes("u"), ui_bytes("p")); });
  auto got = reply([](int64_t p) { wire_main_get_socks(p); });
  const auto& list = std::get<ValueList>(std::get<ValueList>(got.v).at(1).v);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::get<ux_ffi::Text>(list[0].v).s, "socks5://h:1080");
  EXPECT_EQ(std::get<ux_ffi::Text>(list[1].v).s, "u");
  EXPECT_EQ(std::get<ux_ffi::Text>(list[2].v).s, "p");
  reply([](int64_t p) { wire_main_set_socks(p, ui_bytes(""), ui_bytes(""), ui_bytes("")); });
  auto cleared = reply([](int64_t p) { wire_main_get_socks(p); });
  EXPECT_TRUE(std::get<ValueList>(std::get<ValueList>(cleared.v).at(1).v).empty());
}

// Enrolment through the bridge: the key URI's secret, typed back as its
// current code, stores a readable setup; a wrong code stores nothing.
TEST_F(MainApiTest, TwoFactorEnrolmentStoresTheSetupOnlyForTheSecretsCode) {
  OptionServer bg;
  ASSERT_TRUE(bg.server.listening());
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync()), Value(false));
  Value uri = reply([](int64_t p) { wire_main_generate2fa(p); });
  auto* text = std::get_if<ux_ffi::Text>(&std::get<ValueList>(uri.v).at(1).v);
  ASSERT_NE(text, nullptr);
  const std::string& u = text->s;
  ASSERT_EQ(u.rfind("otpauth://totp/", 0), 0u) << u;
  const auto at = u.find("secret=") + 7;
  const std::string secret32 = u.substr(at, u.find('&', at) - at);
  ASSERT_EQ(oath_init(), OATH_OK);
  char* secret = nullptr;
  size_t secret_len = 0;
  ASSERT_EQ(oath_base32_decode(secret32.data(), secret32.size(), &secret, &secret_len), OATH_OK);
  char code[7] = {};
  ASSERT_EQ(oath_totp_generate(secret, secret_len, std::time(nullptr), 30, 0, 6, code), OATH_OK);
  std::free(secret);
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  EXPECT_EQ(reply([&](int64_t p) { wire_main_verify2fa(p, ui_bytes(wrong)); }), ok(Value(false)));
  EXPECT_EQ(bg.snapshot().count("2fa"), 0u);
  EXPECT_EQ(reply([&](int64_t p) { wire_main_verify2fa(p, ui_bytes(code)); }), ok(Value(true)));
  EXPECT_NE(bg.snapshot()["2fa"], "");
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync()), Value(true));
}

// The online-query worker holds one list while it runs and one waiting; a
// third list sent meanwhile is dropped, not queued behind them.
TEST_F(MainApiTest, AThirdOnlineQueryWhileOneRunsAndOneWaitsIsDropped) {
  start_main();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
  client::OnlineQueryEnv env;
  env.own_id = [] { return std::string("me"); };
  // The first query stops here until the test lets it go; an address that
  // does not parse then reports every id offline without any network.
  env.rendezvous_server = [&] {
    std::unique_lock g(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(g, 60s, [&] { return released; });
    return std::string("no-port");
  };
  env.push_global_event = [](std::string_view channel, std::string json) { (void)push_global_event(channel, json); };
  std::thread worker([env] { client::query_peer_online_states(env); });
  auto query = [&](const char* id) {
    auto* ids = veltrano_new_string_list(1);
    ids->ptr[0] = ui_bytes(id);
    EXPECT_EQ(reply([&](int64_t p) { wire_query_onlines(p, ids); }), ok(Value())) << id;
  };
  // The worker puts its channel in the slot as it starts: the first list is
  // handed over directly until it is taken, then held.
  EXPECT_TRUE(eventually([] { return client::send_query_onlines({"running"}); }, 60s));
  {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 60s, [&] { return holding; }));
  }
  query("waiting");
  query("dropped");
  {
    std::lock_guard g(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return main_events("callback_query_onlines").size() >= 2; }, 60s));
  client::close_query_onlines();
  worker.join();
  const auto got = main_events("callback_query_onlines");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (nlohmann::json{{"name", "callback_query_onlines"}, {"onlines", ""}, {"offlines", "running"}}));
  EXPECT_EQ(got[1]["offlines"], "waiting");
}

}  // namespace
}  // namespace marivolte::ux::testing
