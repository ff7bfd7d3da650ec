// Client::start against a real server process registered with the fake
// rendezvous server and relay: punched TCP, the forced relay, UDP over KCP
// and WebRTC (ICE through the fake, a loopback STUN server); each stream is
// keyed and carries the server's greeting first.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/program_env.hpp"
#include "client/reach.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/e2e/webrtc_only.hpp"
#include "tests/src/client/session_double.hpp"

namespace marivolte::e2e {
namespace {

using client::Client;
using client::ConnectOutcome;
using client::ReachEnv;
using kmr_common::config::LocalConfig;

class ClientReachE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    // Another user's sockets: other servers of this user may be running.
    uid_ = kNobody;
    const char* h = std::getenv("HOME");
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    // This process is the controlling side, in a home of its own.
    fs::create_directories(home_ / "controller");
    ::setenv("HOME", (home_ / "controller").c_str(), 1);
    kmr_common::config::testing::reset_process_state();
    for (const char* k : {"enable-udp-punch", "enable-webrtc", "enable-ipv6-punch"}) LocalConfig::set_option(k, "N");
    options_["relay-server"] = relay_->address();
    rz_->set_relay_server(relay_->address());
    env_.rendezvous_server = [a = rz_->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    env_.ipv6_socket = [] { return std::nullopt; };
    // The IPC questions would reach this user's server, not the one under test.
    env_.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return 0; };
    env_.retest_rendezvous = [] {};
  }
  void TearDown() override {
    kmr_common::config::testing::reset_process_state();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ServerProcessTest::TearDown();
  }
  // Connects and reads the first message; "hash" when it is the greeting.
  // With a password it then logs in: "peer_info" when the answer has it.
  std::string connect_and_greet(const std::shared_ptr<client::testing::RecordingSession>& s,
                                std::optional<ConnectOutcome>& kept,
                                std::optional<std::string> password = std::nullopt) {
    std::optional<std::string> result;
    auto greet = [&]() -> asio::awaitable<std::string> {
      // GCC 12 mishandles temporaries inside a co_await expression.
      std::shared_ptr<client::SessionInterface> session = s;
      auto starting = Client::start(device_id(), rz_->key_base64(), "", kmr::ConnType::DEFAULT_CONN, session, env_);
      auto o = co_await std::move(starting);
      if (!o.ok()) co_return std::string("start: ") + o.error();
      kept.emplace(std::move(o).value());
      auto f = co_await kept->stream.next_timeout(10000);
      if (!f.ok() || !*f) co_return "no greeting";
      auto m = kmr::Message::parse_from_bytes(**f);
      if (!m.ok() || !m->has_hash()) co_return "other";
      if (!password) co_return "hash";
      kmr::Message login = login_message(device_id(), *password, m->hash());
      // A file-transfer session: the server here has no display.
      login.mut_login_request().mut_file_transfer().dir = "/tmp";
      if (auto st = co_await kept->stream.send(login); !st.ok()) co_return "send: " + st.error();
      for (;;) {
        auto next = co_await kept->stream.next_timeout(10000);
        if (!next.ok() || !*next) co_return "no login response";
        auto r = kmr::Message::parse_from_bytes(**next);
        if (!r.ok() || !r->has_login_response()) continue;
        co_return r->login_response().has_peer_info() ? "peer_info" : "refused: " + r->login_response().error();
      }
    };
    // The KCP connection keeps the runtime busy: it stops when the greeting is in.
    asio::co_spawn(peer_io_, [&]() -> asio::awaitable<void> {
      auto g = greet();
      result.emplace(co_await std::move(g));
      peer_io_.stop();
    }, asio::detached);
    peer_io_.restart();
    peer_io_.run();
    return result.value_or("did not finish");
  }


  asio::io_context peer_io_;  // before env_ and the outcomes of a test body
  ReachEnv env_;
  std::optional<std::string> saved_home_;
};

TEST_F(ClientReachE2eTest, PunchedTcpStreamIsKeyed) {
  start_server();
  auto s = std::make_shared<client::testing::RecordingSession>(device_id());
  // The last time only the relay worked: a direct outcome clears the record.
  s->lc().peer_config.direct_failures = 1;
  ASSERT_TRUE(kmr_common::config::PeerConfig::store(s->lc().peer_config, device_id()).ok());
  std::optional<ConnectOutcome> o;
  EXPECT_EQ(connect_and_greet(s, o), "hash") << logs();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "TCP");
  EXPECT_TRUE(o->direct);
  EXPECT_TRUE(o->stream.is_keyed());
  EXPECT_TRUE(o->peer_key.has_value());
  EXPECT_TRUE(o->record_direct_result);
  EXPECT_FALSE(o->kcp.has_value());
  EXPECT_EQ(o->rendezvous_server, rz_->address());
  EXPECT_EQ(s->lc().peer_config.direct_failures, 0);
  EXPECT_EQ(kmr_common::config::PeerConfig::load(device_id()).direct_failures, 0);
}

