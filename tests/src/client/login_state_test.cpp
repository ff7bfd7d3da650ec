// A session's login state: the id forms, the connection token, the peer
// settings and toggles with the option messages they send, and the login
// request built from them.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/login_request.hpp"
#include "client/session_interface.hpp"
#include "common/custom_client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/random.hpp"
#include "protocol/version.hpp"
#include "tests/src/client/login_fixture.hpp"

namespace marivolte::client {
namespace {

using B = kmr::OptionMessage::BoolOption;
using kmr_common::config::PeerConfig;
using testing::kPeer;
using testing::LoginFixture;

class LoginStateTest : public LoginFixture {
 protected:
  const kmr::OptionMessage& option_of(const std::optional<kmr::Message>& m) {
    EXPECT_TRUE(m && m->has_misc() && m->misc().has_option());
    return m ? m->misc().option() : kmr::OptionMessage::default_instance();
  }
  kmr::LoginRequest request() {
    auto m = lc().create_login_msg("", "", {});
    EXPECT_TRUE(m.has_login_request());
    return m.login_request();
  }
};

TEST_F(LoginStateTest, IdFormsGiveThePeerIdServerAndRelay) {
  struct Case {
    std::string id;
    std::string peer_id;
    std::optional<ServerOverride> server;
    bool relay;
  };
  const std::string pub(kPublicServerKey);
  const Case cases[] = {
      {"123456789\\r", "123456789", std::nullopt, true},
      {"123456789/r", "123456789", std::nullopt, true},
      {"123456789", "123456789", std::nullopt, false},
      {"123456789\\", "123456789\\", std::nullopt, false},
      {"123@srv?key=K", "123@srv", ServerOverride{"123", "srv", "K"}, false},
      {"123@srv?a=1&key=K&junk&b=2", "123@srv", ServerOverride{"123", "srv", "K"}, false},
      {"123@srv?key=A&key=B=C", "123@srv", ServerOverride{"123", "srv", "B=C"}, false},
      {"123@srv", "123@srv", ServerOverride{"123", "srv", ""}, false},
      {"123/r@srv?key=K", "123@srv", ServerOverride{"123", "srv", "K"}, true},
      {"123@public?key=mine", "123@public", ServerOverride{"123", "public", pub}, false},
      {"123@public", "123@public", ServerOverride{"123", "public", pub}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    init(c.id);
    EXPECT_EQ(lc().peer_id, c.peer_id);
    EXPECT_EQ(lc().server_override, c.server);
    EXPECT_EQ(lc().relay_forced, c.relay);
    EXPECT_EQ(lc().relay_required, c.relay);
  }
  EXPECT_EQ(kmr_common::config::base64_decode(pub).value_or(std::vector<uint8_t>{}).size(), 32u);
}

TEST_F(LoginStateTest, StoredServerKeyAndRelayOptionAreUsed) {
  init("123@srv");
  store_peer([](PeerConfig& c) {
    c.options["other-server-key"] = "STORED";
    c.options["force-always-relay"] = "Y";
  });
  init("123@srv");
  EXPECT_EQ(lc().server_override->key, "STORED");
  EXPECT_TRUE(lc().relay_forced);
  init("123@srv?key=GIVEN");
  EXPECT_EQ(lc().server_override->key, "GIVEN");
}

TEST_F(LoginStateTest, ConnTokenIsWrittenExactly) {
  init(kPeer, kmr::ConnType::DEFAULT_CONN,
       R"({"password":[1,2,255],"password_source":{"SharedAb":"p\"w"},"session_id":42})");
  EXPECT_EQ(lc().session_id, 42u);
  EXPECT_EQ(lc().get_conn_token(),
            R"({"password":[1,2,255],"password_source":{"SharedAb":"p\"w"},"session_id":42})");
  lc().password_source = PasswordSource::personal(std::vector<uint8_t>{9, 8});
  EXPECT_EQ(lc().get_conn_token(), R"({"password":[1,2,255],"password_source":{"PersonalAb":[9,8]},"session_id":42})");
  lc().password_source = PasswordSource::undefined();
  EXPECT_EQ(lc().get_conn_token(), R"({"password":[1,2,255],"password_source":"Undefined","session_id":42})");
  lc().password_source = PasswordSource::shared("\xff");
  EXPECT_EQ(lc().get_conn_token(), std::nullopt);
  lc().password.wipe();
  EXPECT_EQ(lc().get_conn_token(), std::nullopt);
}

