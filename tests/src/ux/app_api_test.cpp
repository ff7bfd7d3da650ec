// The application functions and the connection-manager window's functions
// through the bridge's entries: the environment override, theme and
// language, the common keys, and the cm stream and actions.
#include <gtest/gtest.h>

#include "auth_2fa/auth_2fa.hpp"
#include "client/session_interface.hpp"
#include "common/process.hpp"
#include "kmrs_http/http_client.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/support/scoped_env.hpp"
#include "ui_interface/app.hpp"
#include "ui_interface/options.hpp"
#include "kmr_common/base/build_info.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "server/audio_service/audio_service.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/src/ux/bridge_fixture.hpp"
#include "ui_cm_interface/cm_events.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "ux/event_streams.hpp"

namespace marivolte::ux::testing {
namespace {

namespace cfg = kmr_common::config;

class AppApiTest : public BridgeTest {
 protected:
  void TearDown() override {
    for (const auto& c : global_event_streams().channels()) global_event_streams().stop(c);
    client::set_terminal_admin_override(std::nullopt);
    BridgeTest::TearDown();
  }
  static std::string sync_text(veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    auto* t = std::get_if<ux_ffi::Text>(&v.v);
    return t ? t->s : "<not a text>";
  }
  static bool sync_bool(veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return v == Value(true);
  }
  Value reply(const std::function<void(int64_t)>& call) {
    const int64_t port = next_port_++;
    call(port);
    EXPECT_TRUE(rec_.wait_count(port, 1));
    auto got = rec_.at(port);
    return got.empty() ? Value() : got.front();
  }
  int64_t next_port_ = 2000;
};

ipc::data::Login login_of(int32_t id, std::string peer_id, bool authorized = false) {
  ipc::data::Login login;
  login.id = id;
  login.peer_id = std::move(peer_id);
  login.authorized = authorized;
  return login;
}

TEST_F(AppApiTest, SetEnvKeepsTheTerminalAdminOverrideAndRefusesBadKeys) {
  auto set = [](const char* key, const char* value) {
    veltrano_free_sync_result(wire_main_set_env(ui_bytes(key), value ? ui_bytes(value) : nullptr));
  };
  kmr_common::log::ScopedCapture logs;
  set("IS_TERMINAL_ADMIN", "Y");
  EXPECT_EQ(client::terminal_admin_override(), "Y");
  for (const char* bad : {"", "A=B"}) {
    set(bad, "N");
    EXPECT_TRUE(logs.contains(std::string("Invalid environment variable key: ") + bad)) << bad;
  }
  EXPECT_EQ(client::terminal_admin_override(), "Y");
  EXPECT_EQ(std::getenv("A"), nullptr);
  set("IS_TERMINAL_ADMIN", nullptr);
  EXPECT_EQ(client::terminal_admin_override(), std::nullopt);
  EXPECT_EQ(std::getenv("IS_TERMINAL_ADMIN"), nullptr);  // the process environment is never written
}

TEST_F(AppApiTest, ThemeReachesEveryWindowButMainAndCmAndTheConnectionManager) {
  marivolte::testing::FakeIpcServer cm(cfg::ConfigPaths::ipc_path("_cm"), [](const ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(cm.listening());
  const std::pair<const char*, int64_t> windows[] = {{"main", 31}, {"cm", 32}, {"remote", 33}, {"file-transfer", 34}};
  for (const auto& [name, port] : windows) wire_start_global_event_stream(port, ui_bytes(name));
  ASSERT_TRUE(eventually([] { return global_event_streams().channels().size() == 4; }));
  EXPECT_EQ(reply([](int64_t p) { wire_main_change_theme(p, ui_bytes("dark")); }), ux_ffi::ok_reply(Value()));
  for (const auto& [name, port] : windows) {
    const bool reached = std::string_view(name) != "main" && std::string_view(name) != "cm";
    EXPECT_EQ(rec_.at(port), reached ? std::vector<Value>{Value(R"({"dark":"dark","name":"theme"})")}
                                     : std::vector<Value>{})
        << name;
  }
  ASSERT_TRUE(cm.wait_for(1));
  EXPECT_EQ(cm.received().at(0), ipc::Data{ipc::data::Theme{"dark"}});
}

TEST_F(AppApiTest, CommonKeys) {
  struct Case {
    std::string key;
    std::string want_member;  // of the JSON answer, or the whole answer
  } cases[] = {
      {R"(resolve-api-server:["",""])", "url"},
      {"resolve-api-server:[\"\",\"\"] \t\r\n", "url"},
      {"resolve-api-server:{}", "error"},
      {R"(resolve-api-server:["",""]x)", "error"},
      {R"(resolve-api-server:["a"])", "error"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(sync_text(wire_main_get_common_sync(ui_bytes(c.key))), nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains(c.want_member)) << c.key << " -> " << j;
  }
  EXPECT_EQ(sync_text(wire_main_get_common_sync(ui_bytes("verified-download-url-https://example.invalid/x"))),
            "error:unsupported");
  EXPECT_EQ(sync_text(wire_main_get_common_sync(ui_bytes("download-data-7"))), "error:Downloader not found");
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_common(p, ui_bytes(R"(resolve-api-server:["",""])")); }),
            ux_ffi::ok_reply(Value("")));
  // Members in the order "action", "mods", "key".
  EXPECT_TRUE(sync_text(wire_main_get_default_keyboard_shortcuts())
                  .starts_with(R"([{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"},)"));
}

TEST_F(AppApiTest, CmWindowGetsItsEventsAndThePolicyBlocksPermissionSwitches) {
  auto& mgr = ui_cm_interface::ConnectionManager::process();
  mgr.set_quit_hook([] {});  // the listener's end must not end the test process
  wire_start_global_event_stream(41, ui_bytes("cm"));
  EXPECT_EQ(reply([](int64_t p) { wire_cm_init(p); }), ux_ffi::ok_reply(Value()));
  for (bool close : {true, false}) ui_cm_interface::cm_push_on_client_remove(mgr.front_end(), 3, close);
  ASSERT_TRUE(rec_.wait_count(41, 2));
  std::vector<std::string> closes;
  for (const auto& v : rec_.at(41)) closes.push_back(nlohmann::json::parse(std::get<ux_ffi::Text>(v.v).s)["close"]);
  EXPECT_EQ(closes, (std::vector<std::string>{"true", "false"}));

  boost::asio::io_context io;
  auto q = ui_cm_interface::make_data_queue(io.get_executor());
  mgr.add_connection(login_of(9, "999"), q);
  auto queued = [&] {
    size_t n = 0;
    while (q->try_receive([&](boost::system::error_code, ipc::Data d) {
      n += std::holds_alternative<ipc::data::SwitchPermission>(d) ? 1 : 0;
    })) {
    }
    return n;
  };
  queued();
  for (const char* policy : {"N", "Y"}) {
    cfg::builtin_settings_map().set("enable-perm-change-in-accept-window", policy);
    EXPECT_EQ(reply([](int64_t p) { wire_cm_switch_permission(p, 9, ui_bytes("keyboard"), false); }),
              ux_ffi::ok_reply(Value()));
    EXPECT_EQ(queued(), std::string_view(policy) == "Y" ? 1u : 0u) << policy;
  }
  cfg::builtin_settings_map().set("enable-perm-change-in-accept-window", "");
  mgr.close(9);
  mgr.cm_remove_disconnected_connection(9);
}

// The manager runs before its window: a login that comes first reaches the
// window's stream when it starts, ahead of what follows, and in order.
TEST_F(AppApiTest, TheCmWindowGetsTheLoginsThatCameBeforeItsStream) {
  auto& mgr = ui_cm_interface::ConnectionManager::process();
  mgr.set_quit_hook([] {});
  EXPECT_EQ(reply([](int64_t p) { wire_cm_init(p); }), ux_ffi::ok_reply(Value()));
  boost::asio::io_context io;
  auto q = ui_cm_interface::make_data_queue(io.get_executor());
  mgr.add_connection(login_of(12, "1212"), q);
  mgr.add_connection(login_of(12, "1212", true), q);
  wire_start_global_event_stream(42, ui_bytes("cm"));
  ASSERT_TRUE(eventually([] { return global_event_streams().has("cm"); }));
  ui_cm_interface::cm_push_on_client_remove(mgr.front_end(), 12, true);
  ASSERT_TRUE(rec_.wait_count(42, 3));
  std::vector<std::string> seen;
  for (const auto& v : rec_.at(42)) {
    const auto e = nlohmann::json::parse(std::get<ux_ffi::Text>(v.v).s);
    std::string line = e.value("name", "");
    if (e.contains("client")) {
      const bool authorised = nlohmann::json::parse(e["client"].get<std::string>()).value("authorized", false);
      line += authorised ? " authorised" : " waiting";
    }
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"add_connection waiting", "add_connection authorised", "on_client_remove"}));
  mgr.cm_remove_disconnected_connection(12);
}

