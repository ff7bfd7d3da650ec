// A controlling Session in this process, with a collecting front end,
// against a real `veltrano --server` on a private X screen: the session's
// io-loop thread reaches the server by id through the fake rendezvous server
// (keyed) and by its address, logs in through the session's login part,
// pushes the peer information and the connected box, gets decoded frames,
// sends a key and a display switch, and a reconnect closes
// the first connection before round 2 logs in again. The pictures its
// decoder thread puts in the display's RGBA slot match the server's screen. With "approve-mode"
// "click" the connection manager's core in this process lets it in.
#include <atomic>
#include <mutex>

#include "auth_2fa/auth_2fa.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "tests/e2e/handshake_tamper.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/e2e/tcp_tap.hpp"
#include "tests/fakes/platform/x_clipboard_client.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/e2e/webrtc_only.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "trusted_devices/records.hpp"
#include "ui_session_interface/session.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::e2e {
namespace {

using kmr_common::config::LocalConfig;
using ui_session_interface::Session;
using ui_session_interface::testing::Collector;

size_t count_of(const std::string& all, std::string_view what) {
  size_t n = 0;
  for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
  return n;
}

class SessionE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    enter_controller_home();
    use_fake_rendezvous(env_.loop.reach);
    env_.server_key = [k = rz_->key_base64()] { return k; };
    env_.audio = false;
    auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    ASSERT_TRUE(x_->run_client({"xsetroot", "-solid", "#c03010"}).ok());
    ASSERT_TRUE(x_->run_client({"setxkbmap", "us"}).ok());
    display_ = x_->display();
  }
  void TearDown() override {
    // The session closes its run and joins its thread.
    session_.reset();
    ServerProcessTest::TearDown();
  }

  void start_session(const std::string& peer, const std::string& preset_password,
                     kmr::ConnType type = kmr::ConnType::DEFAULT_CONN) {
    ui_session_interface::SessionArgs a;
    a.peer_id = peer;
    a.conn_type = type;
    a.password = preset_password;
    session_ = Session::make(std::move(a), ui_, env_);
    session_->video_ui().add_view({[this](const client::VideoUiEvent&) { ++frames_; }, {0}, nullptr});
    ASSERT_TRUE(session_->start());
  }
  // Bounded wait on something the session's thread or the server does.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    return marivolte::testing::eventually(pred, limit, 10ms);
  }

  ui_session_interface::SessionEnv env_;
  std::unique_ptr<fakes::XvfbServer> x_;
  std::shared_ptr<Collector> ui_ = std::make_shared<Collector>();
  std::shared_ptr<Session> session_;
  std::atomic<int> frames_{0};
};

TEST_F(SessionE2eTest, ById_WrongPasswordAskedAgainThenPictureKeyAndDisplaySwitch) {
  start_server();
  set_password("e2e-Sess-1");
  auto rec = fakes::XRecorder::start(display_);
  ASSERT_TRUE(rec.ok()) << rec.error();
  start_session(device_id(), "wrong-one");
  ASSERT_TRUE(ui_->wait_for("connection_ready", "secure", "true", 30s)) << logs();
  ASSERT_TRUE(ui_->wait_for("msgbox", "type", "re-input-password", 30s)) << logs();
  EXPECT_TRUE(ui_->named("peer_info").empty());
  session_->login("", "", "e2e-Sess-1", false);
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  ASSERT_TRUE(ui_->wait_for("msgbox", "text", ui_session_interface::kConnectedText, 10s));
  EXPECT_EQ(session_->round_status(), client::AttemptStatus::kConnected);
  EXPECT_EQ(session_->peer_platform(), ui_->named("peer_info").at(0).field("platform"));
  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; })) << logs();

  // A key: the server types it on its screen.
  session_->input_key(uint32_t('a'), false, true, false, false, false, false);
  ASSERT_TRUE((*rec)->wait(2, 20s).ok()) << logs();
  auto keys = (*rec)->take();
  EXPECT_EQ(keys.at(0).str(), "key 38 down 0x0 a");

  // A display switch: the server answers with the display it shows.
  const size_t switches = ui_->named("switch_display").size();
  kmr::Misc misc;
  misc.mut_switch_display().display = 0;
  kmr::Message m;
  m.set_misc(std::move(misc));
  session_->send(std::move(m));
  ASSERT_TRUE(eventually([&] { return ui_->named("switch_display").size() > switches; })) << logs();
  EXPECT_EQ(ui_->named("switch_display").back().field("display"), "0");
}

