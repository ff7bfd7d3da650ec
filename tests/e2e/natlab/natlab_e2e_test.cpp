// The two sides across real NATs: a `veltrano --server` in host b behind
// nat-b, the controlling program in host a behind nat-a (or in b2 beside b),
// the fake rendezvous and relay servers on the wan. On loopback every punch
// works; here a leg only comes up when the traversal really works.
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <fstream>

#include "kmr_common/transport/addr_mangle.hpp"
#include "tests/e2e/natlab/lab.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/stun/stun_server.hpp"

namespace marivolte::e2e {
namespace {

using natlab::Host;
using natlab::LabShape;
using natlab::NatKind;
using natlab::NatLab;

constexpr const char* kPassword = "natlab-Pass-7";

// The one kind of punch the controlling side offers.
enum class Kind { kTcp, kUdp, kWebRtc };

struct PeerOutput {
  std::optional<int> status;
  std::map<std::string, std::string> facts;  // "name: value" lines
  std::string text;
  std::string operator[](const std::string& k) const {
    auto it = facts.find(k);
    return it == facts.end() ? "" : it->second;
  }
};

class NatLabTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = NatLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    ServerProcessTest::TearDown();  // processes and servers first: they hold the namespaces
    stun_.reset();
    lab_.reset();
  }

  // The lab, with the rendezvous and relay servers on the wan and the server
  // to start in host b.
  void build(LabShape shape) {
    auto lab = NatLab::create(shape);
    ASSERT_TRUE(lab.ok()) << lab.error();
    lab_ = std::move(lab).value();
    std::string failure;
    auto st = lab_->run_in(Host::kWan, [&] {
      rz_.reset();
      relay_.reset();
      auto rz = FakeRendezvousServer::start(natlab::kServerIp);
      if (!rz.ok()) return void(failure = rz.error());
      rz_ = std::move(rz).value();
      auto relay = FakeRelayServer::start(rz_->keys(), natlab::kServerIp);
      if (!relay.ok()) return void(failure = relay.error());
      relay_ = std::move(relay).value();
    });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(failure, "");
    rz_->set_relay_server(relay_->address());
    // The STUN server of the WebRTC case, on the wan beside the others.
    st = lab_->run_in(Host::kWan, [&] {
      auto stun = veltrano::fakes::StunServer::start(natlab::kServerIp);
      if (!stun.ok()) return void(failure = stun.error());
      stun_ = std::move(stun).value();
    });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(failure, "");
    options_["ice-servers"] = stun_->url();
    options_["custom-rendezvous-server"] = rz_->address();
    options_["key"] = rz_->key_base64();
    options_["relay-server"] = relay_->address();
    netns_path_ = lab_->netns_path(Host::kB);
  }
  // The server in b, registered, its NAT type known, its password set.
  void start_b() {
    start_server();
    ASSERT_TRUE(logged("Tested nat type:", 30s)) << logs();
    set_password(kPassword);
  }

  // The controlling program started in `host`, in a home of its own.
  struct RunningPeer {
    pid_t pid;
    fs::path home;
  };
  RunningPeer start_peer(Host host, std::vector<std::string> extra) {
    const fs::path home = home_ / ("peer-" + std::to_string(peers_++));
    fs::create_directories(home);
    std::vector<std::string> args{"--rendezvous", rz_->address(), "--key", rz_->key_base64()};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = spawn_process({NATLAB_PEER_EXE, args, home, "", 0, lab_->netns_path(host)});
    children_.push_back(pid);
    return {pid, home};
  }
  // Runs the controlling program in `host` to its end.
  PeerOutput run_peer(Host host, std::vector<std::string> extra) { return finish_peer(start_peer(host, std::move(extra))); }
  // Waits for a started program's end and reads what it said.
  PeerOutput finish_peer(const RunningPeer& peer) {
    const fs::path& home = peer.home;
    PeerOutput out;
    out.status = wait_exit(peer.pid, 90s);
    // Its output first (the facts), then its log for the failure messages.
    std::string log;
    for (auto& p : fs::recursive_directory_iterator(home)) {
      if (!p.is_regular_file()) continue;
      std::ifstream f(p.path());
      std::string text(std::istreambuf_iterator<char>(f), {});
      if (p.path().filename().string().starts_with("out-")) {
        out.text = text + out.text;
      } else {
        log += text;
      }
    }
    std::istringstream lines(out.text);
    for (std::string l; std::getline(lines, l);) {
      if (auto c = l.find(": "); c != std::string::npos && !l.starts_with("[")) out.facts[l.substr(0, c)] = l.substr(c + 2);
    }
    out.text += "--- controlling side's log:\n" + log;
    return out;
  }
  std::vector<std::string> connect_args(Kind kind) const {
    std::vector<std::string> args{"--id", device_id(), "--password", kPassword};
    if (kind == Kind::kUdp) args.push_back("--udp");
    if (kind == Kind::kWebRtc) args.insert(args.end(), {"--webrtc", stun_->url()});
    return args;
  }
  PeerOutput connect_from(Host host, Kind kind) { return run_peer(host, connect_args(kind)); }