// Whatever comes before the window (a peer can log in and chat as often as it
// likes) is kept within the caps: the newest, in order; the rest is dropped.
TEST_F(AppApiTest, AFloodBeforeTheWindowsStreamKeepsOnlyTheNewestWithinTheCaps) {
  const std::string big(kKeptBytesMax / 16 - 2, 'x');  // with its two-digit number, 16 fill the cap
  struct Case {
    const char* what;
    std::vector<std::string> posted;
    size_t kept;  // the newest this many
  } cases[] = {
      {"more events than the count cap", std::vector<std::string>(kKeptEventsMax + 40, "e"), kKeptEventsMax},
      {"more bytes than the byte cap", std::vector<std::string>(40, big), 16},
      {"one event over the byte cap", {std::string(kKeptBytesMax + 1, 'y'), "small"}, 1},
  };
  int64_t port = 60;
  for (auto& c : cases) {
    for (size_t i = 0; i < c.posted.size(); ++i) c.posted[i] += std::to_string(i);
    GlobalEventStreams streams;
    for (const auto& e : c.posted) EXPECT_EQ(streams.push("cm", e), std::optional<bool>(true)) << c.what;
    EXPECT_EQ(streams.push("main", "not kept"), std::nullopt) << c.what;
    streams.start("cm", ux_ffi::StreamSink(++port));
    streams.start("main", ux_ffi::StreamSink(++port));
    std::vector<Value> want;
    for (size_t i = c.posted.size() - c.kept; i < c.posted.size(); ++i) want.emplace_back(c.posted[i]);
    EXPECT_EQ(rec_.at(port - 1), want) << c.what;
    EXPECT_EQ(rec_.at(port), std::vector<Value>{}) << c.what;
    // The window's next stream gets nothing twice.
    streams.stop("cm");
    streams.start("cm", ux_ffi::StreamSink(++port));
    EXPECT_EQ(rec_.at(port), std::vector<Value>{}) << c.what;
  }
}

