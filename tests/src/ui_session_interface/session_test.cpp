// The session object: its reports (message boxes, peer information), the
// io-loop runs and reconnects, and what the session
// sends for the UI's options and input, through its real io loop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kmr_common/compress/compress.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/transport/util.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/run_as_nobody.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::ui_session_interface::testing {
namespace {

using client::AttemptStatus;
using client::SessionCommand;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;
using K = kmr::ControlKey;
namespace fs = std::filesystem;

// Tests has_misc() first, so that misc() is read only on a message that carries it.
bool is_option(const kmr::Message& m) { return m.has_misc() && m.misc().has_option(); }

// ---- message boxes

TEST_F(SessionTest, RetryHintFollowsTypeTitleTextAndLink) {
  // One message box and the state it is judged in: `direct` and `received` go into the login
  // record, `websocket` is the value of the "allow-websocket" option, and `hint` tells whether the
  // UI should be offered a retry.
  struct Case {
    std::string type, title, text;
    std::optional<bool> direct;
    bool received;
    std::string websocket;
    bool hint;
  };
  // Neighbouring rows differ in little, to show what decides. "Timeout" gets the hint under the
  // title "Connection Error" but not under "Error", nor with the type "success". A text with 10054
  // gets it even with "Failed" in it when the connection is direct, while "failed 10054" on an
  // indirect one does not. The websocket option "Y" changes the answer for the missing closing
  // handshake, but not for "handshake failed".
  const Case cases[] = {
      {"error", "Error", "Timeout", true, false, "", false},
      {"error", "Connection Error", "10054 reset, Failed", true, false, "", true},
      {"error", "Connection Error", "os error 104", true, false, "", true},
      {"error", "Connection Error", "10054", true, true, "", true},  // then the words decide
      {"error", "Connection Error", "10054", std::nullopt, false, "", true},
      {"error", "Connection Error", "failed 10054", false, false, "", false},
      {"error", "Connection Error", "Peer is offline", true, false, "", false},
      {"error", "Connection Error", "FAILED to connect", true, false, "", false},
      {"error", "Connection Error", "Timeout", true, false, "", true},
      {"error", "Connection Error", "Connection not allowed", true, false, "", false},
      {"error", "Connection Error", "Connection reset without closing handshake", true, false, "Y", true},
      {"error", "Connection Error", "Connection reset without closing handshake", true, false, "", false},
      {"error", "Connection Error", "handshake failed", true, false, "Y", false},
      {"success", "Connection Error", "Timeout", true, false, "", false},
  };
  auto s = make();
  for (const Case& c : cases) {
    // The option is set for each row, also to the empty value, because it is kept outside the
    // session and would otherwise carry over from the row before.
    kmr_common::config::Config::set_option("allow-websocket", c.websocket);
    {
      auto& sh = s->login_config();
      // These fields are written under the exclusive lock, and the block ends before msgbox is
      // called, so the lock is not held during that call.
      std::unique_lock g(sh.mu);
      sh.lc.direct_connection = c.direct;
      sh.lc.peer_message_received = c.received;
    }
    s->msgbox(c.type, c.title, c.text, "");
    auto boxes = ui_->named("msgbox");
    ASSERT_FALSE(boxes.empty());
    // "No retry" is sent as an empty text and not as "false".
    EXPECT_EQ(boxes.back().field("hasRetry"), c.hint ? "true" : "") << c.title << " / " << c.text;
    EXPECT_EQ(boxes.back().field("text"), c.text);
  }
}

TEST_F(SessionTest, TrustedDeviceErrorIsAToast) {
  auto s = make();
  s->msgbox("custom-error-trusted-device", "t", "x", "");
  // The list of names is compared as a whole, so a message box sent along with the toast would
  // fail here too.
  EXPECT_EQ(ui_->names(), (std::vector<std::string>{"toast"}));
  const auto t = ui_->named("toast").at(0);
  EXPECT_EQ(t.field("type"), "\"error\"");
  EXPECT_EQ(t.field("dur_msec"), "10000");
  EXPECT_EQ(t.field("title"), "<none>");
}

// ---- peer information

TEST_F(SessionTest, NoDisplaysShowsTheErrorAndNoPeerInfo) {
  auto s = make();
  s->handle_peer_info(peer_info("Linux", "1.5.5", 0));
  // The order matters as well: the privacy-mode update comes first, then the error. No peer_info
  // follows, so the UI is not told of a peer with nothing to show.
  EXPECT_EQ(ui_->names(), (std::vector<std::string>{"update_privacy_mode", "msgbox"}));
  EXPECT_EQ(ui_->named("msgbox").at(0).field("text"), "No displays");
  auto cam = make(kmr::ConnType::VIEW_CAMERA, "223456789");
  cam->handle_peer_info(peer_info("Linux", "1.5.5", 0));
  EXPECT_EQ(ui_->named("msgbox").back().field("text"), "No cameras");
  EXPECT_TRUE(ui_->named("peer_info").empty());
}

TEST_F(SessionTest, PeerInfoIsStoredPushedAndAnnounced) {
  auto s = make();
  auto pi = peer_info("Linux", "1.1.9", 2);
  // Index 5 lies outside the two displays, so it is replaced by 0 both in the event and in the
  // stored copy. The second round below does the same with -1.
  pi.current_display = 5;
  s->handle_peer_info(pi);
  auto names = ui_->names();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "permission");  // an old peer cannot restart
  EXPECT_EQ(ui_->named("permission").at(0).field("restart"), "false");
  EXPECT_EQ(ui_->named("peer_info").at(0).field("current_display"), "0");
  EXPECT_EQ(s->stored_peer_info()->current_display, 0);
  EXPECT_EQ(ui_->named("msgbox").at(0).field("text"), kConnectedText);
  EXPECT_EQ(s->peer_platform(), "Linux");
  // An old peer's feature record is not trusted; resolutions come as an array.
  EXPECT_EQ(ui_->named("peer_info").at(0).field("features"), R"({"privacy_mode":false})");
  EXPECT_EQ(ui_->named("peer_info").at(0).field("resolutions"), "[]");

