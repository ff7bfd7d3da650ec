// The connect chain against the fake rendezvous server (and relay) on
// loopback: refusals, silent windows on a hand-moved clock, the token kept
// off links in clear, incoming-only mode, the relay request's attempts, and a
// relayed outcome against a scripted device recorded in the peer's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <functional>

#include "client/program_env.hpp"
#include "client/reach.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "protocol/key_exchange.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/fakes/relay_server/fake_relay_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/client/session_double.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::Result;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using veltrano::fakes::FakeRelayServer;
using veltrano::fakes::FakeRendezvousServer;
using RzCase = kmr::RendezvousMessage::UnionCase;

class ReachTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto rz = FakeRendezvousServer::start();
    ASSERT_TRUE(rz.ok()) << rz.error();
    rz_ = std::move(rz).value();
    session_ = std::make_shared<testing::RecordingSession>("123456789");
    env_.rendezvous_server = [a = rz_->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    env_.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return 0; };
    env_.retest_rendezvous = [] {};
    env_.ipv6_socket = [] { return std::nullopt; };
  }
  void TearDown() override {
    rz_.reset();
    LinkFixture::TearDown();
  }
  void use_manual_time() {
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
  }
  // Runs ready handlers, then moves the clock on.
  void step(std::chrono::milliseconds d) {
    io_.restart();
    while (io_.poll() > 0) {
    }
    time_.advance(d);
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  size_t count(RzCase c) const {
    size_t n = 0;
    for (const auto& r : rz_->received()) n += r.message && r.message->union_case() == c;
    return n;
  }
  kmr_common::testing::Pending<Result<ConnectOutcome>> start_client(std::string token = "") {
    return start(io_, Client::start("123456789", rz_->key_base64(), std::move(token), kmr::ConnType::DEFAULT_CONN,
                                    session_, env_));
  }
  std::string error_of(kmr_common::testing::Pending<Result<ConnectOutcome>>& p) {
    EXPECT_TRUE(run_until(io_, [&] { return p.done(); }));
    if (!p.done()) return "not done";
    return p.value().ok() ? "connected" : p.value().error();
  }

  std::unique_ptr<FakeRendezvousServer> rz_;
  std::shared_ptr<testing::RecordingSession> session_;
  ReachEnv env_;
  marivolte::testing::ManualTime time_;
};

TEST_F(ReachTest, RefusalsOfTheRendezvousServer) {
  const struct {
    kmr::PunchHoleResponse::Failure failure;
    std::string other;
    std::string error;
  } cases[] = {
      {static_cast<kmr::PunchHoleResponse::Failure>(0), "", "ID does not exist"},
      {static_cast<kmr::PunchHoleResponse::Failure>(2), "", "Remote desktop is offline"},
      {static_cast<kmr::PunchHoleResponse::Failure>(3), "", "Key mismatch"},
      {static_cast<kmr::PunchHoleResponse::Failure>(4), "", "Key overuse"},
      {static_cast<kmr::PunchHoleResponse::Failure>(9), "", "other punch hole failure"},
      {static_cast<kmr::PunchHoleResponse::Failure>(2), "Busy", "Busy"},
  };
  for (const auto& c : cases) {
    kmr::PunchHoleResponse r;
    r.failure = c.failure;
    r.other_failure = c.other;
    rz_->script_punch_refusal(r);
    auto p = start_client();
    EXPECT_EQ(error_of(p), c.error);
  }
  ASSERT_EQ(session_->directs.size(), std::size(cases));
  EXPECT_EQ(session_->directs.front(), std::nullopt);
  EXPECT_EQ(session_->received.front(), false);
  // What the request offered: TCP only (no UDP test, no IPv6, no WebRTC here).
  auto rec = rz_->received();
  auto req = std::find_if(rec.begin(), rec.end(), [](const auto& r) { return r.message && r.message->has_punch_hole_request(); });
  ASSERT_NE(req, rec.end());
  const auto& ph = req->message->punch_hole_request();
  EXPECT_EQ(ph.id, "123456789");
  EXPECT_EQ(ph.licence_key, rz_->key_base64());
  EXPECT_EQ(ph.version, "1.5.5");
  EXPECT_EQ(ph.udp_port, 0);
  EXPECT_FALSE(ph.force_relay);
  EXPECT_FALSE(req->secured);  // nothing secret in it
}