TEST_F(AppApiTest, TrustedDevicesNeedTheBackgroundServerAndWellFormedIds) {
  // No background server listens for this application name.
  auto remove = reply([](int64_t p) { wire_main_remove_trusted_devices(p, ui_bytes("x")); });
  EXPECT_EQ(std::get<ValueList>(remove.v).at(1), Value("RESULT_ERROR")) << "not JSON";
  auto short_id = reply([](int64_t p) { wire_main_remove_trusted_devices(p, ui_bytes("[[1,2,3]]")); });
  EXPECT_EQ(short_id, ux_ffi::error_reply("Invalid trusted device id: expected 32 bytes"));
  auto list = reply([](int64_t p) { wire_main_get_trusted_devices(p); });
  EXPECT_EQ(std::get<ValueList>(list.v).at(1), Value("RESULT_ERROR"));
  auto clear = reply([](int64_t p) { wire_main_clear_trusted_devices(p); });
  EXPECT_EQ(std::get<ValueList>(clear.v).at(1), Value("RESULT_ERROR"));
}

TEST_F(AppApiTest, PlatformConstants) {
  auto sync = [](veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return v;
  };
  struct Case {
    const char* name;
    Value got, want;
  } cases[] = {
      {"hide_dock", sync(wire_main_hide_dock()), Value(true)},
      {"double_click", sync(wire_get_double_click_time()), Value(int32_t{500})},
      {"encrypt_len", sync(wire_main_max_encrypt_len()), Value(uint64_t{128})},
      {"wayland", sync(wire_main_current_is_wayland()), Value(false)},
      {"install_options", sync(wire_install_install_options()), Value("{}")},
      {"valid_bot", sync(wire_main_has_valid_bot_sync()), Value(false)},
      {"installed", sync(wire_main_is_installed()), Value(false)},  // a test executable is no installed copy
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  const auto a = sync(wire_get_next_texture_key()), b = sync(wire_get_next_texture_key());
  EXPECT_EQ(std::get<int32_t>(b.v), std::get<int32_t>(a.v) + 1);
  // About's texts are the ones --version and --build-date print (the commit's date, not the compile's).
  auto date = reply([](int64_t p) { wire_main_get_build_date(p); });
  EXPECT_EQ(std::get<ux_ffi::Text>(std::get<ValueList>(date.v).at(1).v).s, kmr_common::kBuildDate);
  auto version = reply([](int64_t p) { wire_main_get_version(p); });
  EXPECT_EQ(std::get<ux_ffi::Text>(std::get<ValueList>(version.v).at(1).v).s, kmr_common::kBuildVersion);
}

// The chat bot's check against a test HTTPS bot API whose CA this process trusts.
class BotApiTest : public AppApiTest {
 protected:
  void SetUp() override {
    AppApiTest::SetUp();
    auto pki = marivolte::testing::trusted_test_pki(root_, env_);
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
    auto s = marivolte::testing::TestHttpServer::start(&pki_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    bridge().bot_api_base = server_->base_url() + "/";
  }
  void TearDown() override {
    server_->stop();
    env_.restore();
    kmrs_http::reset_tls_cache();
    AppApiTest::TearDown();
  }
  std::string verify(const std::string& token) {
    auto v = reply([&](int64_t p) { wire_main_verify_bot(p, ui_bytes(token)); });
    return std::get<ux_ffi::Text>(std::get<ValueList>(v.v).at(1).v).s;
  }
  marivolte::testing::TestPki pki_;
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<marivolte::testing::TestHttpServer> server_;
};

TEST_F(BotApiTest, TheUpdateListDecidesWhatIsStored) {
  const std::string token = "T0KEN-secret";
  struct Case {
    marivolte::testing::CannedResponse answer;
    std::string want;
    std::string stored_chat;  // "" when "bot" stays unset
  } cases[] = {
      {{200, {}, R"({"ok":true,"result":[]})"},
       R"(To activate the bot, simply send a message beginning with a forward slash ("/") like "/hello" to its chat.)",
       ""},
      {{401, {}, R"({"ok":false,"error_code":401,"description":"Unauthorized )" + token + R"("})"},
       "Telegram API error: Unauthorized <token> (error_code: 401)", ""},
      {{200, {}, R"({"ok":true,"result":[{"message":{"chat":{"id":-5}}}]})"}, "", "-5"},
  };
  for (const auto& c : cases) {
    server_->respond(c.answer);
    const std::string got = verify(token);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(token), std::string::npos);
    const std::string bot = ui_interface::get_option("bot");
    if (c.stored_chat.empty()) {
      EXPECT_EQ(bot, "") << c.want;
      continue;
    }
    EXPECT_EQ(bot.find(token), std::string::npos);  // sealed
    auto parsed = auth_2fa::telegram_bot_from_json(bot);
    ASSERT_TRUE(parsed.ok() && parsed->has_value()) << bot;
    EXPECT_EQ((*parsed)->token, token);
    EXPECT_EQ((*parsed)->chat_id, c.stored_chat);
  }
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests()[0].target, "/bot" + token + "/getUpdates");
  EXPECT_EQ(sync_bool(wire_main_has_valid_bot_sync()), true);

  // A token too long to seal is refused without a request; the stored bot stays.
  const size_t asked = server_->requests().size();
  const std::string before = ui_interface::get_option("bot");
  EXPECT_EQ(verify(std::string(1025, 'x')), "The bot token is too long");
  EXPECT_EQ(server_->requests().size(), asked);
  EXPECT_EQ(ui_interface::get_option("bot"), before);
}