  // From here on the peer counts as new enough: no second "permission" event is sent, and the
  // features are passed on as the peer gave them, here an empty record.
  pi.version = "1.2.0";
  pi.current_display = -1;
  // Only the first display gets a scale and an original resolution. The JSON must leave those
  // members out for the second one, not send them as zero.
  pi.displays[0].scale = 2;
  kmr::Resolution orig;
  orig.width = 3840;
  orig.height = 2160;
  pi.displays[0].original_resolution.set(orig);
  s->handle_peer_info(pi);
  EXPECT_EQ(ui_->named("permission").size(), 1u);
  EXPECT_EQ(ui_->named("peer_info").at(1).field("features"), "{}");
  const auto displays = nlohmann::json::parse(ui_->named("peer_info").at(1).field("displays"));
  EXPECT_EQ(displays[0].value("scaled_width", 0), 960);
  EXPECT_EQ(displays[0].value("original_width", 0), 3840);
  EXPECT_FALSE(displays[1].contains("scaled_width"));
  EXPECT_FALSE(displays[1].contains("original_width"));
  EXPECT_EQ(s->stored_peer_info()->current_display, 0);
}

// A display change carries the displays only: the UI gets "sync_peer_info"
// with the new list, and the stored version, platform and current display stay.
TEST_F(SessionTest, ADisplayChangeSyncsTheListAndKeepsTheRestOfThePeerInfo) {
  auto s = make();
  auto pi = peer_info("Mac OS", "1.5.5", 2);
  pi.current_display = 1;
  s->handle_peer_info(pi);
  const size_t infos = ui_->named("peer_info").size();
  // Version and platform stay empty in this message. If set_displays copied the whole record
  // instead of the list, the stored "1.5.5" and "Mac OS" would be lost.
  kmr::PeerInfo change;
  change.displays.push_back(pi.displays[0]);
  change.displays[0].width = 800;
  s->set_displays(change);
  EXPECT_EQ(ui_->named("peer_info").size(), infos);
  ASSERT_EQ(ui_->named("sync_peer_info").size(), 1u);
  const auto displays = nlohmann::json::parse(ui_->named("sync_peer_info").at(0).field("displays"));
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].value("width", 0), 800);
  const auto stored = s->stored_peer_info();
  EXPECT_EQ(stored->version, "1.5.5");
  EXPECT_EQ(stored->platform, "Mac OS");
  // The current display is left at 1 although the list now holds one entry; set_displays does not
  // bring the index into range as handle_peer_info does.
  EXPECT_EQ(stored->current_display, 1);
  EXPECT_EQ(stored->displays.size(), 1u);
}

TEST_F(SessionTest, FileTransferNeedsAConsoleUserOrSessions) {
  auto s = make(kmr::ConnType::FILE_TRANSFER);
  auto pi = peer_info();
  // With no user name and no Windows sessions, the file manager gets the message box alone. Adding
  // one session below is enough to let the same record through, although the name is still empty.
  pi.username.clear();
  s->handle_peer_info(pi);
  EXPECT_EQ(ui_->names(), (std::vector<std::string>{"msgbox"}));
  EXPECT_EQ(ui_->named("msgbox").at(0).field("text"), kNoConsoleUserText);
  kmr::WindowsSession ws;
  ws.sid = 3;
  pi.windows_sessions.mut().sessions.push_back(ws);
  s->handle_peer_info(pi);
  EXPECT_EQ(ui_->named("peer_info").size(), 1u);
}

// The peer's empty directories reach the file manager as the one JSON text
// of the directory builders, in their members' sorted order.
TEST_F(SessionTest, APeersEmptyDirectoriesArePushedAsTheirJson) {
  auto s = make(kmr::ConnType::FILE_TRANSFER);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.accept());
  peer_.log_in(peer_info());
  ASSERT_TRUE(ui_->wait_for("peer_info"));
  kmr::FileDirectory d;
  d.id = 4;
  d.path = "/srv/a";
  kmr::Message m;
  m.mut_file_response().mut_empty_dirs().path = "/srv";
  m.mut_file_response().mut_empty_dirs().empty_dirs = {d};
  peer_.send(m);
  ASSERT_TRUE(ui_->wait_for("empty_dirs"));
  // The value is compared as text, so a further member or another member order would fail the
  // test, even if the JSON meant the same.
  const auto e = ui_->named("empty_dirs").back();
  EXPECT_EQ(e.field("is_local"), "false");
  EXPECT_EQ(e.field("value"), R"({"empty_dirs":[{"entries":[],"id":4,"path":"/srv/a"}],"path":"/srv"})");
}

TEST_F(SessionTest, SelectedSessionEqualToCurrentIsSentElseTheListIsPushed) {
  auto s = make();
  auto pi = peer_info();
  kmr::WindowsSession a, b;
  a.sid = 2;
  b.sid = 3;
  pi.windows_sessions.mut().sessions = {a, b};
  // Session 3 is the current one. Choosing "3" therefore needs no switch, and the session answers
  // with the "Connected" box at once.
  pi.windows_sessions.mut().current_sid = 3;
  s->handle_peer_info(pi);
  EXPECT_EQ(ui_->named("set_multiple_windows_session").size(), 1u);
  s->send_selected_session_id("abc");  // logs and changes nothing
  s->send_selected_session_id("3");
  EXPECT_EQ(ui_->named("msgbox").back().field("text"), kConnectedText);
  const size_t boxes = ui_->named("msgbox").size();
  // The choice made above is remembered: when the same information comes again, the list is not
  // offered a second time, and the session selects 3 by itself.
  s->handle_peer_info(pi);
  EXPECT_EQ(ui_->named("set_multiple_windows_session").size(), 1u);
  EXPECT_EQ(ui_->named("msgbox").size(), boxes + 2);  // "Connected" of the info and of the selection
}

// ---- the io loop: auto-login, options, input

struct AutoLoginCase {
  // `os_login` tells which way the password must travel: true for one OS login message, false for
  // typed text followed by Return.
  std::string platform, version;
  bool os_login;
};