  std::vector<kmr_common::SocketAddr> sources_of(RzCase c) const {
    std::vector<kmr_common::SocketAddr> out;
    for (const auto& r : rz_->received()) {
      if (r.message && r.message->union_case() == c) out.push_back(r.from);
    }
    return out;
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<veltrano::fakes::StunServer> stun_;
  int peers_ = 0;
};

TEST_F(NatLabTest, NatTypeTestTellsTheConeFromTheSymmetricRouter) {
  struct Case {
    NatKind kind;
    const char* type;
  };
  for (const Case& c :
       {Case{NatKind::kPortRestricted, "1"}, Case{NatKind::kFullCone, "1"}, Case{NatKind::kSymmetric, "2"}}) {
    build({c.kind, NatKind::kPortRestricted});
    if (HasFatalFailure()) return;
    auto out = run_peer(Host::kA, {});
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out["nat_type"], c.type) << out.text;
    // Both test connections came through nat-a.
    auto seen = sources_of(RzCase::kTestNatRequest);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.ip.to_string(), natlab::kNatAIp);
    rz_.reset();
    relay_.reset();
    stun_.reset();
    lab_.reset();
  }
}

struct LegCase {
  const char* name;
  LabShape shape;
  Kind kind;
  const char* leg;
};

class NatLabLegTest : public NatLabTest, public ::testing::WithParamInterface<LegCase> {};