TEST_F(ReachTest, AnUnreachableServerGivesWayToTheOthers) {
  rz_->script_punch_refusal(kmr::PunchHoleResponse{});
  env_.rendezvous_server = [a = rz_->address()]() -> asio::awaitable<common::RendezvousChoice> {
    co_return common::RendezvousChoice{"127.0.0.1:1", {a}, true};
  };
  int retests = 0;
  env_.retest_rendezvous = [&] { ++retests; };
  auto p = start_client();
  EXPECT_EQ(error_of(p), "ID does not exist");
  EXPECT_EQ(retests, 1);
  EXPECT_EQ(count(RzCase::kPunchHoleRequest), 1u);
}

// With no background server to take the retest, the connecting process
// measures the configured servers itself and keeps the one that answers.
TEST_F(ReachTest, WithoutABackgroundServerTheRetestRunsHere) {
  rz_->script_punch_refusal(kmr::PunchHoleResponse{});
  const std::string unreachable = "127.0.0.1:1";
  auto c2 = kmr_common::config::Config2::get();
  c2.serial = 4;  // a server list of its own
  c2.options["rendezvous-servers"] = unreachable + "," + rz_->address();
  ASSERT_TRUE(kmr_common::config::Config2::set(c2));
  ASSERT_EQ(kmr_common::config::Config::get_rendezvous_server(), unreachable);
  env_.rendezvous_server = [&]() -> asio::awaitable<common::RendezvousChoice> {
    co_return common::RendezvousChoice{unreachable, {rz_->address()}, true};
  };
  env_.retest_rendezvous = nullptr;
  auto p = start_client();
  EXPECT_EQ(error_of(p), "ID does not exist");
  EXPECT_TRUE(run_until(io_, [&] { return kmr_common::config::Config::get_rendezvous_server() == rz_->address(); }));
}

// The punch waits for the UDP NAT test's port at most 400 ms after a fast
// connect, counted from the NAT-type question, then stops the test.
TEST_F(ReachTest, PunchWaitsForTheUdpPort) {
  use_manual_time();
  rz_->script_punch_refusal(kmr::PunchHoleResponse{});
  bool asked = false;
  env_.nat_type = [&](uint64_t) -> asio::awaitable<int32_t> {
    asked = true;
    co_return 0;
  };
  const struct {
    std::optional<int> answer_at_ms;
    int stopped_at_ms;
    int32_t udp_port;
  } cases[] = {{std::nullopt, 400, 0}, {150, 151, 40000}};
  for (const auto& c : cases) {
    asked = false;
    bool stopped = false;
    PunchAttempt a;
    a.peer_id = "123456789";
    a.rendezvous_server = rz_->address();
    a.key = rz_->key_base64();
    a.session = session_;
    a.udp = std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.udp_port = std::make_shared<UdpPortSlot>();
    a.stop_nat_test = [&] { stopped = true; };
    auto slot = a.udp_port;
    auto p = start(io_, Client::connect(std::move(a), env_));
    ASSERT_TRUE(rz_->wait_until([&] {
      step(std::chrono::milliseconds(0));
      return asked;
    }));
    int ms = 0;
    while (!stopped && ms < 1000) {
      if (c.answer_at_ms && ms == *c.answer_at_ms) slot->set(40000);
      step(std::chrono::milliseconds(1));
      ++ms;
    }
    EXPECT_EQ(ms, c.stopped_at_ms);
    EXPECT_EQ(error_of(p), "ID does not exist");
    auto rec = rz_->received();
    auto last = std::find_if(rec.rbegin(), rec.rend(), [](const auto& r) { return r.message && r.message->has_punch_hole_request(); });
    ASSERT_NE(last, rec.rend());
    EXPECT_EQ(last->message->punch_hole_request().udp_port, c.udp_port);
  }
}