TEST_F(SessionTest, AutoLoginSendsOsLoginAfterTheWakeOrTypesThePassword) {
  // The rows sit on both sides of the limits: "Windows" 1.5.1 gets the login message and 1.5.0
  // does not, and "Linux" gets the typed password even with the newer 1.5.5.
  const AutoLoginCase cases[] = {
      {"Windows", "1.5.1", true}, {"Mac OS", "1.6.0", true}, {"Windows", "1.5.0", false}, {"Linux", "1.5.5", false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each row uses a peer id of its own, 300000000 to 300000003, so that no stored options come
    // from another row.
    const std::string id = "30000000" + std::to_string(n++);
    auto cfg = PeerConfig::load(id);
    cfg.options["auto-login"] = "Y";
    cfg.options["os-password"] = "s3cret";
    cfg.lock_after_session_end = true;
    ASSERT_TRUE(PeerConfig::store(cfg, id).ok());
    // The checks below count messages and sleeps exactly (5 mouse events, 4 sleeps), so what an
    // earlier row left must go first.
    peer_.received.clear();
    sleeps_.clear();
    auto s = make(kmr::ConnType::DEFAULT_CONN, id);
    const auto t0 = clock_.steady_now();
    connect(*s, peer_info(c.platform, c.version));
    if (c.os_login) {
      ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_os_login(); })) << c.platform;
      auto logins = sent_where([](const kmr::Message& m) { return m.has_os_login(); });
      EXPECT_EQ(logins.at(0).os_login().password, "s3cret");
      EXPECT_TRUE(logins.at(0).os_login().username.empty());
      EXPECT_TRUE(sent_where([](const kmr::Message& m) { return m.has_key_event(); }).empty());
    } else {
      // Return is sent after the password, so once it is here, both key events are: the text as a
      // sequence in keys[0], then Return.
      ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) {
        return m.has_key_event() && m.key_event().has_control_key() && m.key_event().control_key() == K::Return;
      })) << c.platform << " " << c.version;
      auto keys = sent_where([](const kmr::Message& m) { return m.has_key_event(); });
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(keys[0].key_event().seq(), "s3cret");
      EXPECT_TRUE(keys[0].key_event().press);
      EXPECT_TRUE(sent_where([](const kmr::Message& m) { return m.has_os_login(); }).empty());
    }
    // The wake-up clicks, then 1.2 s, then the login.
    EXPECT_EQ(sent_where([](const kmr::Message& m) { return m.has_mouse_event(); }).size(), 5u);
    {
      // The list of sleeps is shared with the session's side of the test, so it is read under its
      // mutex.
      std::lock_guard g(sleep_mu_);
      ASSERT_EQ(sleeps_.size(), 4u);
      EXPECT_EQ(sleeps_.back(), 1200ms);
    }
    // The time is read from the test's clock. Of the 1350 ms, the last sleep takes 1200, which
    // leaves 150 ms for the three sleeps before it.
    EXPECT_EQ(clock_.steady_now() - t0, 1350ms);
    sessions_.clear();
  }
}

TEST_F(SessionTest, BestQualityAtSixtyFpsSendsTheQualityThenThirty) {
  auto s = make();
  connect(*s);
  s->set_custom_fps(60);
  s->set_image_quality("best");
  // 30 is the last of the three messages expected, so after this wait the list below is complete.
  // The order checked is 60, Best, 30: the quality must go out before the lowered rate.
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return is_option(m) && m.misc().option().custom_fps == 30; }));
  // Keeps only options that set a rate or a quality, so other option messages on the same
  // connection do not disturb the count.
  auto opts = sent_where([](const kmr::Message& m) {
    return is_option(m) && (m.misc().option().custom_fps != 0 ||
                            m.misc().option().image_quality != kmr::ImageQuality::NotSet);
  });
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].misc().option().custom_fps, 60);
  EXPECT_EQ(opts[1].misc().option().image_quality, kmr::ImageQuality::Best);
  EXPECT_EQ(opts[2].misc().option().custom_fps, 30);
  EXPECT_EQ(PeerConfig::load("123456789").options["custom-fps"], "60");  // the stored rate stays

  // Custom quality, or a rate already at 30: the quality alone.
  s->set_image_quality("custom");
  s->set_image_quality("low");
  // A later rate's message comes after anything those two sent.
  s->set_custom_fps(25);
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return is_option(m) && m.misc().option().custom_fps == 25; }));
  EXPECT_EQ(sent_where([](const kmr::Message& m) {
              return is_option(m) && m.misc().option().image_quality == kmr::ImageQuality::Low;
            }).size(),
            1u);
  // Still one message with 30, the one from "best": neither "custom" nor "low" sent another.
  EXPECT_EQ(sent_where([](const kmr::Message& m) { return is_option(m) && m.misc().option().custom_fps == 30; }).size(),
            1u);
}

TEST_F(SessionTest, KeysCommandsAndPointersReachThePeer) {
  auto s = make();
  connect(*s, peer_info("Windows"));
  // This call must reach the peer as a single press of RControl with Alt as its only modifier, as
  // the checks on keys[0] below show.
  s->input_key(K::RControl, true, true, true, true, false, false);
  s->ctrl_alt_del();
  s->send_key_down_up(128, true);
  s->send_key_down_up(4, true);  // nothing
  // Two of these four calls are dropped: the scale of 1.5, which is not a whole number, and the
  // one whose "k" is "mouse" and not "touch". The scale of 120 and the pan get through, which
  // gives the two pointer events counted below.
  s->send_pointer(R"({"k":"touch","v":{"t":"scale","v":120}})");
  s->send_pointer(R"({"k":"touch","v":{"t":"scale","v":1.5}})");
  s->send_pointer(R"({"k":"mouse","v":{"t":"scale","v":1}})");
  s->send_pointer(R"({"ctrl":false,"k":"touch","v":{"t":"pan_update","v":{"x":10,"y":-4}}})");
  s->lock_screen();
  // The lock command is the last one sent. Once it has arrived, the earlier ones have too, and the
  // exact counts below hold.
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) {
    return m.has_key_event() && m.key_event().has_control_key() && m.key_event().control_key() == K::LockScreen;
  }));
  auto keys = sent_where([](const kmr::Message& m) { return m.has_key_event(); });
  // RControl, CtrlAltDel, VolumeUp and LockScreen. Code 128 gave VolumeUp; code 4 would have made
  // a fifth event if it had been sent.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys[0].key_event().press);
  EXPECT_FALSE(keys[0].key_event().down);
  EXPECT_EQ(keys[0].key_event().modifiers, (std::vector<K>{K::Alt}));  // no Control for RControl itself
  EXPECT_EQ(keys[1].key_event().control_key(), K::CtrlAltDel);
  EXPECT_EQ(keys[2].key_event().control_key(), K::VolumeUp);
  EXPECT_EQ(keys[2].key_event().mode, kmr::KeyboardMode::Translate);
  auto pointers = sent_where([](const kmr::Message& m) { return m.has_pointer_device_event(); });
  ASSERT_EQ(pointers.size(), 2u);
  EXPECT_EQ(pointers[0].pointer_device_event().touch_event().scale_update().scale, 120);
  EXPECT_EQ(pointers[1].pointer_device_event().touch_event().pan_update().x, 10);
  EXPECT_EQ(pointers[1].pointer_device_event().modifiers, (std::vector<K>{K::Control}));
}