// A desktop drawn on the server's screen comes out of the session's own
// decoder path (the loop's video part, the decoder thread, the UI's RGBA
// slot) as that picture; a still screen may sharpen with the server's
// refreshes, so the best picture of the first seconds counts.
TEST_F(SessionE2eTest, ByAddress_TheRgbaSlotShowsThePictureDrawnOnTheServersScreen) {
  constexpr uint32_t kW = 640, kH = 360;
  variz::testing::DesktopScene scene(kW, kH);
  const variz::PixelFrame& drawn = scene.frame(7);
  {
    platform::testing::XPainter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.put_bgra(drawn.data.data(), drawn.stride, kW, kH);
  }
  start_server();
  set_password("e2e-Sess-4");
  std::mutex mu;
  double best = 0;
  uint32_t w = 0, h = 0;
  int pictures = 0;
  start_session("127.0.0.1:" + std::to_string(port_), "e2e-Sess-4");
  session_->video_ui().add_view({[&](const client::VideoUiEvent& e) {
                                   session_->video_ui().consume_rgba(e.display, [&](const variz::ImageRgb& img) {
                                     // The slot holds B, G, R, A, as the scene.
                                     std::lock_guard lk(mu);
                                     w = img.w;
                                     h = img.h;
                                     ++pictures;
                                     if (img.w == kW && img.h == kH) {
                                       best = std::max(best, variz::testing::psnr_bgra(drawn.data.data(), drawn.stride,
                                                                                       img.raw.data(), img.stride(), kW,
                                                                                       kH));
                                     }
                                   });
                                 },
                                 {0},
                                 nullptr});
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return best > 30.0;
  }, 20s)) << logs();
  std::lock_guard lk(mu);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_GT(best, 30.0) << "best of " << pictures << " pictures";
}

// The session's own connect chain pieces (no test doubles for the offer):
// WebRTC alone is offered, and the session logs in over the data channel.
TEST_F(SessionE2eTest, ById_OverWebRtcWithTheProgramsOwnOffer) {
  auto stun = use_webrtc_only(options_);
  ASSERT_TRUE(stun.ok()) << stun.error();
  start_server();
  set_password("e2e-Sess-3");
  start_session(device_id(), "e2e-Sess-3");
  ASSERT_TRUE(ui_->wait_for("connection_ready", "stream_type", "WebRTC", 30s)) << logs();
  EXPECT_EQ(ui_->named("connection_ready").at(0).field("secure"), "true");
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_GT(rz_->ice_forwarded(), 0u);
  EXPECT_TRUE(relay_->requests().empty());
}

// Between our own two sides a session by address is sealed after the key
// exchange: a relay on its path reads neither the peer's description nor
// the dialled address nor a clipboard text, though it sees the exchange's
// own clear bytes.
TEST_F(SessionE2eTest, ByAddress_TheWireCarriesNoneOfTheSessionsTextsInClear) {
  auto screen_clipboard = fakes::XClipboardClient::connect(display_);
  ASSERT_TRUE(screen_clipboard.ok()) << screen_clipboard.error();
  start_server();
  set_password("e2e-Sess-5");
  const std::string id = device_id();
  TcpTap tap(port_);
  const std::string dialled = "127.0.0.1:" + std::to_string(tap.port());
  start_session(dialled, "e2e-Sess-5");
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_EQ(ui_->named("connection_ready").at(0).field("secure"), "true");
  // Nobody vouched for the peer's key; the one the session was sealed for,
  // the key the peer signed in clear, is what the session reports.
  const std::string fingerprint = ui_->named("fingerprint").at(0).field("fingerprint");
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  std::string sealed_for;
  for (size_t i = 0; i < fingerprint.size(); i += 3) {
    sealed_for.push_back(static_cast<char>(std::stoi(fingerprint.substr(i, 2), nullptr, 16)));
  }
  EXPECT_NE(tap.from_target().find(sealed_for), std::string::npos) << fingerprint;

  const std::string secret = "clipboard text only the two sides may read 7f3a";
  kmr::Clipboard item;
  item.format = kmr::ClipboardFormat::Text;
  item.content = kmr_common::Bytes::from_string(secret);
  kmr::Message clip;
  clip.mut_multi_clipboards().clipboards.push_back(std::move(item));
  session_->send(std::move(clip));
  std::string landed;
  ASSERT_TRUE(eventually([&] {
    landed = (*screen_clipboard)->read("UTF8_STRING", std::chrono::seconds(2)).value_or("");
    return landed == secret;
  })) << landed << logs();

  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; })) << logs();  // pictures crossed too
  const auto info = ui_->named("peer_info").at(0);
  const std::string wire = tap.to_target() + tap.from_target();
  // The signed id goes in clear: the relay did see the connection's bytes.
  EXPECT_NE(tap.from_target().find(id), std::string::npos);
  std::vector<std::string> texts{secret, dialled, info.field("platform")};
  // Short names could turn up in sealed bytes by chance.
  for (const char* f : {"hostname", "username"}) {
    if (info.field(f).size() >= 6) texts.push_back(info.field(f));
  }
  for (const auto& t : texts) {
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(wire.find(t), std::string::npos) << "in clear on the wire: " << t;
  }
}