TEST_F(ReachTest, ThreeSilentWindowsOfThreeSixAndNineSeconds) {
  use_manual_time();
  rz_->set_brokering_silent(true);
  auto p = start_client();
  ASSERT_TRUE(rz_->wait_until([&] { step(std::chrono::milliseconds(0)); return count(RzCase::kPunchHoleRequest) == 1; }));
  const struct {
    int64_t ms;
    size_t requests;
  } steps[] = {{2999, 1}, {1, 2}, {5999, 2}, {1, 3}, {8999, 3}};
  for (const auto& s : steps) {
    step(std::chrono::milliseconds(s.ms));
    EXPECT_TRUE(rz_->wait_until([&] { step(std::chrono::milliseconds(0)); return count(RzCase::kPunchHoleRequest) == s.requests; }))
        << "after +" << s.ms;
    EXPECT_FALSE(p.done());
  }
  step(std::chrono::milliseconds(1));
  EXPECT_EQ(error_of(p), "Failed to connect via rendezvous server: Please try later");
}

// The token and the switch code are secrets for the server: they never go
// over a link in clear, and a server that will not key the link gets nothing.
TEST_F(ReachTest, TokenAndSwitchCodeOnlyOverAKeyedLink) {
  kmr::PunchHoleResponse refuse;
  refuse.failure = static_cast<kmr::PunchHoleResponse::Failure>(2);
  rz_->script_punch_refusal(refuse);
  session_->lc().switch_uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  auto p = start_client("tok-1");
  EXPECT_EQ(error_of(p), "Remote desktop is offline");
  auto rec = rz_->received();
  auto req = std::find_if(rec.begin(), rec.end(), [](const auto& r) { return r.message && r.message->has_punch_hole_request(); });
  ASSERT_NE(req, rec.end());
  EXPECT_TRUE(req->secured);
  EXPECT_EQ(req->message->punch_hole_request().token, "tok-1");
  EXPECT_EQ(req->message->punch_hole_request().switch_code, session_->get_switch_uuid_hash());
  EXPECT_EQ(session_->get_switch_uuid_hash().size(), 44u);

  // A server that skips the key exchange, or signs with another key.
  for (auto fault : {veltrano::fakes::KxFault::kOtherMessageFirst, veltrano::fakes::KxFault::kCloseAtOnce,
                     veltrano::fakes::KxFault::kBadSignature}) {
    rz_->set_kx_script({fault, 1});
    const size_t before = count(RzCase::kPunchHoleRequest);
    auto q = start_client("tok-2");
    EXPECT_TRUE(error_of(q).starts_with("Failed to secure tcp: "));
    EXPECT_EQ(count(RzCase::kPunchHoleRequest), before);
    for (const auto& r : rz_->received()) {
      EXPECT_EQ(std::string(r.raw.view()).find("tok-2"), std::string::npos);
    }
  }
}