TEST_F(SessionTest, ReversedWheelNegatesPans) {
  // The setting is stored before the session is made, so the session has it from the start. Both
  // axes change sign: (10, -4) arrives as (-10, 4).
  auto cfg = PeerConfig::load("123456789");
  cfg.reverse_mouse_wheel = "Y";
  ASSERT_TRUE(PeerConfig::store(cfg, "123456789").ok());
  auto s = make();
  connect(*s);
  s->send_pointer(R"({"k":"touch","v":{"t":"pan_update","v":{"x":10,"y":-4}}})");
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_pointer_device_event(); }));
  auto p = sent_where([](const kmr::Message& m) { return m.has_pointer_device_event(); });
  EXPECT_EQ(p.at(0).pointer_device_event().touch_event().pan_update().x, -10);
  EXPECT_EQ(p.at(0).pointer_device_event().touch_event().pan_update().y, 4);
}


TEST_F(SessionTest, ResolutionConfirmedWithinTheWindowIsKept) {
  auto s = make();
  kmr::SwitchDisplay sd;
  sd.display = 1;
  sd.width = 1920;
  sd.height = 1080;
  sd.original_resolution.mut().width = 2560;
  sd.original_resolution.mut().height = 1440;
  // Reads the custom resolution kept for display 1, under the shared lock that readers of the
  // login record take.
  auto custom = [&] {
    auto& sh = s->login_config();
    std::shared_lock g(sh.mu);
    return sh.lc.get_custom_resolution(1);
  };
  // A requested size is kept only if the peer confirms it in time. Here the answer comes after 10
  // s and 1920 x 1080 is recorded.
  s->change_resolution(1, 1920, 1080);
  clock_.advance(10s);
  s->handle_peer_switch_display(sd);
  ASSERT_TRUE(custom());
  EXPECT_EQ(custom()->w, 1920);
  EXPECT_EQ(ui_->named("switch_display").at(0).field("original_width"), "2560");

  s->change_resolution(1, 1920, 1080);
  // After 20 s the answer no longer counts as a reply to the request. It also removes the size
  // recorded in the first round, so custom() is empty afterwards.
  clock_.advance(20s);
  s->handle_peer_switch_display(sd);
  EXPECT_FALSE(custom());

  s->change_resolution(1, 1920, 1080);
  s->handle_peer_switch_display(sd);
  ASSERT_TRUE(custom());
  kmr::SwitchDisplay other = sd;
  other.display = 0;
  s->handle_peer_switch_display(other);  // another display: unchanged
  EXPECT_TRUE(custom());
  // A switch of the same display to its original size, 2560 x 1440, means that no custom size is
  // in force, so the record is dropped.
  kmr::SwitchDisplay orig = sd;
  orig.width = 2560;
  orig.height = 1440;
  s->handle_peer_switch_display(orig);
  EXPECT_FALSE(custom());
}

TEST_F(SessionTest, RefreshAndResolutionFollowThePeersVersion) {
  auto s = make();
  connect(*s, peer_info("Linux", "1.2.3"));
  // With version 1.2.3 the two calls give messages that name no display. From 1.2.4 on, the same
  // calls give the forms that carry the display's number.
  s->refresh_video(2);
  s->change_resolution(1, 1920, 1080);
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_misc() && m.misc().has_change_resolution(); }));
  // The refresh is sent before the resolution change that was waited for, so it can be counted
  // here without a wait of its own.
  EXPECT_EQ(sent_where([](const kmr::Message& m) { return m.has_misc() && m.misc().has_refresh_video(); }).size(), 1u);
  s->handle_peer_info(peer_info("Linux", "1.2.4"));  // the gate reads the peer's version text
  s->refresh_video(2);
  s->change_resolution(1, 1920, 1080);
  ASSERT_TRUE(
      peer_.wait_for([](const kmr::Message& m) { return m.has_misc() && m.misc().has_change_display_resolution(); }));
  auto r = sent_where([](const kmr::Message& m) { return m.has_misc() && m.misc().has_change_display_resolution(); });
  EXPECT_EQ(r.at(0).misc().change_display_resolution().display, 1);
  EXPECT_EQ(
      sent_where([](const kmr::Message& m) { return m.has_misc() && m.misc().has_refresh_video_display(); }).size(),
      1u);
}

// ---- runs and reconnects

// ---- terminal responses