// A path that changes one bit of a sealed frame after the login: the frame
// does not open, the session ends with a Connection Error that names it and
// says what to do, the tab's report of the connection is withdrawn, and the
// run is over, its stream closed.
TEST_F(SessionE2eTest, ByAddress_AFrameChangedOnThePathEndsTheSessionWithAClearError) {
  start_server();
  set_password("e2e-Sess-8");
  TcpTap tap(port_);
  start_session("127.0.0.1:" + std::to_string(tap.port()), "e2e-Sess-8");
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_EQ(ui_->named("connection_ready").at(0).field("secure"), "true");
  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; })) << logs();
  tap.change_next_frame_from_target();
  ASSERT_TRUE(ui_->wait_for("msgbox", "title", "Connection Error", 30s)) << logs();
  EXPECT_TRUE(tap.frame_changed());
  const std::string text = ui_->named("msgbox").back().field("text");
  EXPECT_NE(text.find("decryption error"), std::string::npos) << text;
  EXPECT_NE(text.find("Connect again"), std::string::npos) << text;
  ASSERT_TRUE(ui_->wait_for("connection_ready", "closed", "true", 10s)) << logs();
  EXPECT_TRUE(eventually([&] { return session_->round_status() == client::AttemptStatus::kDisconnected; }, 10s));
  EXPECT_TRUE(eventually([&] { return tap.client_closed(); }, 10s)) << "the stream stays open";
}