TEST_F(LoginStateTest, ConnTokenShapes) {
  struct Case {
    const char* token;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"session_id":7,"x":[1],"password_source":"Undefined","password":[5]})", true},
      {R"([[5],{"PersonalAb":[3]},7])", true},
      {R"({"password":[5],"password_source":"Undefined"})", false},
      {R"({"password":[5],"password":[6],"password_source":"Undefined","session_id":7})", false},
      {R"({"password":[256],"password_source":"Undefined","session_id":7})", false},
      {R"({"password":[-1],"password_source":"Undefined","session_id":7})", false},
      {R"({"password":"abc","password_source":"Undefined","session_id":7})", false},
      {R"({"password":[5],"password_source":"Other","session_id":7})", false},
      {R"({"password":[5],"password_source":{"SharedAb":"a","PersonalAb":[1]},"session_id":7})", false},
      {R"({"password":[5],"password_source":"SharedAb","session_id":7})", false},    // needs its payload
      {R"({"password":[5],"password_source":"PersonalAb","session_id":7})", false},
      {R"({"password":[5],"password_source":{"SharedAb":"x","y":1},"session_id":7})", false},
      {R"({"password":[5],"password_source":{"Other":1},"session_id":7})", false},
      {R"({"password":[5],"password_source":"Undefined","session_id":-7})", false},
      {R"({"password":[5],"password_source":"Undefined","session_id":7} x)", false},
      {R"([[5],"Undefined"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    protocol::DeterministicRandom rng(3);
    lc().initialize(kPeer, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt, c.token, "",
                    rng);
    EXPECT_EQ(!lc().password.empty(), c.accepted);
    EXPECT_EQ(lc().session_id == 7, c.accepted);
    EXPECT_NE(lc().session_id, 0u);
  }
}

TEST_F(LoginStateTest, TokenWithSessionZeroKeepsPasswordAndDrawsAnId) {
  init(kPeer, kmr::ConnType::DEFAULT_CONN, R"({"password":[4],"password_source":{"SharedAb":"x"},"session_id":0})");
  EXPECT_EQ(lc().password, protocol::SecretBytes(std::vector<uint8_t>{4}));
  EXPECT_EQ(lc().password_source, PasswordSource::shared("x"));
  EXPECT_GT(lc().session_id, 1u);
}