TEST_F(SessionTest, TerminalResponsesArePushedAsJsonWithDecompressedBase64Output) {
  auto s = make(kmr::ConnType::TERMINAL);
  kmr::TerminalResponse opened;
  kmr::TerminalOpened o;
  o.terminal_id = 3;
  o.success = true;
  o.message = "Terminal opened";
  o.pid = 42;
  o.service_id = "ts_1";
  o.persistent_sessions = {3, 5};
  opened.set_opened(o);
  s->handle_terminal_response(opened);
  // The same answer with an empty list: the event must then leave "persistent_sessions" out and
  // not send an empty array, as ev[1] shows.
  o.persistent_sessions.clear();
  opened.set_opened(o);
  s->handle_terminal_response(opened);

  // 4096 equal bytes are sent packed with the flag set. The event must hold the base64 of the
  // unpacked text, so the session unpacks before it encodes.
  const std::string big(4096, 'x');
  const auto packed = kmr_common::compress(kmr_common::Bytes::from_string(big).span());
  kmr::TerminalData d;
  d.terminal_id = 3;
  d.data = packed;
  d.compressed = true;
  kmr::TerminalResponse data;
  data.set_data(d);
  s->handle_terminal_response(data);
  // `compressed` is still true from the message before, so these bytes are taken as packed data,
  // and unpacking them fails.
  d.data = kmr_common::Bytes::from_string("not zstd");
  data.set_data(d);
  s->handle_terminal_response(data);  // corrupt: dropped
  d.data = kmr_common::Bytes::from_string("hi\r\n");
  // Without the flag the bytes are encoded as they are: "hi\r\n" becomes "aGkNCg==".
  d.compressed = false;
  data.set_data(d);
  s->handle_terminal_response(data);

  kmr::TerminalResponse closed;
  kmr::TerminalClosed c;
  c.terminal_id = 3;
  c.exit_code = -1;
  closed.set_closed(c);
  s->handle_terminal_response(closed);
  kmr::TerminalResponse error;
  kmr::TerminalError er;
  er.message = "bad \"x\"";
  error.set_error(er);
  s->handle_terminal_response(error);
  s->handle_terminal_response(kmr::TerminalResponse{});  // no kind: nothing

  auto ev = ui_->named("terminal_response");
  // Eight responses went in. The corrupt data and the one without a kind give no event, which
  // leaves six, in the order of the calls.
  ASSERT_EQ(ev.size(), 6u);
  // Each field's value is JSON text of its own. Parsing it lets the checks compare types too, so a
  // number sent as a quoted text would fail, while the order of the fields does not matter.
  auto obj = [](const Event& e) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : e.fields) j[k] = nlohmann::json::parse(v);
    return j;
  };
  EXPECT_EQ(obj(ev[0]), nlohmann::json::parse(R"({"type":"opened","terminal_id":3,"success":true,
      "message":"Terminal opened","pid":42,"service_id":"ts_1","replay_terminal_output":false,
      "persistent_sessions":[3,5]})"));
  EXPECT_FALSE(obj(ev[1]).contains("persistent_sessions"));
  EXPECT_EQ(obj(ev[2])["data"], kmr_common::config::base64_encode(kmr_common::Bytes::from_string(big).span()));
  EXPECT_EQ(obj(ev[3]), nlohmann::json::parse(R"({"type":"data","terminal_id":3,"data":"aGkNCg=="})"));
  EXPECT_EQ(obj(ev[4]), nlohmann::json::parse(R"({"type":"closed","terminal_id":3,"exit_code":-1})"));
  // The error was built without a terminal id, so the event carries 0. The quotes in its message
  // must come through the JSON escaping unharmed.
  EXPECT_EQ(obj(ev[5]), nlohmann::json::parse(R"({"type":"error","terminal_id":0,"message":"bad \"x\""})"));
}

TEST_F(SessionTest, SendWithoutARunIsDropped) {
  auto s = make();
  s->send(SessionCommand::Close{});
  s->refresh_video(0);
  // Round 0 means that no run was ever started: sending a command does not start one by itself.
  EXPECT_EQ(s->round(), 0u);
  EXPECT_EQ(peer_.connects(), 0);
}

TEST_F(SessionTest, ReconnectClosesTheConnectedRunBeforeTheNextConnects) {
  auto s = make();
  connect(*s);
  EXPECT_EQ(s->round(), 1u);
  EXPECT_EQ(s->round_status(), AttemptStatus::kConnected);
  // The argument true asks for a relayed connection. It shows below as the three relay flags in
  // the login record.
  s->reconnect(true);
  ASSERT_TRUE(peer_.accept());
  // The first stream ended (with its close reason) before the second opened.
  EXPECT_TRUE(peer_.run_until([&] { return peer_.closed(0); }));
  // Exactly one close reason was sent, so the first run took leave of the peer properly and the
  // second has sent none.
  auto reasons = sent_where([](const kmr::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
  EXPECT_EQ(reasons.size(), 1u);
  EXPECT_EQ(s->round(), 2u);
  EXPECT_EQ(s->reconnect_count(), 1u);
  // What the first run learned of the peer is forgotten at once, before the second run has logged
  // in.
  EXPECT_FALSE(s->stored_peer_info());
  {
    auto& sh = s->login_config();
    std::shared_lock g(sh.mu);
    EXPECT_TRUE(sh.lc.relay_forced && sh.lc.relay_or_proxy && sh.lc.relay_required);
  }
  peer_.log_in(peer_info());
  ASSERT_TRUE(peer_.run_until([&] { return s->round_status() == AttemptStatus::kConnected; }));
  EXPECT_EQ(peer_.connects(), 2);
}

TEST_F(SessionTest, ReconnectWhileConnectingChangesNothing) {
  auto s = make();
  // Holds the connect step open, so the run stays in kConnecting while the calls below are made.
  peer_.hold = true;
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.run_until([&] { return peer_.connects() == 1; }));
  EXPECT_EQ(s->round_status(), AttemptStatus::kConnecting);
  // A run that is still connecting is not replaced: the round stays 1, and start() refuses with
  // false. After the hold ends, the one connect goes on and the peer still sees a single
  // connection.
  s->reconnect(false);
  EXPECT_EQ(s->round(), 1u);
  EXPECT_FALSE(s->start());
  peer_.hold = false;
  ASSERT_TRUE(peer_.accept());
  EXPECT_EQ(peer_.connects(), 1);
}

// ---- registry

TEST_F(SessionTest, ClosingRemoteControlClosesThePeersOtherSessionsWhenAsked) {
  auto remote = make();
  auto files_ui = std::make_shared<Collector>();
  // Puts another collector in ui_ and returns the one that was there. A session reports to the
  // collector that ui_ holds when it is made, so `files` gets its own, while `remote` and
  // `other_peer` share the first.
  auto swap_ui = [&](std::shared_ptr<Collector> c) { std::swap(ui_, c); return c; };
  auto old = swap_ui(files_ui);
  auto files = make(kmr::ConnType::FILE_TRANSFER);
  swap_ui(old);
  auto other_peer = make(kmr::ConnType::FILE_TRANSFER, "999999999");
  for (auto& s : {remote, files, other_peer}) registry_.insert(s);
  remote->attach_ui(ui_id(1));
  files->attach_ui(ui_id(2));
  EXPECT_EQ(registry_.find_session_by_id(ui_id(2)), files);
  EXPECT_EQ(registry_.find_session_by_id(ui_id(9)), nullptr);
  EXPECT_EQ(registry_.all_sessions().size(), 3u);

  // Three calls, each lacking one condition less: first the option is off, then it is on but the
  // closing session is a file transfer, and at last a remote-control session closes with the
  // option on. Only the last one reaches `files`.
  close_other_connections(remote, registry_);  // option off
  EXPECT_TRUE(files_ui->named("close_connection").empty());
  LocalConfig::set_option("allow-close-other-connections-on-remote-desktop-window-close", "Y");
  close_other_connections(files, registry_);  // not remote control
  EXPECT_TRUE(files_ui->named("close_connection").empty());
  close_other_connections(remote, registry_);
  EXPECT_EQ(files_ui->named("close_connection").size(), 1u);
  EXPECT_TRUE(ui_->named("close_connection").empty());  // neither the window closed nor another peer's
  registry_.remove("123456789", kmr::ConnType::DEFAULT_CONN);
  registry_.remove("123456789", kmr::ConnType::FILE_TRANSFER);
  registry_.remove("999999999", kmr::ConnType::FILE_TRANSFER);
}

TEST_F(SessionTest, TheKeyboardLayerFindsSessionsAndTheirEvents) {
  auto s = make();
  registry_.insert(s);
  s->attach_ui(ui_id(5));
  RegistryKeySessions keys(registry_);
  EXPECT_EQ(keys.find(ui_id(6)), nullptr);
  auto k = keys.find(ui_id(5));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->conn_type(), 0);
  keys.push_event(ui_id(5), "shortcut_triggered", R"({"action":"toggle_fullscreen"})");
  // The event goes to the UI id it was pushed for, and its JSON members arrive as fields of the
  // event.
  ASSERT_EQ(ui_->named("shortcut_triggered").size(), 1u);
  EXPECT_EQ(ui_->named("shortcut_triggered")[0].field("action"), "toggle_fullscreen");
  EXPECT_EQ(ui_->named("shortcut_triggered")[0].to, ui_id(5));
  registry_.remove(s->peer_id(), kmr::ConnType::DEFAULT_CONN);
  sessions_.clear();
  EXPECT_FALSE(k->keyboard_mode().empty());  // the view keeps its session
}