TEST_F(ReachTest, IncomingOnlyConnectsOnlyToSwitchSides) {
  kmr_common::config::hard_settings_map().set("conn-type", "incoming");
  kmr::PunchHoleResponse refuse;  // reached the server: the check passed
  rz_->script_punch_refusal(refuse);
  const std::string uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  const struct {
    std::optional<std::string> uuid;
    bool confirmed;
    bool changes_uuid;
    std::string error;
  } cases[] = {
      {std::nullopt, true, false, "Incoming only mode"},
      {"not-a-uuid", true, false, "Incoming only mode"},
      {uuid, false, false, "Incoming only mode"},
      {uuid, true, true, "Incoming only mode"},
      {uuid, true, false, "ID does not exist"},
  };
  for (const auto& c : cases) {
    session_->lc().switch_uuid = c.uuid;
    std::vector<std::pair<std::string, std::string>> asked;
    env_.check_switch_sides_uuid = [&, c](std::string id, std::string u) -> asio::awaitable<bool> {
      asked.emplace_back(id, u);
      if (c.changes_uuid) session_->lc().switch_uuid = "6a0e2c1d-4b7f-4e3a-9c2d-8f1b5e7a3d90";
      co_return c.confirmed;
    };
    auto p = start_client();
    EXPECT_EQ(error_of(p), c.error) << c.uuid.value_or("none");
    if (c.uuid == uuid) {
      EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"123456789", uuid}}));
    }
  }
}

TEST_F(ReachTest, IncomingOnlyBuildSwitchesSidesWhenTheBackgroundServerConfirms) {
  // A socket folder of this process's own.
  kmr_common::config::APP_NAME().set("VeltranoRT" + std::to_string(getpid()));
  kmr_common::config::hard_settings_map().set("conn-type", "incoming");
  kmr::PunchHoleResponse refuse;  // reached the server: the check passed
  rz_->script_punch_refusal(refuse);
  const std::string uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  env_.check_switch_sides_uuid = program_reach_env().check_switch_sides_uuid;
  ASSERT_TRUE(env_.check_switch_sides_uuid);
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    session_->lc().switch_uuid = uuid;
    marivolte::testing::FakeIpcServer server(
        kmr_common::config::ConfigPaths::ipc_path(""), [&](const ipc::Data& d) -> std::optional<ipc::Data> {
          const auto* q = std::get_if<ipc::data::SwitchSidesUuid>(&d);
          if (!q || q->uuid != uuid || q->text != "123456789") return std::nullopt;
          auto a = *q;
          a.valid = confirmed;
          return ipc::Data{a};
        });
    ASSERT_TRUE(server.listening());
    auto p = start_client();
    EXPECT_EQ(error_of(p), confirmed ? "ID does not exist" : "Incoming only mode");
    EXPECT_EQ(server.received().size(), 1u);
  }
  std::error_code ec;
  std::filesystem::remove_all(kmr_common::config::ipc_dir(geteuid(), ""), ec);
}