TEST_F(ClientReachE2eTest, ForcedRelayMeetsTheServerOnTheRelay) {
  start_server();
  auto s = std::make_shared<client::testing::RecordingSession>(device_id());
  // Forced by the caller, so that no peer file exists.
  s->lc().initialize(device_id(), kmr::ConnType::DEFAULT_CONN, std::nullopt, true, std::nullopt, std::nullopt,
                     std::nullopt, "");
  ASSERT_TRUE(s->lc().relay_required);
  std::optional<ConnectOutcome> o;
  EXPECT_EQ(connect_and_greet(s, o), "hash") << logs();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "Relay");
  EXPECT_FALSE(o->direct);
  EXPECT_TRUE(o->stream.is_keyed());
  EXPECT_FALSE(o->record_direct_result);
  // Both first frames on the relay were the RequestRelays of one uuid.
  auto reqs = relay_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].uuid, reqs[1].uuid);
  const auto mine = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return !r.id.empty(); });
  ASSERT_NE(mine, reqs.end());
  EXPECT_EQ(mine->id, device_id());
  EXPECT_EQ(mine->licence_key, rz_->key_base64());
  EXPECT_FALSE(kmr_common::config::PeerConfig::exists(device_id()));  // forced relay records nothing
  auto ph = first_of(RzCase::kPunchHoleRequest);
  ASSERT_TRUE(ph.has_value());
  EXPECT_TRUE(ph->punch_hole_request().force_relay);
  EXPECT_EQ(static_cast<int>(ph->punch_hole_request().nat_type), 2);
}

TEST_F(ClientReachE2eTest, UdpPunchGivesAKcpStream) {
  LocalConfig::set_option("enable-udp-punch", "");
  LocalConfig::set_option("enable-tcp-punch", "N");
  LocalConfig::set_option("enable-webrtc", "");  // TCP punching is then off
  env_.udp_nat_test = client::udp_nat_test_of_the_program();
  start_server();
  auto s = std::make_shared<client::testing::RecordingSession>(device_id());
  std::optional<ConnectOutcome> o;
  EXPECT_EQ(connect_and_greet(s, o), "hash") << logs();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "UDP");
  EXPECT_TRUE(o->kcp.has_value());
  EXPECT_TRUE(o->stream.is_keyed());
}

TEST_F(ClientReachE2eTest, WebRtcAloneGivesADataChannelThatLogsIn) {
  auto stun = use_webrtc_only(options_);
  ASSERT_TRUE(stun.ok()) << stun.error();
  env_.webrtc_offer = client::program_reach_env().webrtc_offer;
  uid_ = 0;  // its password is set over this user's IPC
  start_server();
  set_password("e2e-Rtc-1");
  auto s = std::make_shared<client::testing::RecordingSession>(device_id());
  std::optional<ConnectOutcome> o;
  EXPECT_EQ(connect_and_greet(s, o, "e2e-Rtc-1"), "peer_info") << logs();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "WebRTC");
  EXPECT_TRUE(o->direct);  // host candidates on loopback, no TURN relay
  EXPECT_TRUE(o->stream.is_keyed());
  EXPECT_TRUE(o->peer_key.has_value());
  EXPECT_NE(o->stream.webrtc(), nullptr);
  auto ph = first_of(RzCase::kPunchHoleRequest);
  ASSERT_TRUE(ph.has_value());
  EXPECT_FALSE(ph->punch_hole_request().webrtc_sdp_offer.empty());
  EXPECT_EQ(ph->punch_hole_request().udp_port, 0);
  // The candidates went through the rendezvous server, the relay saw nothing.
  EXPECT_GT(rz_->ice_forwarded(), 0u);
  EXPECT_TRUE(relay_->requests().empty());
}

// WebRTC and TCP punching race; the device's WebRTC answer is lost on the
// way, so that leg could only wait out its time (here the 30 s relay
// fallback delay). The TCP punch that won is not held up by it: the
// password request comes at once. An ID nobody registered does not exist.
TEST_F(ClientReachE2eTest, ALostWebRtcAnswerNeverHoldsUpTheTcpPunch) {
  auto stun = use_webrtc_only(options_);
  ASSERT_TRUE(stun.ok()) << stun.error();
  LocalConfig::set_option("enable-tcp-punch", "");
  LocalConfig::set_option("relay-fallback-delay", "30");
  env_.webrtc_offer = client::program_reach_env().webrtc_offer;
  rz_->set_webrtc_answer_routed(false);
  start_server();
  auto s = std::make_shared<client::testing::RecordingSession>(device_id());
  std::optional<ConnectOutcome> o;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_and_greet(s, o), "hash") << logs();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(took.count(), 10000) << logs();  // 2 s expected on loopback
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->label, "TCP");
  o.reset();
  auto stranger = std::make_shared<client::testing::RecordingSession>("999999999");
  std::optional<std::string> error;
  asio::co_spawn(peer_io_, [&]() -> asio::awaitable<void> {
    std::shared_ptr<client::SessionInterface> session = stranger;
    auto starting = Client::start("999999999", rz_->key_base64(), "", kmr::ConnType::DEFAULT_CONN, session, env_);
    auto r = co_await std::move(starting);
    error.emplace(r.ok() ? "connected" : r.error());
    peer_io_.stop();
  }, asio::detached);
  peer_io_.restart();
  peer_io_.run();
  EXPECT_EQ(error.value_or("did not finish"), "ID does not exist");
  // The WebRTC attempt ran beside the TCP one (once: the won race cancelled it).
  size_t offers = 0;
  for (const auto& r : rz_->received()) {
    if (!r.message || !r.message->has_punch_hole_request()) continue;
    const auto& rq = r.message->punch_hole_request();
    offers += rq.id == device_id() && !rq.webrtc_sdp_offer.empty();
  }
  EXPECT_EQ(offers, 1u);
}

}  // namespace
}  // namespace marivolte::e2e