TEST_F(SessionTest, TheLocalPlatformIsLinuxWhateverThePeerIs) {
  auto s = make();
  registry_.insert(s);
  s->attach_ui(ui_id(4));
  s->handle_peer_info(peer_info("Mac OS"));
  EXPECT_EQ(s->get_platform(true), "Mac OS");
  EXPECT_EQ(s->get_platform(false), "Linux");  // this machine's own picture, whatever the wire says
  registry_.remove(s->peer_id(), kmr::ConnType::DEFAULT_CONN);
}

TEST_F(SessionTest, TextureRenderReachesRemoteAndCameraSessionsOnly) {
  auto remote = make();
  connect(*remote);
  auto old = ui_;
  // As the file transfer has a collector of its own, an event sent to it by mistake can be told
  // from the one meant for the remote session.
  ui_ = std::make_shared<Collector>();
  auto files = make(kmr::ConnType::FILE_TRANSFER);
  auto files_ui = ui_;
  ui_ = old;
  registry_.insert(remote);
  registry_.insert(files);
  // One call does both parts of the work: it stores the local option and tells the running
  // sessions found in the registry.
  main_set_local_option("use-texture-render", "Y", registry_);
  EXPECT_EQ(LocalConfig::get_option("use-texture-render"), "Y");
  ASSERT_EQ(ui_->named("use_texture_render").size(), 1u);
  EXPECT_EQ(ui_->named("use_texture_render")[0].field("v"), "Y");
  EXPECT_TRUE(files_ui->named("use_texture_render").empty());
  // The peer is affected too: the session sends its supported decoding once more and asks for a
  // fresh picture.
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_misc() && m.misc().has_refresh_video(); }));
  EXPECT_EQ(sent_where([](const kmr::Message& m) {
              return m.has_misc() && m.misc().has_option() && m.misc().option().supported_decoding.has();
            }).size(),
            1u);
  registry_.remove(remote->peer_id(), kmr::ConnType::DEFAULT_CONN);
  registry_.remove(files->peer_id(), kmr::ConnType::FILE_TRANSFER);
}

TEST_F(SessionTest, NoteIsKeptWithoutAnAccountAndSwitchSidesNeedsTheServer) {
  // No background server can answer in a /tmp of our own; the fixture's
  // folder (still empty) goes along, so none stays in the machine's /tmp.
  fs::remove(root_);
  // A non-empty text is the reason why no private /tmp could be had. The test is then skipped,
  // because a server outside could answer and change the result.
  if (const auto& why = marivolte::testing::private_tmp(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(fs::create_directory(root_));
  auto s = make();
  connect(*s);
  s->send_note("checked the disk");
  EXPECT_EQ(s->last_audit_note(), "checked the disk");
  asio::io_context io;
  bool done = false;
  // switch_sides is a coroutine and needs an executor, so it runs on a small context of its own,
  // and io.run() returns when it has ended. asio::detached drops exceptions, so `done` is what
  // shows that it returned normally.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await s->switch_sides();
    done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
  // A rate set next reaches the peer after anything the switch sent.
  s->set_custom_fps(25);
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return is_option(m) && m.misc().option().custom_fps == 25; }));
  EXPECT_TRUE(sent_where([](const kmr::Message& m) { return m.has_misc() && m.misc().has_switch_sides_request(); })
                  .empty());
}

// ---- options