TEST_P(NatLabLegTest, ConnectsOverTheLegTheRulesPick) {
  const LegCase& c = GetParam();
  build(c.shape);
  if (HasFatalFailure()) return;
  start_b();
  if (HasFatalFailure()) return;
  auto out = connect_from(Host::kA, c.kind);
  EXPECT_EQ(out.status, 0) << out.text << logs();
  EXPECT_EQ(out["leg"], c.leg) << out.text << logs();
  EXPECT_EQ(out["keyed"], "1");
  EXPECT_EQ(out["login"], "ok");
  // The rendezvous server saw both sides only through their NATs.
  for (const auto& s : sources_of(RzCase::kPunchHoleRequest)) EXPECT_EQ(s.ip.to_string(), natlab::kNatAIp);
  for (const auto& s : sources_of(RzCase::kRegisterPeer)) EXPECT_EQ(s.ip.to_string(), natlab::kNatBIp);
  if (std::string(c.leg) == "Relay") {
    EXPECT_EQ(out["direct"], "0");
    EXPECT_TRUE(relay_->wait_until_paired(1));
    // The relay carried the sealed login: the request's my_id never shows.
    const std::string spliced = relay_->spliced();
    EXPECT_GT(spliced.size(), 200u);
    EXPECT_EQ(spliced.find("987654321"), std::string::npos);
  } else {
    EXPECT_EQ(out["direct"], "1");
    EXPECT_TRUE(relay_->requests().empty());
  }
  if (std::string(c.leg) == "WebRTC") {
    // The candidates crossed the rendezvous server, both ways.
    EXPECT_GE(rz_->ice_forwarded(), 2u) << logs();
    EXPECT_FALSE(sources_of(RzCase::kIceCandidate).empty());
    for (const auto& s : sources_of(RzCase::kIceCandidate)) {
      EXPECT_TRUE(s.ip.to_string() == natlab::kNatAIp || s.ip.to_string() == natlab::kNatBIp) << s.to_string();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Legs, NatLabLegTest,
    ::testing::Values(
        LegCase{"UdpPunchAcrossTwoFullConeNats", {NatKind::kFullCone, NatKind::kFullCone}, Kind::kUdp, "UDP"},
        LegCase{"TcpPunchAcrossTwoFullConeNats", {NatKind::kFullCone, NatKind::kFullCone}, Kind::kTcp, "TCP"},
        LegCase{"WebRtcAcrossTwoFullConeNats", {NatKind::kFullCone, NatKind::kFullCone}, Kind::kWebRtc, "WebRTC"},
        LegCase{"RelayWhenTheControllingNatIsSymmetric", {NatKind::kSymmetric, NatKind::kPortRestricted}, Kind::kUdp,
                "Relay"},
        LegCase{"RelayWhenTheDevicesNatIsSymmetric", {NatKind::kPortRestricted, NatKind::kSymmetric}, Kind::kUdp,
                "Relay"}),
    [](const auto& p) { return std::string(p.param.name); });

// Plain masquerade on both sides, the Linux default: each kind punches and
// carries the login over the direct stream in 19 runs of 20 or more. The
// runs of a kind go a few at a time, each with its own mappings through
// nat-a; WebRTC ones two at a time: each runs a media stack on both sides,
// and five at once on a loaded machine outran the leg's connect deadline.
TEST_F(NatLabTest, EachKindPunchesAcrossTwoMasqueradeNats) {
  constexpr int kRuns = 20;
  build({});
  if (HasFatalFailure()) return;
  start_b();
  if (HasFatalFailure()) return;
  struct Case {
    Kind kind;
    const char* leg;
    int atOnce;
  };
  for (const Case& c : {Case{Kind::kUdp, "UDP", 5}, Case{Kind::kTcp, "TCP", 5}, Case{Kind::kWebRtc, "WebRTC", 2}}) {
    int passed = 0;
    std::string failure;
    const size_t relays_before = relay_->requests().size();
    for (int i = 0; i < kRuns; i += c.atOnce) {
      std::vector<RunningPeer> batch;
      for (int j = i; j < std::min(kRuns, i + c.atOnce); ++j) batch.push_back(start_peer(Host::kA, connect_args(c.kind)));
      for (const RunningPeer& p : batch) {
        auto out = finish_peer(p);
        const bool direct = out.status == 0 && out["leg"] == c.leg && out["direct"] == "1" && out["keyed"] == "1" &&
                            out["login"] == "ok";
        if (direct) {
          ++passed;
        } else if (failure.empty()) {
          failure = out.text;
        }
      }
    }
    std::printf("%s punch across two masquerade NATs: %d of %d runs direct\n", c.leg, passed, kRuns);
    EXPECT_GE(passed, kRuns - 1) << c.leg << ", the first failed run:\n" << failure << logs();
    // Runs that went direct asked nothing of the relay.
    if (passed == kRuns) {
      EXPECT_EQ(relay_->requests().size(), relays_before) << c.leg;
    }
  }
}

TEST_F(NatLabTest, BehindTheSameNatTheConnectionCrossesTheLan) {
  build({});
  if (HasFatalFailure()) return;
  start_b();
  if (HasFatalFailure()) return;
  auto out = connect_from(Host::kB2, Kind::kTcp);
  EXPECT_EQ(out.status, 0) << out.text << logs();
  EXPECT_EQ(out["leg"], "TCP") << out.text << logs();
  EXPECT_EQ(out["direct"], "1");
  EXPECT_EQ(out["login"], "ok");
  // One public address for both, so the server asked b for its local one.
  for (const auto& s : sources_of(RzCase::kPunchHoleRequest)) EXPECT_EQ(s.ip.to_string(), natlab::kNatBIp);
  auto la = first_of(RzCase::kLocalAddr);
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(kmr_common::AddrMangle::decode(la->local_addr().local_addr.span()).ip.to_string(), natlab::kHostBIp);
  EXPECT_FALSE(first_of(RzCase::kPunchHoleSent).has_value());
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(NatLabTest, AStrangersDatagramToTheDevicesMappingChangesNothing) {
  build({});
  if (HasFatalFailure()) return;
  start_b();
  if (HasFatalFailure()) return;
  auto regs = sources_of(RzCase::kRegisterPeer);
  ASSERT_FALSE(regs.empty());
  const kmr_common::SocketAddr mapping = regs.back();
  const size_t before = rz_->received().size();
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t punches_before = count(logs(), "Punch");
  // A PunchHole naming the stranger, sent to b's registration mapping from
  // another address of the wan.
  std::optional<size_t> answered;
  bool barrier_answered = false;
  auto st = lab_->run_in(Host::kWan, [&] {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v4());
    s.bind({asio::ip::make_address(natlab::kStrangerIp), 0});
    kmr::RendezvousMessage m;
    auto& ph = m.mut_punch_hole();
    ph.socket_addr = kmr_common::AddrMangle::encode(kmr_common::SocketAddr::from(s.local_endpoint()));
    ph.udp_port = s.local_endpoint().port();
    auto bytes = m.write_to_bytes();
    if (!bytes.ok()) return;
    for (int i = 0; i < 3; ++i) s.send_to(asio::buffer(bytes->data(), bytes->size()), mapping.udp());
    // The barrier: b reads its mapping's datagrams in order, so once it has
    // answered the server's request_pk sent after them, it has taken (and
    // would have answered) the stranger's.
    const auto pks = [&] {
      size_t n = 0;
      for (const auto& r : rz_->received()) n += r.message && r.message->has_register_pk();
      return n;
    };
    const size_t pks_before = pks();
    barrier_answered = rz_->push(*FakeRendezvousServer::register_peer_response(true)) &&
                       rz_->wait_until([&] { return pks() > pks_before; });
    s.non_blocking(true);
    std::array<uint8_t, 1500> buf{};
    boost::system::error_code ec;
    asio::ip::udp::endpoint from;
    const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) answered = n;
  });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(barrier_answered) << logs();
  EXPECT_FALSE(answered.has_value());
  // Nothing went to the rendezvous server about it, and b did not act.
  const auto at_rz = rz_->received();
  for (size_t i = before; i < at_rz.size(); ++i) {
    const auto& r = at_rz[i];
    if (!r.message) continue;
    EXPECT_TRUE(r.message->has_register_peer() || r.message->has_register_pk()) << r.message->debug_string();
  }
  const std::string after = logs();
  EXPECT_EQ(count(after, "Punch"), punches_before) << after;
  EXPECT_EQ(after.find(natlab::kStrangerIp), std::string::npos) << after;
}

}  // namespace
}  // namespace marivolte::e2e

namespace marivolte::e2e {
namespace {

TEST(NatLabLeftovers, OnlyTheLabsOfEndedRunsAreRemoved) {
  if (auto why = NatLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // A run still going: a child of this test's own, until its pipe closes
  // (the parent process is shared by copies of this test run at once).
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = ::fork();
  if (running == 0) {
    ::close(hold[1]);
    char c = 0;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  ASSERT_GT(running, 0);
  const std::string dead = "natlab-" + std::to_string(ended) + "-0-wan";
  const std::string live = "natlab-" + std::to_string(running) + "-0-wan";
  const std::string foreign = "natlabx-" + std::to_string(ended);
  for (const auto& n : {dead, live, foreign}) EXPECT_TRUE(natlab::run_tool({"ip", "netns", "add", n}).ok()) << n;
  NatLab::remove_leftovers();
  EXPECT_FALSE(fs::exists("/run/netns/" + dead));
  EXPECT_TRUE(fs::exists("/run/netns/" + live));
  EXPECT_TRUE(fs::exists("/run/netns/" + foreign));
  for (const auto& n : {dead, live, foreign}) (void)natlab::run_tool({"ip", "netns", "del", n});
  ::close(hold[1]);
  ::waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace marivolte::e2e