TEST_F(ReachTest, ThreeSilentRelayAnswersEndInTimeout) {
  use_manual_time();
  rz_->set_brokering_silent(true);
  RelayRequest rr{"relay.test", "123456789", rz_->address(), rz_->key_base64(), "", "", true,
                  kmr::ConnType::DEFAULT_CONN};
  auto p = start(io_, Client::request_relay(rr, env_));
  for (size_t n = 1; n <= 3; ++n) {
    EXPECT_TRUE(rz_->wait_until([&] { step(std::chrono::milliseconds(0)); return count(RzCase::kRequestRelay) == n; }));
    step(std::chrono::milliseconds(17999));
    EXPECT_FALSE(p.done());
    step(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(run_until(io_, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), "Timeout");
  std::set<std::string> uuids;
  for (const auto& r : rz_->received()) {
    if (r.message && r.message->has_request_relay()) uuids.insert(r.message->request_relay().uuid);
  }
  EXPECT_EQ(uuids.size(), 3u);  // a fresh uuid for each attempt
}

TEST_F(ReachTest, RelayUuidAndServerUnreachable) {
  const struct {
    std::string uuid;
    std::string error;
  } cases[] = {
      {std::string(129, 'a'), "invalid relay uuid (length 129)"},
      {"a.b", "invalid relay uuid (length 3)"},
      {"", "invalid relay uuid (length 0)"},
  };
  for (const auto& c : cases) {
    auto r = kmr_common::testing::run(io_, Client::connect_relay(c.uuid, "127.0.0.1:1", "1", "", true,
                                                                 kmr::ConnType::DEFAULT_CONN, env_));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = kmr_common::testing::run(io_, Client::connect_relay(std::string(128, 'a'), "127.0.0.1:1", "1", "", true,
                                                               kmr::ConnType::DEFAULT_CONN, env_));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to connect to relay server: ")) << r.error();
}

// A device played by the test: registered over TCP, it answers a PunchHole
// from a port nobody listens on (so the direct leg fails) and meets the
// requester on the relay when asked.
// What the device does on the relay once paired; by default it reads the
// requester's answer to no key.
using OnRelay = std::function<asio::awaitable<void>(kmr_common::Stream&)>;
asio::awaitable<void> scripted_device(std::string rz, std::string relay, std::string relay_key,
                                      std::shared_ptr<std::vector<kmr_common::Stream>> relayed,
                                      std::string webrtc_answer = "", kmr_common::Bytes pk = kmr_common::Bytes(),
                                      OnRelay on_relay = OnRelay()) {
  auto link = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
  if (!link.ok()) co_return;
  kmr_common::Stream s(std::move(link).value());
  kmr::RendezvousMessage reg;
  reg.mut_register_pk().id = "123456789";
  reg.mut_register_pk().pk = pk;  // vouched for in the answers when set
  (void)co_await s.send(reg);
  for (;;) {
    auto f = co_await s.next();
    if (!f.ok() || !f->has_value()) co_return;
    auto m = kmr::RendezvousMessage::parse_from_bytes(**f);
    if (!m.ok()) continue;
    if (m->has_punch_hole()) {
      auto c = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
      if (!c.ok()) co_return;
      kmr_common::Stream answer(std::move(c).value());
      kmr::RendezvousMessage sent;
      sent.mut_punch_hole_sent().socket_addr = m->punch_hole().socket_addr;
      sent.mut_punch_hole_sent().id = "123456789";
      sent.mut_punch_hole_sent().relay_server = relay;
      if (!m->punch_hole().webrtc_sdp_offer.empty()) sent.mut_punch_hole_sent().webrtc_sdp_answer = webrtc_answer;
      (void)co_await answer.send(sent);
    } else if (m->has_request_relay()) {
      auto r = co_await kmr_common::FramedStream::connect(relay, std::nullopt, 5000);
      if (!r.ok()) co_return;
      relayed->emplace_back(std::move(r).value());
      kmr_common::Stream& mine = relayed->back();
      kmr::RendezvousMessage rq;
      rq.mut_request_relay().uuid = m->request_relay().uuid;
      rq.mut_request_relay().licence_key = relay_key;
      (void)co_await mine.send(rq);
      auto c = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
      if (!c.ok()) co_return;
      kmr_common::Stream answer(std::move(c).value());
      kmr::RendezvousMessage resp;
      resp.mut_relay_response().socket_addr = m->request_relay().socket_addr;
      (void)co_await answer.send(resp);
      if (on_relay) {
        co_await on_relay(mine);
      } else {
        auto first = co_await mine.next_timeout(5000);  // the requester's answer to no key
        (void)first;
      }
    }
  }
}

TEST_F(ReachTest, RelayedAfterAFailedDirectLegIsRecordedInThePeerFile) {
  auto relay = FakeRelayServer::start(rz_->keys());
  ASSERT_TRUE(relay.ok()) << relay.error();
  rz_->set_relay_server((*relay)->address());
  auto relayed = std::make_shared<std::vector<kmr_common::Stream>>();
  relayed->reserve(8);
  asio::co_spawn(io_, scripted_device(rz_->address(), (*relay)->address(), (*relay)->key_base64(), relayed),
                 asio::detached);
  ASSERT_TRUE(rz_->wait_until([&] {
    step(std::chrono::milliseconds(0));
    return count(RzCase::kRegisterPk) == 1;
  }));
  auto p = start_client();
  ASSERT_TRUE(run_until(io_, [&] { return p.done(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(p.value().ok()) << p.value().error();
  ConnectOutcome& o = *p.value();
  EXPECT_EQ(o.label, "Relay");
  EXPECT_FALSE(o.direct);
  EXPECT_TRUE(o.record_direct_result);
  EXPECT_EQ(o.rendezvous_server, rz_->address());
  EXPECT_FALSE(o.stream.is_keyed());  // the server vouched for no key
  EXPECT_EQ(session_->lc().peer_config.direct_failures, 1);
  EXPECT_EQ(kmr_common::config::PeerConfig::load("123456789").direct_failures, 1);
  // Each side's first frame on the relay was its RequestRelay (recorded on
  // the relay's own thread).
  ASSERT_TRUE((*relay)->wait_until_paired(1));
  auto reqs = (*relay)->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].uuid, reqs[1].uuid);
  const auto mine = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.id == "123456789"; });
  ASSERT_NE(mine, reqs.end());
  EXPECT_EQ(mine->licence_key, rz_->key_base64());

  // Already 1: a relayed outcome writes nothing; forced relay never writes.
  EXPECT_EQ(direct_failures_update(false, 1), std::nullopt);
}

TEST_F(ReachTest, ARelayFrameBeforeTheVouchedDevicesSignedIdEndsTheAttemptWithNoAnswer) {
  auto relay = FakeRelayServer::start(rz_->keys());
  ASSERT_TRUE(relay.ok()) << relay.error();
  rz_->set_relay_server((*relay)->address());
  auto relayed = std::make_shared<std::vector<kmr_common::Stream>>();
  relayed->reserve(8);
  const auto device = kmr_common::config::KeyPair::generate();
  // The relay speaks first, asking for a clear stream; then it listens.
  auto after = std::make_shared<std::optional<std::string>>();
  OnRelay hostile = [after](kmr_common::Stream& s) -> asio::awaitable<void> {
    kmr::Message m;
    m.mut_hash().challenge = "in clear, please";
    (void)co_await s.send(m);
    auto f = co_await s.next_timeout(5000);
    *after = !f.ok() ? "error: " + f.error() : *f ? "a frame" : "closed";
  };
  asio::co_spawn(io_, scripted_device(rz_->address(), (*relay)->address(), (*relay)->key_base64(), relayed, "",
                                      kmr_common::Bytes(device.public_key.data(), device.public_key.size()), hostile),
                 asio::detached);
  ASSERT_TRUE(rz_->wait_until([&] {
    step(std::chrono::milliseconds(0));
    return count(RzCase::kRegisterPk) == 1;
  }));
  auto p = start_client();
  ASSERT_TRUE(run_until(io_, [&] { return p.done() && after->has_value(); }, std::chrono::seconds(20)));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), protocol::kKeyExchangeNotStarted);
  // Nothing went back to the relay: the requester dropped the stream.
  EXPECT_NE(**after, "a frame");
}

// An offer whose channel never opens; records what the attempt did with it.
class FakeOffer final : public WebRtcOffer {
 public:
  std::string local_sdp() const override { return "v=0 offer-with-fingerprint"; }
  std::string session_key() const override { return "sk-1"; }
  asio::awaitable<kmr_common::Status> set_remote_sdp(std::string sdp) override {
    answers.push_back(sdp);
    co_return kmr_common::ok_status();
  }
  asio::awaitable<kmr_common::Status> add_remote_candidate(std::string c) override {
    candidates.push_back(c);
    co_return kmr_common::ok_status();
  }
  void start_ice_bridge(kmr_common::Stream, std::string peer_id) override { bridged.push_back(peer_id); }
  Leg<LegResult> leg(uint64_t) override { return closed(); }
  static Leg<LegResult> closed() { co_return kmr_common::make_error("WebRTC channel closed"); }

  std::vector<std::string> answers, candidates, bridged;
};

class ReachWebRtcTest : public ReachTest {
 protected:
  void SetUp() override {
    ReachTest::SetUp();
    env_.webrtc_offer = [o = offer_](bool, uint64_t) -> asio::awaitable<Result<std::shared_ptr<WebRtcOffer>>> {
      co_return std::shared_ptr<WebRtcOffer>(o);
    };
  }
  std::vector<kmr::PunchHoleRequest> requests(bool* any_offer_in_clear = nullptr) const {
    std::vector<kmr::PunchHoleRequest> out;
    for (const auto& r : rz_->received()) {
      if (!r.message || !r.message->has_punch_hole_request()) continue;
      out.push_back(r.message->punch_hole_request());
      if (any_offer_in_clear && !r.secured && !out.back().webrtc_sdp_offer.empty()) *any_offer_in_clear = true;
    }
    return out;
  }
  std::shared_ptr<FakeOffer> offer_ = std::make_shared<FakeOffer>();
};

TEST_F(ReachWebRtcTest, TheOfferGoesOnlyOverAKeyedLink) {
  kmr::PunchHoleResponse refuse;
  refuse.failure = static_cast<kmr::PunchHoleResponse::Failure>(2);
  rz_->script_punch_refusal(refuse);
  auto p = start_client();
  EXPECT_EQ(error_of(p), "Remote desktop is offline");
  bool in_clear = false;
  auto reqs = requests(&in_clear);
  ASSERT_EQ(reqs.size(), 2u);  // the WebRTC attempt and the TCP-only one
  EXPECT_FALSE(in_clear);
  const auto with_offer = std::count_if(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.webrtc_sdp_offer == "v=0 offer-with-fingerprint";
  });
  EXPECT_EQ(with_offer, 1);

  // A server that will not key the link: the attempt goes on without WebRTC.
  for (auto fault : {veltrano::fakes::KxFault::kOtherMessageFirst, veltrano::fakes::KxFault::kBadSignature}) {
    rz_->set_kx_script({fault, 1});
    auto q = start_client();
    EXPECT_EQ(error_of(q), "Remote desktop is offline");
  }
  in_clear = false;
  reqs = requests(&in_clear);
  EXPECT_EQ(reqs.size(), 6u);
  EXPECT_FALSE(in_clear);
  for (const auto& r : rz_->received()) {
    if (!r.secured) {
      EXPECT_EQ(std::string(r.raw.view()).find("offer-with-fingerprint"), std::string::npos);
    }
  }
}