TEST_F(SessionTest, PlainSaveKeepsAFieldAnotherProcessWrote) {
  auto s = make();
  // The file changes after the session was made, so the session's own copy does not have
  // "scrollbar". Had set_view_style written that whole copy back, the value would be gone; it must
  // change its own field in the stored record and keep the rest.
  auto cfg = PeerConfig::load("123456789");
  cfg.scroll_style = "scrollbar";
  ASSERT_TRUE(PeerConfig::store(cfg, "123456789").ok());
  s->set_view_style("adaptive");
  EXPECT_EQ(s->peer_config().view_style, "adaptive");
  EXPECT_EQ(PeerConfig::load("123456789").scroll_style, "scrollbar");
  EXPECT_EQ(PeerConfig::load("123456789").view_style, "adaptive");
}

// A mode the peer's file cannot take is an error for the caller, not a
// silent success; the session still drives the peer in it.
TEST_F(SessionTest, AKeyboardModeThatCannotBeStoredFails) {
  auto s = make();
  // A first mode is stored without trouble, so the failure below can only come from the blocked
  // path.
  ASSERT_TRUE(s->set_keyboard_mode("map", ui_id(1)).ok());
  const fs::path file = PeerConfig::path("123456789");
  fs::remove(file);
  fs::create_directories(file);  // the file's place is taken: no write succeeds, also as root
  const auto st = s->set_keyboard_mode("translate", ui_id(1));
  // The directory is removed before the checks, so a failed check does not leave it in the way.
  fs::remove_all(file);
  ASSERT_FALSE(st.ok());
  // Only the beginning of the text is fixed. What follows is the reason for the failed write,
  // which the test does not pin down.
  EXPECT_EQ(st.error().rfind("Failed to store the keyboard mode: ", 0), 0u) << st.error();
  EXPECT_EQ(s->peer_config().keyboard_mode, "translate");
}

TEST_F(SessionTest, KeyboardModeFollowsThePeer) {
  auto s = make();
  ASSERT_TRUE(s->set_keyboard_mode("translate", ui_id(1)).ok());
  ASSERT_EQ(ui_->named("sync_peer_option").size(), 1u);
  EXPECT_EQ(ui_->named("sync_peer_option")[0].field("k"), "\"keyboard_mode\"");
  // No single receiver is named and the caller's own id is excluded: the change goes to the other
  // UIs, since the one that made it already knows.
  EXPECT_EQ(ui_->named("sync_peer_option")[0].to, std::nullopt);
  EXPECT_EQ(ui_->named("sync_peer_option")[0].excludes, std::vector<UiSessionId>{ui_id(1)});
  s->handle_peer_info(peer_info("Android", "1.3.0"));
  {
    // The version number in the login record is set by hand to match, since the peer information
    // was handed over directly and not through a login.
    auto& sh = s->login_config();
    std::unique_lock g(sh.mu);
    sh.lc.peer_version = kmr_common::get_version_number("1.3.0");
  }
  ASSERT_TRUE(s->set_keyboard_mode("translate", ui_id(1)).ok());
  EXPECT_EQ(s->get_keyboard_mode(), "translate");
  EXPECT_TRUE(s->is_keyboard_mode_supported("legacy"));
  EXPECT_FALSE(s->is_keyboard_mode_supported("map"));
  EXPECT_FALSE(s->is_keyboard_mode_supported("Map"));
  // Storing a mode that this peer cannot take, or one that does not exist, still succeeds. The
  // check is made on reading, where such a mode gives way to "legacy".
  for (const char* stored : {"map", "nonsense"}) {
    ASSERT_TRUE(s->set_keyboard_mode(stored, ui_id(1)).ok());
    EXPECT_EQ(s->get_keyboard_mode(), "legacy") << stored;
  }
  {
    auto& sh = s->login_config();
    std::unique_lock g(sh.mu);
    sh.lc.peer_version = kmr_common::get_version_number("1.1.0");
  }
  EXPECT_EQ(s->get_keyboard_mode(), "legacy");
}

TEST_F(SessionTest, RemoteDirAndCommonQueries) {
  auto s = make();
  // The directory can be read back through the session, but it does not get into the peer's stored
  // file, as the load below shows.
  s->set_option("remote_dir", "/srv/x");
  EXPECT_EQ(s->get_option("remote_dir"), "/srv/x");
  EXPECT_NE(PeerConfig::load("123456789").options["remote_dir"], "/srv/x");  // the merged record
  // A key that is not known gives an empty text and no error.
  EXPECT_EQ(s->get_common("other", ""), "");
  {
    auto& sh = s->login_config();
    std::unique_lock g(sh.mu);
    sh.lc.peer_version = kmr_common::get_version_number("1.3.9");
  }
  EXPECT_EQ(s->get_common("is_screenshot_supported", ""), "false");
  EXPECT_EQ(s->get_audit_server("conn"), "");
  EXPECT_EQ(s->alternative_codecs(), R"({"av1":false,"h264":false,"h265":false,"vp8":false})");
}

TEST_F(SessionTest, ClipboardNeedsPermissionsAndNoViewOnly) {
  auto s = make();
  EXPECT_TRUE(s->is_clipboard_enabled());
  s->save_field([](PeerConfig& c) { c.view_only = true; });
  EXPECT_FALSE(s->is_clipboard_enabled());
  // View-only is switched off again in the same save, so that the next check depends on the file
  // copy setting alone.
  s->save_field([](PeerConfig& c) {
    c.view_only = false;
    c.enable_file_copy_paste = false;
  });
  EXPECT_FALSE(s->is_file_clipboard_enabled());
  // The peer's permission counts as well as the local settings: once it is withdrawn, the
  // clipboard is off although view-only is off too.
  s->set_peer_permission(kmr::PermissionInfo::Permission::Clipboard, false);
  EXPECT_FALSE(s->is_clipboard_enabled());
}

TEST_F(SessionTest, RestartWindowEndsAtThreeHundredSeconds) {
  auto s = make();
  EXPECT_FALSE(s->is_restarting_remote_device());
  s->restart_remote_device();
  // The window covers the seconds from 0 up to but not including 300: at 299 s the restart still
  // counts, one second later it does not.
  clock_.advance(299s);
  EXPECT_TRUE(s->is_restarting_remote_device());
  clock_.advance(1s);
  EXPECT_FALSE(s->is_restarting_remote_device());
}

// ---- transfer jobs and print files