TEST_F(LoginStateTest, SessionIdIsNeverZero) {
  // A source of zero bytes draws 0, which stands as 1.
  struct Zero final : protocol::RandomSource {
    void fill(std::span<uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
  } zero;
  lc().initialize(kPeer, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                  "", zero);
  EXPECT_EQ(lc().session_id, 1u);
}

TEST_F(LoginStateTest, LoginMethodAndTerminalAdmin) {
  kmr_common::log::ScopedCapture logs;
  lc().initialize(kPeer, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                  "request-approval");
  EXPECT_TRUE(lc().request_approval);
  lc().initialize(kPeer, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                  "smoke-signals");
  EXPECT_FALSE(lc().request_approval);
  EXPECT_TRUE(logs.contains("Failed to initialize login method: smoke-signals"));
  client::set_terminal_admin_override("Y");
  init(kPeer, kmr::ConnType::TERMINAL);
  EXPECT_TRUE(lc().terminal_admin);
  init(kPeer, kmr::ConnType::DEFAULT_CONN);
  EXPECT_FALSE(lc().terminal_admin);
  client::set_terminal_admin_override(std::nullopt);
}

TEST_F(LoginStateTest, TogglesSendTheirOptionAndStoreTheFlag) {
  struct Case {
    const char* name;
    B kmr::OptionMessage::*field;
    bool PeerConfig::*flag;
  };
  using O = kmr::OptionMessage;
  const Case cases[] = {
      {"show-remote-cursor", &O::show_remote_cursor, &PeerConfig::show_remote_cursor},
      {"lock-after-session-end", &O::lock_after_session_end, &PeerConfig::lock_after_session_end},
      {"terminal-persistent", &O::terminal_persistent, &PeerConfig::terminal_persistent},
      {"disable-audio", &O::disable_audio, &PeerConfig::disable_audio},
      {"disable-clipboard", &O::disable_clipboard, &PeerConfig::disable_clipboard},
      {"enable-file-copy-paste", &O::enable_file_transfer, &PeerConfig::enable_file_copy_paste},
      {"follow-remote-cursor", &O::follow_remote_cursor, &PeerConfig::follow_remote_cursor},
      {"follow-remote-window", &O::follow_remote_window, &PeerConfig::follow_remote_window},
      {"show-my-cursor", &O::show_my_cursor, &PeerConfig::show_my_cursor},
      {"allow_swap_key", nullptr, &PeerConfig::allow_swap_key},
      {"show-quality-monitor", nullptr, &PeerConfig::show_quality_monitor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some flags start set by the user defaults.
    const bool start = PeerConfig::load(kPeer).*c.flag;
    for (bool on : {!start, start}) {
      auto m = lc().toggle_option(c.name);
      const auto& o = option_of(m);
      auto expected = kmr::OptionMessage();
      if (c.field) expected.*c.field = on ? B::Yes : B::No;
      EXPECT_EQ(o, expected);
      EXPECT_EQ(PeerConfig::load(kPeer).*c.flag, on);
      EXPECT_EQ(lc().get_toggle_option(c.name), on);
    }
  }
}

TEST_F(LoginStateTest, PrivacyModeToggledTwiceAsksTwice) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(option_of(lc().toggle_option("privacy-mode")).privacy_mode, B::Yes);
  EXPECT_FALSE(PeerConfig::load(kPeer).privacy_mode);
  store_peer([](PeerConfig& c) { c.privacy_mode = true; });
  EXPECT_EQ(option_of(lc().toggle_option("privacy-mode")).privacy_mode, B::No);
}

TEST_F(LoginStateTest, BlockInputStoresNothingAndPlainOptionsSendNothing) {
  EXPECT_EQ(option_of(lc().toggle_option("block-input")).block_input, B::Yes);
  EXPECT_EQ(option_of(lc().toggle_option("unblock-input")).block_input, B::No);
  EXPECT_FALSE(std::filesystem::exists(PeerConfig::path(kPeer)));
  EXPECT_EQ(lc().toggle_option("foo"), std::nullopt);
  EXPECT_EQ(PeerConfig::load(kPeer).options.at("foo"), "Y");
  EXPECT_TRUE(lc().get_toggle_option("foo"));
  EXPECT_EQ(lc().toggle_option("foo"), std::nullopt);
  EXPECT_FALSE(PeerConfig::load(kPeer).options.contains("foo"));
}

TEST_F(LoginStateTest, ViewOnlyOnAndOff) {
  int emptied = 0;
  lc().hooks.empty_clipboard_files = [&] { ++emptied; };
  store_peer([](PeerConfig& c) {
    c.show_my_cursor = true;
    c.lock_after_session_end = true;
    c.enable_file_copy_paste = true;
  });
  auto on = option_of(lc().toggle_option("view-only"));
  EXPECT_EQ(on.disable_keyboard, B::Yes);
  EXPECT_EQ(on.disable_clipboard, B::Yes);
  EXPECT_EQ(on.show_remote_cursor, B::Yes);
  EXPECT_EQ(on.enable_file_transfer, B::No);
  EXPECT_EQ(on.lock_after_session_end, B::No);
  EXPECT_EQ(on.show_my_cursor, B::NotSet);
  EXPECT_EQ(emptied, 1);
  auto off = option_of(lc().toggle_option("view-only"));
  EXPECT_EQ(off.disable_keyboard, B::No);
  EXPECT_EQ(off.disable_clipboard, B::No);
  EXPECT_EQ(off.show_remote_cursor, B::No);
  EXPECT_EQ(off.enable_file_transfer, B::Yes);
  EXPECT_EQ(off.lock_after_session_end, B::Yes);
  EXPECT_EQ(off.show_my_cursor, B::No);
  EXPECT_EQ(emptied, 1);
  EXPECT_FALSE(PeerConfig::load(kPeer).view_only);
  EXPECT_FALSE(PeerConfig::load(kPeer).show_my_cursor);
  // Turning file copy off empties the clipboard's files as well.
  lc().toggle_option("enable-file-copy-paste");
  EXPECT_EQ(emptied, 2);
}

TEST_F(LoginStateTest, QualityFpsAndResolutions) {
  EXPECT_EQ(option_of(lc().set_custom_image_quality(50)).custom_image_quality, 12800);
  EXPECT_EQ(PeerConfig::load(kPeer).image_quality, "custom");
  EXPECT_EQ(PeerConfig::load(kPeer).custom_image_quality, std::vector<int32_t>{50});
  EXPECT_EQ(option_of(lc().save_image_quality("best")).image_quality, kmr::ImageQuality::Best);
  EXPECT_EQ(option_of(lc().save_image_quality("low")).image_quality, kmr::ImageQuality::Low);
  EXPECT_EQ(option_of(lc().save_image_quality("balanced")).image_quality, kmr::ImageQuality::Balanced);
  EXPECT_EQ(lc().save_image_quality("custom"), std::nullopt);
  EXPECT_EQ(PeerConfig::load(kPeer).image_quality, "custom");

  EXPECT_EQ(option_of(lc().set_custom_fps(24, false)).custom_fps, 24);
  EXPECT_EQ(lc().custom_fps->get(), 24);
  const auto before = PeerConfig::load(kPeer).options;
  EXPECT_EQ(PeerConfig::load(kPeer).options, before);
  lc().set_custom_fps(15, true);
  EXPECT_EQ(PeerConfig::load(kPeer).options.at("custom-fps"), "15");

  lc().set_custom_resolution(1, kmr_common::config::Resolution{1280, 720});
  EXPECT_EQ(lc().get_custom_resolution(1), (kmr_common::config::Resolution{1280, 720}));
  lc().set_custom_resolution(1, std::nullopt);
  EXPECT_EQ(lc().get_custom_resolution(1), std::nullopt);
  EXPECT_EQ(option_of(lc().supported_decodings_message()).supported_decoding.get().ability_vp9, 1);
}

TEST_F(LoginStateTest, OptionsAndUiOptions) {
  lc().set_option("k", "v");
  EXPECT_EQ(PeerConfig::load(kPeer).options.at("k"), "v");
  // Unchanged values are not written again: a change made elsewhere stays.
  store_peer([](PeerConfig& c) { c.options["other"] = "x"; });
  auto on_disk = PeerConfig::load(kPeer);
  on_disk.options["k"] = "elsewhere";
  ASSERT_TRUE(PeerConfig::store(on_disk, kPeer).ok());
  lc().set_option("k", "v");
  EXPECT_EQ(PeerConfig::load(kPeer).options.at("k"), "elsewhere");
  lc().save_ui_option("zoom", "2");
  EXPECT_EQ(lc().get_ui_option("zoom"), "2");
  lc().save_ui_option("zoom", "");
  EXPECT_FALSE(PeerConfig::load(kPeer).ui_ux.contains("zoom"));
}

TEST_F(LoginStateTest, RemoteDirIsKeptPerRemoteUser) {
  store_peer([](PeerConfig& c) {
    c.info.username = "ann";
    c.options["remote_dir"] = "not json";
  });
  EXPECT_EQ(lc().get_remote_dir(), "");
  EXPECT_EQ(lc().save_remote_dir("/home/ann"), R"({"ann":"/home/ann"})");
  lc().set_option("remote_dir", lc().save_remote_dir("/home/ann"));
  EXPECT_EQ(lc().get_remote_dir(), "/home/ann");
  EXPECT_EQ(lc().save_remote_dir(""), "{}");
  EXPECT_EQ(lc().save_remote_dir("\xff"), "");
}

TEST_F(LoginStateTest, AutoLoginPasswordNeedsLockAfterSession) {
  store_peer([](PeerConfig& c) {
    c.options["os-password"] = "osp";
    c.options["auto-login"] = "Y";
  });
  EXPECT_EQ(lc().get_auto_login_os_password(), "");
  store_peer([](PeerConfig& c) { c.lock_after_session_end = true; });
  EXPECT_EQ(lc().get_auto_login_os_password(), "osp");
  kmr_common::config::builtin_settings_map().set("hide-toolbar-os-password", "Y");
  EXPECT_EQ(lc().get_auto_login_os_password(), "");
}

// ---- login request

TEST_F(LoginStateTest, CustomQualityNeedsOwnServerOrDirectLink) {
  store_peer([](PeerConfig& c) {
    c.image_quality = "custom";
    c.custom_image_quality = {150};
  });
  struct Case {
    const char* fps;
    bool own_server;
    std::optional<bool> direct;
    int32_t quality, sent_fps;
  };
  const Case cases[] = {
      {"60", false, std::nullopt, 12800, 30}, {"60", false, false, 12800, 30}, {"60", true, std::nullopt, 38400, 60},
      {"60", false, true, 38400, 60},         {"abc", true, std::nullopt, 38400, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fps) + (c.own_server ? " own" : " public"));
    kmr_common::config::Config::set_option("custom-rendezvous-server", c.own_server ? "rs.example.net" : "");
    store_peer([&](PeerConfig& p) { p.options["custom-fps"] = c.fps; });
    lc().direct_connection = c.direct;
    lc().custom_fps->set(0);
    const auto o = request().option.get();
    EXPECT_EQ(o.custom_image_quality, c.quality);
    EXPECT_EQ(o.custom_fps, c.sent_fps);
    EXPECT_EQ(lc().custom_fps->get(), c.sent_fps);
    EXPECT_EQ(o.supported_decoding.get().ability_vp9, 1);
  }
}