TEST_F(ReachWebRtcTest, TheAnswerIsAppliedAndAClosedChannelFallsBackToTheRelay) {
  kmr_common::config::LocalConfig::set_option("relay-fallback-delay", "0.05");
  auto relay = FakeRelayServer::start(rz_->keys());
  ASSERT_TRUE(relay.ok()) << relay.error();
  rz_->set_relay_server((*relay)->address());
  auto relayed = std::make_shared<std::vector<kmr_common::Stream>>();
  relayed->reserve(8);
  asio::co_spawn(io_, scripted_device(rz_->address(), (*relay)->address(), (*relay)->key_base64(), relayed, "v=0 answer"),
                 asio::detached);
  ASSERT_TRUE(rz_->wait_until([&] {
    step(std::chrono::milliseconds(0));
    return count(RzCase::kRegisterPk) == 1;
  }));
  auto p = start_client();
  ASSERT_TRUE(run_until(io_, [&] { return p.done(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(p.value().ok()) << p.value().error();
  EXPECT_EQ(p.value()->label, "Relay");
  EXPECT_FALSE(p.value()->direct);
  EXPECT_EQ(offer_->answers, std::vector<std::string>{"v=0 answer"});
  EXPECT_EQ(offer_->bridged, std::vector<std::string>{"123456789"});
}

}  // namespace
}  // namespace marivolte::client