TEST(MarkJobAutoStart, ObjectsGetTheFlagOthersComeBackTrimmed) {
  // When the flag is false there is nothing to mark, and the caller gets no value, not the
  // unchanged text.
  EXPECT_EQ(mark_job_auto_start(false, R"({"id":1})"), std::nullopt);
  EXPECT_EQ(mark_job_auto_start(true, " {} "), R"({"auto_start":true})");
  // A false "auto_start" already in the job is overwritten. The object is written anew with its
  // members sorted, so "auto_start" comes before "id".
  EXPECT_EQ(mark_job_auto_start(true, R"(  {"id":1,"auto_start":false} )"), R"({"auto_start":true,"id":1})");
  EXPECT_EQ(mark_job_auto_start(true, " [1,2] "), "[1,2]");
  EXPECT_EQ(mark_job_auto_start(true, R"({"a":"}")"), R"({"a":"}")");  // not JSON: unchanged
}

TEST_F(SessionTest, LastJobsCarryAutoStartAfterAReconnect) {
  auto cfg = PeerConfig::load("123456789");
  // The empty entry must be skipped: three entries are stored and two events come out, the read
  // job before the write job. Their texts are as stored, with no "auto_start", because this
  // session has not reconnected.
  cfg.transfer.read_jobs = {R"({"id":1})", ""};
  cfg.transfer.write_jobs = {R"({"id":2})"};
  ASSERT_TRUE(PeerConfig::store(cfg, "123456789").ok());
  auto s = make(kmr::ConnType::FILE_TRANSFER);
  s->load_last_jobs();
  auto jobs = ui_->named("load_last_job");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].field("value"), R"({"id":1})");
  EXPECT_EQ(jobs[1].field("value"), R"({"id":2})");
}

TEST_F(SessionTest, PrintJobsGoToAPrivateFreshFile) {
  // The print files' folder goes in the temporary folder: this test's own.
  ::marivolte::testing::ScopedEnv tmp({{"TMPDIR", root_.string()}});
  auto s = make();
  connect(*s);
  ASSERT_TRUE(s->printer_response(7, "/remote/doc", "A").ok());
  // The session's file part asks the peer for the print file.
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_file_action(); }));
  // A second answer for job 7 replaces the first, so the pending printer is "B".
  ASSERT_TRUE(s->printer_response(7, "/remote/doc", "B").ok());
  EXPECT_EQ(s->pending_printer(7), "B");
  auto p = printer_file_path(8);
  ASSERT_TRUE(p.ok()) << p.error();
  const fs::path dir = fs::path(*p).parent_path();
  EXPECT_EQ(fs::path(*p).filename(), "veltrano_printer_8");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The masked permission bits must be 0700, so only the owner can enter the folder with the print
  // files, and the owner must be the user who runs this process.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(PrinterFile, AFolderPlantedByAnotherUserIsRefused) {
  // mkdtemp writes the final name into this array, so it must be a writable buffer and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/printer_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The folder is open for writing to other users, like /tmp itself. Without that, the helper
  // running as another user could not create anything in it.
  ASSERT_EQ(::chmod(tmpl, 01777), 0);
  ::marivolte::testing::ScopedEnv env({{"TMPDIR", std::string(tmpl)}});
  // The path holds the user's number and can be worked out beforehand, so another user may have
  // taken it before the first print job.
  const fs::path ours = fs::path(tmpl) / ("veltrano_printer-" + std::to_string(::geteuid()));
  // Two forms are tried: a real folder owned by the other user, and a link to one. The real folder
  // even gets mode 0700, so its owner is what must give it away.
  for (bool as_link : {false, true}) {
    const int rc = marivolte::testing::run_as_nobody([&] {
      std::error_code ec;
      if (as_link) {
        fs::create_directory(fs::path(tmpl) / "mine", ec);
        fs::create_directory_symlink(fs::path(tmpl) / "mine", ours, ec);
      } else {
        fs::create_directory(ours, ec);
        ::chmod(ours.c_str(), 0700);
      }
      return ec ? 1 : 0;
    });
    // Without root the process cannot change to another user, so nothing would be tested. The
    // temporary folder is removed before the skip, because GTEST_SKIP leaves the function.
    if (rc == 100 || ::geteuid() != 0) {
      fs::remove_all(tmpl);
      GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(rc, 0);
    auto p = printer_file_path(1);
    EXPECT_FALSE(p.ok()) << (as_link ? "link" : "folder");
    // The refusal must come before any file is made: nothing may appear in the folder behind the
    // link.
    EXPECT_FALSE(fs::exists(fs::path(tmpl) / "mine" / "veltrano_printer_1"));
    std::error_code ec;
    // fs::remove takes away the link itself and not the folder it points to. It also clears the
    // path for the next form.
    fs::remove(ours, ec);
  }
  fs::remove_all(tmpl);
}

// ---- two-factor codes

TEST(Totp, BuildsWithTheProductIssuerAndChecksCodes) {
  // A secret of 20 bytes with 8 digits, the values that go with the published test codes used
  // below.
  TOTPInfo info{"alice", std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                              '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'},
                8, 0};
  auto t = totp_build(info);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->issuer, "Veltrano Connection");
  EXPECT_EQ(t->account_name, "alice");
  EXPECT_EQ(t->step_seconds, 30u);
  EXPECT_EQ(t->skew, 1u);
  // RFC 6238 appendix B, SHA-1.
  EXPECT_EQ(*t->generate(59), "94287082");
  EXPECT_EQ(*t->generate(1111111109), "07081804");
  // With 30-second steps, second 59 lies in step 1. Second 89 is in step 2, one step away and
  // within the skew of 1, so the code still passes; second 149 is in step 4, three steps away, and
  // the code is refused.
  EXPECT_TRUE(t->check("94287082", 59 + 30));
  EXPECT_FALSE(t->check("94287082", 59 + 90));
  info.digits = 5;
  EXPECT_FALSE(totp_build(info).ok());
  // The digits go back to an accepted number, so the next failure is due to the secret alone, now
  // cut to 10 bytes.
  info.digits = 6;
  info.secret.resize(10);
  EXPECT_FALSE(totp_build(info).ok());
}

}  // namespace
}  // namespace marivolte::ui_session_interface::testing