// A man in the middle that keeps the key exchange from happening (the
// device's signed id withheld and answered in the controlling side's place,
// or handed on cut short) leaves a session in clear: the person is asked as
// for an ID session before the login or anything of the session crosses;
// Disconnect ends it with nothing sent, Continue lets the login go. The
// device logs the clear session as an error. So does one that rewrites the
// offer to one key for both directions: no frame is sealed under one key,
// the device's greeting comes in clear, after the question.
TEST_F(SessionE2eTest, ByAddress_AnUnsealedSessionAsksBeforeAnythingCrosses) {
  start_server();
  set_password("e2e-Sess-6");
  kmr::Message empty_key;
  empty_key.set_public_key(kmr::PublicKey());
  struct Case {
    const char* what;
    Tamper how;
    kmr::Message to_device;
    kmr::ConnType type;
    bool go_on;
  };
  const std::vector<Case> cases{
      {"desktop, signed id withheld", Tamper::kWithhold, kmr::Message(), kmr::ConnType::DEFAULT_CONN, false},
      {"file transfer, signed id withheld, empty key", Tamper::kWithhold, empty_key, kmr::ConnType::FILE_TRANSFER,
       false},
      {"file transfer, signed id cut short", Tamper::kCutShort, kmr::Message(), kmr::ConnType::FILE_TRANSFER, false},
      {"desktop, signed id cut short, Continue", Tamper::kCutShort, kmr::Message(), kmr::ConnType::DEFAULT_CONN, true},
      {"desktop, one-key offer", Tamper::kOfferOneKey, kmr::Message(), kmr::ConnType::DEFAULT_CONN, false},
      {"file transfer, one-key offer, Continue", Tamper::kOfferOneKey, kmr::Message(), kmr::ConnType::FILE_TRANSFER,
       true},
  };
  // Until the answer only the exchange's own empty answer and, on Disconnect,
  // the close reason may leave.
  const auto only_exchange = [](const std::vector<kmr::Message>& sent) {
    for (const auto& m : sent) {
      const bool close = m.has_misc() && m.misc().union_case() == kmr::Misc::UnionCase::kCloseReason;
      if (m.union_case() != kmr::Message::UnionCase::kNone && !close) return false;
    }
    return true;
  };
  size_t clear_lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_.reset();
    ui_ = std::make_shared<Collector>();
    HandshakeTamper tamper(port_, c.how, c.to_device);
    start_session("127.0.0.1:" + std::to_string(tamper.port()), "e2e-Sess-6", c.type);
    ASSERT_TRUE(ui_->wait_for("msgbox", "type", "insecure-connection-nocancel-hasclose", 30s)) << logs();
    EXPECT_EQ(ui_->named("connection_ready").at(0).field("secure"), "false");
    // The device's greeting reached the controlling side, which answers it
    // only once the person has.
    ASSERT_TRUE(eventually([&] {
      auto got = tamper.from_device();
      return std::any_of(got.begin(), got.end(), [](const kmr::Message& m) { return m.has_hash(); });
    })) << logs();
    EXPECT_TRUE(only_exchange(tamper.from_controlling()));
    ASSERT_TRUE(logged("the connection continues unencrypted")) << logs();
    EXPECT_GT(count_of(logs(), "the connection continues unencrypted"), clear_lines);
    clear_lines = count_of(logs(), "the connection continues unencrypted");
    if (c.go_on) {
      session_->send(client::SessionCommand::ContinueInsecureConnection{});
      ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
      auto sent = tamper.from_controlling();
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const kmr::Message& m) { return m.has_login_request(); }));
      continue;
    }
    session_->send(client::SessionCommand::AbortInsecureConnection{});
    ASSERT_TRUE(eventually([&] { return tamper.controlling_closed(); })) << logs();
    EXPECT_TRUE(only_exchange(tamper.from_controlling()));
    EXPECT_EQ(session_->round_status(), client::AttemptStatus::kDisconnected);
    EXPECT_TRUE(ui_->named("peer_info").empty());
  }
}

TEST_F(SessionE2eTest, ByAddress_ReconnectClosesRoundOneAndLogsInAgain) {
  start_server();
  set_password("e2e-Sess-2");
  start_session("127.0.0.1:" + std::to_string(port_), "e2e-Sess-2");
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_EQ(ui_->named("connection_ready").at(0).field("stream_type"), "TCP");
  ASSERT_TRUE(ui_->wait_for("msgbox", "text", ui_session_interface::kConnectedText, 10s));
  EXPECT_EQ(ui_->named("msgbox").size(), 1u);
  ASSERT_TRUE(eventually([&] { return session_->round_status() == client::AttemptStatus::kConnected; }));

  // Each login says "connected" once; "peer_info" also comes with every
  // display update, so its count depends on timing.
  const auto connected_boxes = [&] {
    size_t n = 0;
    for (const auto& m : ui_->named("msgbox")) n += m.field("text") == ui_session_interface::kConnectedText ? 1 : 0;
    return n;
  };
  const size_t peer_infos = ui_->named("peer_info").size();
  session_->reconnect(false);
  ASSERT_TRUE(eventually([&] { return connected_boxes() == 2; })) << logs();
  EXPECT_GT(ui_->named("peer_info").size(), peer_infos);
  EXPECT_EQ(session_->round(), 2u);
  EXPECT_EQ(session_->reconnect_count(), 1u);
  // Round one ends at the server with the client's close reason, its last
  // message: the client shuts its write side and reads until the server
  // closes, so a server busy writing video meets no reset before it reads it.
  ASSERT_TRUE(logged("receive close reason: ", 30s)) << logs();
  EXPECT_LE(count_of(logs(), "receive close reason: "), 1u) << logs();
  EXPECT_TRUE(eventually([&] { return session_->round_status() == client::AttemptStatus::kConnected; }));
}