TEST_F(LoginStateTest, RequestIdsNameAndKind) {
  kmr_common::config::builtin_settings_map().set("display-name", "  élan \t  vital  ");
  init("123@srv?key=K");
  auto r = request();
  EXPECT_EQ(r.username, "123");
  EXPECT_EQ(r.my_id, kmr_common::config::Config::get_id() + "@" + kmr_common::config::Config::get_rendezvous_server());
  EXPECT_EQ(r.my_name, "Élan Vital");
  EXPECT_EQ(r.my_platform, "Mac OS");
  EXPECT_EQ(r.version, protocol::kProgramVersion);
  EXPECT_EQ(r.session_id, lc().session_id);
  EXPECT_FALSE(r.os_login.has());
  EXPECT_TRUE(r.option.has());

  init(kPeer, kmr::ConnType::FILE_TRANSFER);
  store_peer([](PeerConfig& c) {
    c.info.username = "ann";
    c.options["remote_dir"] = R"({"ann":"/srv"})";
    c.options["remote_show_hidden"] = "Y";
  });
  r = request();
  EXPECT_EQ(r.username, kPeer);
  EXPECT_FALSE(r.option.has());
  ASSERT_TRUE(r.has_file_transfer());
  EXPECT_EQ(r.file_transfer().dir, "/srv");
  EXPECT_TRUE(r.file_transfer().show_hidden);

  init(kPeer, kmr::ConnType::TERMINAL);
  store_peer([](PeerConfig& c) { c.options["terminal-service-id"] = "ts1"; });
  auto t = lc().create_login_msg("root", "pw", {}).login_request();
  EXPECT_FALSE(t.option.has());
  ASSERT_TRUE(t.has_terminal());
  EXPECT_EQ(t.terminal().service_id, "ts1");
  EXPECT_EQ(t.os_login.get().username, "root");
  EXPECT_EQ(t.os_login.get().password, "pw");
  store_peer([](PeerConfig& c) { c.terminal_persistent = true; });
  EXPECT_EQ(request().option.get().terminal_persistent, B::Yes);

  init(kPeer, kmr::ConnType::PORT_FORWARD);
  lc().port_forward_target = {"10.0.0.2", 3389};
  lc().port_forward_multiplex = true;
  r = request();
  EXPECT_EQ(r.port_forward().host, "10.0.0.2");
  EXPECT_EQ(r.port_forward().port, 3389);
  EXPECT_TRUE(r.port_forward().multiplex);
  init(kPeer, kmr::ConnType::VIEW_CAMERA);
  EXPECT_TRUE(request().has_view_camera());
}