// A client window's voice-call microphone is this process's own (a change
// asks the audio capture to restart); the connection manager's is the
// background server's configuration item.
TEST_F(AppApiTest, VoiceCallInputDeviceOfThisProcessAndOfTheBackgroundServer) {
  namespace audio = server::audio_service;
  auto get = [&](bool is_cm) { return reply([&](int64_t p) { wire_get_voice_call_input_device(p, is_cm); }); };
  auto set = [&](bool is_cm, const char* device) {
    return reply([&](int64_t p) { wire_set_voice_call_input_device(p, is_cm, ui_bytes(device)); });
  };
  const auto ok = [](const char* text) { return ux_ffi::ok_reply(Value(text)); };
  auto& control = audio::AudioControl::global();
  const auto saved = control.voice_call_input_device();
  control.clear_restart_flag();

  EXPECT_EQ(set(false, "Mic A"), ux_ffi::ok_reply(Value()));
  EXPECT_EQ(get(false), ok("Mic A"));
  EXPECT_TRUE(control.restart_requested());
  EXPECT_EQ(set(false, ""), ux_ffi::ok_reply(Value()));
  EXPECT_EQ(get(false), ok("")) << "the empty text clears the choice";
  EXPECT_FALSE(control.voice_call_input_device());

  // No background server listens yet: nothing to read, the change fails.
  EXPECT_EQ(get(true), ok(""));
  EXPECT_EQ(std::get<ValueList>(set(true, "Mic B").v).at(1), Value("RESULT_ERROR"));
  {
    std::mutex mu;
    std::map<std::string, std::string> items;
    marivolte::testing::FakeIpcServer bg(cfg::ConfigPaths::ipc_path(""), [&](const ipc::Data& d)
                                                                              -> std::optional<ipc::Data> {
      auto* c = std::get_if<ipc::data::Config>(&d);
      if (!c) return std::nullopt;
      std::lock_guard g(mu);
      if (c->value) {
        items[c->name] = *c->value;
        return std::nullopt;
      }
      auto it = items.find(c->name);
      return ipc::Data{ipc::data::Config{c->name, it == items.end() ? std::nullopt : std::optional(it->second)}};
    });
    ASSERT_TRUE(bg.listening());
    EXPECT_EQ(get(true), ok(""));
    EXPECT_EQ(set(true, "Mic B"), ux_ffi::ok_reply(Value()));
    EXPECT_EQ(get(true), ok("Mic B"));
    std::lock_guard g(mu);
    EXPECT_EQ(items, (std::map<std::string, std::string>{{"voice-call-input", "Mic B"}}));
  }
  EXPECT_EQ(get(false), ok("")) << "the connection manager's choice is not this process's";
  control.restart(saved, true);
  control.clear_restart_flag();
}

// The settings tick reaches the check: the first call asks the background
// server (installed), later calls of the process start nothing more.
TEST_F(AppApiTest, CheckDadodurAsksTheServerOncePerProcess) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  common::testing::set_install_root(exe.parent_path().parent_path());
  ui_interface::reset_check_dadodur_once();  // an earlier run in this process made the first call
  marivolte::testing::FakeIpcServer bg(cfg::ConfigPaths::ipc_path(""), [](const ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(bg.listening());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reply([](int64_t p) { wire_main_check_dadodur(p); }), ux_ffi::ok_reply(Value()));
  common::testing::set_install_root(std::nullopt);
  ASSERT_TRUE(bg.wait_for(1));
  const auto got = bg.received();
  EXPECT_EQ(std::count(got.begin(), got.end(), ipc::Data{ipc::data::CheckDadodur{}}), 1);
}

}  // namespace
}  // namespace marivolte::ux::testing