// The server asks the local user: the connection manager's core runs in
// this process on "_cm", as the `--cm` window would, and approves.
TEST_F(SessionE2eTest, ApprovedByTheConnectionManagerThenACodecChangeReachesTheServer) {
  hide_virtual_terminals();
  options_["approve-mode"] = "click";
  start_server();
  ui_cm_interface::test::TestManager cm;
  ui_cm_interface::CmIpcThread cm_thread(*cm);
  ASSERT_TRUE(cm_thread.wait_listening()) << logs();

  start_session("127.0.0.1:" + std::to_string(port_), "");
  auto added = cm.ui_->wait_for("add_connection", 1, 30s);
  ASSERT_TRUE(added) << logs();
  const auto client = nlohmann::ordered_json::parse((*added)["client"].get<std::string>());
  EXPECT_EQ(client.size(), 21u);
  EXPECT_EQ(client["authorized"], false);
  EXPECT_EQ(client["is_file_transfer"], false);
  ASSERT_TRUE(ui_->wait_for("msgbox", "type", "wait-remote-accept-nook", 30s)) << logs();
  EXPECT_TRUE(ui_->named("peer_info").empty());

  (*cm).cm_login_res(client["id"].get<int32_t>(), true);
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  ASSERT_TRUE(ui_->wait_for("msgbox", "text", ui_session_interface::kConnectedText, 10s));
  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; })) << logs();
  ASSERT_TRUE(eventually([&] { return logged("used preference: Auto"); })) << logs();
  // The preference rides on the login and on a decoder fallback, both read
  // from the session's option, which the user has not set: the log, read
  // once, shows it never said VP8.
  ASSERT_FALSE(logged("used preference: VP8", 0ms)) << logs();

  // The user prefers VP8: the server's encoder follows.
  session_->set_option("codec-preference", "vp8");
  session_->change_prefer_codec();
  ASSERT_TRUE(eventually([&] { return logged("used preference: VP8, encoder: VP8"); })) << logs();
  EXPECT_TRUE(eventually([&] { return logged("switch due to codec changed"); })) << logs();

  // The session's end removes the client from the manager.
  session_.reset();
  auto removed = cm.ui_->wait_for("on_client_remove", 1, 30s);
  ASSERT_TRUE(removed) << logs();
  EXPECT_EQ((*removed)["close"], "true");
}

// Trusted devices end to end: a login with the password and the code that
// asks to trust this device leaves a sealed credential in the peer's file;
// the next login needs no code; after a password change the old credential
// no longer counts and the code is asked again.
TEST_F(SessionE2eTest, ById_ATrustedDeviceSkipsTheCodeUntilThePasswordChanges) {
  const auth_2fa::TOTPInfo info("e2e", std::vector<uint8_t>(20, 0x5a), 6, 1);
  auto stored = auth_2fa::totp_to_json(info);
  ASSERT_TRUE(stored.ok()) << stored.error();
  options_["2fa"] = *stored;
  start_server();
  set_password("e2e-Trust-1");
  const std::string id = device_id();
  const auto code = [&] {
    return auth_2fa::totp_build(info)->generate(auth_2fa::unix_seconds(kmr_common::config::process_clock())).value();
  };
  auto asked_for_code = [&] {
    for (const auto& e : ui_->named("msgbox")) {
      if (e.field("type") == "input-2fa") return true;
    }
    return false;
  };

  start_session(id, "e2e-Trust-1");
  ASSERT_TRUE(ui_->wait_for("msgbox", "type", "input-2fa", 30s)) << logs();
  EXPECT_TRUE(session_->get_enable_trusted_devices());  // the dialog may offer trust
  session_->send2fa(code(), true);
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  auto text = kmr_common::config::peer_trusted_device_load(id);
  ASSERT_TRUE(text.ok()) << text.error();
  auto saved = trusted_devices::read_saved_token(*text);
  ASSERT_TRUE(saved.ok()) << *text;
  EXPECT_TRUE(saved->issuer.public_key);
  EXPECT_GT(saved->ciphertext.size(), 32u);  // sealed, not the token itself

  session_.reset();
  ui_ = std::make_shared<Collector>();
  start_session(id, "e2e-Trust-1");
  ASSERT_TRUE(ui_->wait_for("peer_info", {}, {}, 30s)) << logs();
  EXPECT_FALSE(asked_for_code());

  session_.reset();
  ui_ = std::make_shared<Collector>();
  set_password("e2e-Trust-2");
  start_session(id, "e2e-Trust-2");
  ASSERT_TRUE(ui_->wait_for("msgbox", "type", "input-2fa", 30s)) << logs();
  EXPECT_TRUE(ui_->named("peer_info").empty());
  EXPECT_EQ(kmr_common::config::peer_trusted_device_load(id).value(), *text);  // kept, not deleted
}

}  // namespace
}  // namespace marivolte::e2e