TEST(CapitalizeWords, FirstLetterOfEachWordUpperCased) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  john   smith ", "John Smith"},
      {"\xc3\x9f\x63hen", "SSchen"},         // sharp s: two letters
      {"\xc3\xa9mile\xc2\xa0zola", "\xc3\x89mile Zola"},  // no-break space splits words
      {"\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},
      {"mIXED", "MIXED"},
      {" \t\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_words(in), out) << in;
}

TEST_F(LoginStateTest, DisplayNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"  ann   lee ", "Ann Lee"}, {"ÿves\u3000été", "Ÿves Été"}, {"", ""}, {"x", "X"}, {"ABC", "ABC"}};
  for (const auto& c : cases) EXPECT_EQ(capitalize_words(c.in), c.out) << c.in;
}

TEST_F(LoginStateTest, HwidOnlyForATrustedDeviceWithoutApproval) {
  store_peer([](PeerConfig& c) { c.options["trust-this-device"] = "Y"; });
  const auto hwid = common::get_hwid();
  EXPECT_EQ(request().hwid, kmr_common::Bytes(hwid.data(), hwid.size()));
  lc().request_approval = true;
  EXPECT_TRUE(request().hwid.empty());
}

TEST_F(LoginStateTest, ViewOnlyLoginOptions) {
  store_peer([](PeerConfig& c) {
    c.view_only = true;
    c.show_my_cursor = true;
    c.lock_after_session_end = true;
    c.enable_file_copy_paste = true;
    c.image_quality = "balanced";
  });
  const auto o = request().option.get();
  EXPECT_EQ(o.image_quality, kmr::ImageQuality::NotSet);
  EXPECT_EQ(o.disable_keyboard, B::Yes);
  EXPECT_EQ(o.show_remote_cursor, B::Yes);
  EXPECT_EQ(o.show_my_cursor, B::Yes);
  EXPECT_EQ(o.disable_clipboard, B::Yes);
  EXPECT_EQ(o.lock_after_session_end, B::NotSet);
  EXPECT_EQ(o.enable_file_transfer, B::NotSet);
  EXPECT_EQ(o.privacy_mode, B::NotSet);
}

}  // namespace
}  // namespace marivolte::client
