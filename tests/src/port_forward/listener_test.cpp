// The listener and the login loop of a connection step against a scripted
// controlled side: the loopback bind, the RDP client's start, the commands,
// and the login with its pending login, delay probe, time-out and reset.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/kcp_leg.hpp"
#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "port_forward/listener.hpp"
#include "port_forward_mux/tunnel.hpp"
#include "protocol/random.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "protocol/login_password.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/peer_rules.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/config/config.hpp"
#include "trusted_devices/client.hpp"
#include "tests/fakes/platform/recording_commands.hpp"
#include "tests/src/port_forward/forward_session.hpp"

namespace marivolte::port_forward::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using client::SessionCommand;
using namespace std::chrono_literals;

kmr_common::SecretKey32 test_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}
kmr_common::KeyExchangeTranscript test_transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 5);
  t.second_public_key.assign(32, 6);
  t.offered_version = 1;
  t.version = 1;
  return t;
}

// The first message of the controlled side.
kmr::Message hash_message() {
  kmr::Hash h;
  h.salt = "salt";
  h.challenge = "challenge";
  kmr::Message m;
  m.set_hash(std::move(h));
  return m;
}

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    env_.timers = &timers_;
    env_.commands = &commands_;
    // Most steps here run on a clear loopback stream; the question itself
    // has a test of its own.
    env_.insecure_check = [](client::SessionCommandReceiver&) -> asio::awaitable<bool> { co_return true; };
    // Each connection step gets a fresh loopback stream; the test keeps its other end.
    env_.connect = [this](std::string, std::string, std::string, kmr::ConnType type,
                          std::shared_ptr<client::SessionInterface>)
        -> asio::awaitable<kmr_common::Result<client::ConnectOutcome>> {
      types_.push_back(type);
      if (!connect_error_.empty()) co_return kmr_common::make_error(connect_error_);
      if (over_kcp_) co_return co_await kcp_connect();
      auto [mine, theirs] = socket_pair();
      auto ours = kmr_common::FramedStream::from_socket(std::move(mine), timers_);
      auto peer = kmr_common::FramedStream::from_socket(std::move(theirs));
      peers_.emplace_back(std::move(peer).value());
      kmr_common::Stream stream(std::move(ours).value());
      if (host_key_) {
        // Keyed both ways with one key, as after an exchange with a vouched host.
        EXPECT_TRUE(stream.set_key_for_version(test_key(), true, test_transcript()).ok());
        EXPECT_TRUE(peers_.back().set_key_for_version(test_key(), false, test_transcript()).ok());
      }
      co_return client::ConnectOutcome{std::nullopt, std::move(stream), "TCP", true,
                                       host_key_, feedback_, rendezvous_server_, false};
    };
  }
  ~ForwardTest() override {
    channel_.reset();
    io_.restart();
    io_.run_for(200ms);
    peers_.clear();
    kcp_peers_.clear();
    io_.restart();
    io_.run_for(50ms);
  }
  // The "UDP" leg over loopback: the connect chain's KCP leg against the
  // controlled side's punch and KCP accept; the test keeps the accepted end.
  asio::awaitable<kmr_common::Result<client::ConnectOutcome>> kcp_connect() {
    const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    auto ours = std::make_shared<udp::socket>(io_, loopback);
    auto theirs = std::make_shared<udp::socket>(io_, loopback);
    theirs->connect(ours->local_endpoint());
    auto accept = [](ForwardTest* t, std::shared_ptr<udp::socket> s) -> asio::awaitable<void> {
      auto punched = co_await rendezvous_link::udp_punch(s, true, protocol::system_random(), t->timers_);
      if (!punched.ok() || !*punched) co_return;
      auto accepted = co_await kcp_sys::KcpStream::accept(s, std::chrono::seconds(5), **punched);
      if (!accepted.ok()) co_return;
      t->kcp_peers_.push_back(std::make_unique<kcp_sys::KcpPeerStream>(std::move(accepted).value()));
      t->peers_.push_back(kcp_sys::make_kcp_peer_stream(std::move(t->kcp_peers_.back()->stream),
                                                        kmr_common::SocketAddr::from(s->local_endpoint())));
    };
    asio::co_spawn(io_, accept(this, theirs), asio::detached);
    client::KcpLegEnv env;
    env.timers = &timers_;
    auto leg = co_await client::connect_kcp(ours, kmr_common::SocketAddr::from(theirs->local_endpoint()), 3000, env);
    if (!leg.ok()) co_return kmr_common::make_error(leg.error());
    client::KcpLeg l = std::move(leg).value();
    client::ConnectOutcome o{std::move(l.kcp), std::move(l.stream), "UDP", true, std::nullopt, 0, "", false};
    co_return o;
  }
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    return {acceptor_.accept(), std::move(client)};
  }
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(1ms);
    }
    return true;
  }
  // Results that are not default-constructible cannot go through a future.
  template <class T>
  using Slot = std::shared_ptr<std::optional<T>>;
  template <class T>
  Slot<T> spawn(asio::awaitable<T> a) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, [slot, a = std::move(a)]() mutable -> asio::awaitable<void> {
      slot->emplace(co_await std::move(a));
    }, asio::detached);
    return slot;
  }
  template <class T>
  static bool ready(const Slot<T>& s) {
    return s->has_value();
  }
  StepInputs inputs() {
    StepInputs in;
    in.peer_id = "127.0.0.1:21118";
    in.preset_password = protocol::SecretText("preset");
    in.session = session_;
    in.commands = &channel_->receiver;
    in.remote_host = "10.0.0.5";
    in.remote_port = 3306;
    in.close_requested = &close_requested_;
    return in;
  }
  // The peer's side: sends `m`, or reads the next message.
  void peer_send(size_t i, kmr::Message m) {
    asio::co_spawn(io_, [this, i, m]() -> asio::awaitable<void> { (void)co_await peers_[i].send(m); }, asio::detached);
  }
  std::optional<kmr::Message> peer_read(size_t i) {
    auto f = spawn(peers_[i].next());
    if (!run_until([&] { return ready(f); })) return std::nullopt;
    auto frame = std::move(**f);
    if (!frame.ok() || !*frame) return std::nullopt;
    auto m = kmr::Message::parse_from_bytes(**frame);
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  }

  // The controlled side's part of a login: the challenge, then a successful
  // answer (multiplexing when `mux`).
  void peer_logs_in(size_t i, bool mux = true) {
    peer_send(i, hash_message());
    auto login = peer_read(i);
    ASSERT_TRUE(login && login->has_login_request());
    kmr::LoginResponse r;
    r.mut_peer_info().features.mut().port_forward_mux = mux;
    kmr::Message ok;
    ok.set_login_response(std::move(r));
    peer_send(i, ok);
  }
  // A listener on a free loopback port; the port.
  uint16_t start_listener() {
    uint16_t port = 0;
    {
      tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    ListenerArgs a{"127.0.0.1:21118", {}, port, "10.0.0.5", 3306, std::move(channel_->receiver), "", "", session_,
                   std::nullopt};
    listener_ = spawn(run_port_forward_listener(std::move(a), env_));
    EXPECT_TRUE(run_until([&] { return logs_.contains("listening on port 127.0.0.1:" + std::to_string(port)); }));
    return port;
  }
  tcp::socket local_client(uint16_t port) {
    tcp::socket c(io_);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return c;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  kmr_common::ManualTimers timers_;
  fakes::RecordingCommands commands_;
  PortForwardEnv env_;
  std::vector<kmr::ConnType> types_;
  std::string connect_error_;
  int32_t feedback_ = 0;
  std::string rendezvous_server_;
  // Set: the streams are keyed and the host's key was vouched for.
  std::optional<protocol::PublicKey32> host_key_;
  bool over_kcp_ = false;
  std::vector<std::unique_ptr<kcp_sys::KcpPeerStream>> kcp_peers_;
  Slot<kmr_common::Status> listener_;
  std::deque<kmr_common::Stream> peers_;
  std::shared_ptr<ForwardSession> session_ = std::make_shared<ForwardSession>("127.0.0.1:21118");
  std::optional<client::CommandChannel> channel_{client::make_session_command_channel(io_.get_executor())};
  bool close_requested_ = false;
  kmr_common::log::ScopedCapture logs_;
};


TEST_F(ForwardTest, ALoginBeforeTheFirstHashIsUsedAndTheLaterOneWins) {
  channel_->sender.send(SessionCommand::Login{"", "", "first", false});
  channel_->sender.send(SessionCommand::Login{"", "", "second", false});
  auto [mine, theirs] = socket_pair();
  auto in = inputs();
  auto done = spawn(connect_and_login(in, mine, true, env_));
  // The local client starts sending during the login.
  asio::write(theirs, asio::buffer("early", 5));
  ASSERT_TRUE(run_until([&] { return !peers_.empty(); }));
  kmr::Message probe;
  probe.mut_test_delay().time = 7;
  peer_send(0, probe);
  auto echoed = peer_read(0);
  ASSERT_TRUE(echoed && echoed->has_test_delay());
  EXPECT_EQ(echoed->test_delay().time, 7);

  peer_send(0, hash_message());
  auto login = peer_read(0);
  ASSERT_TRUE(login && login->has_login_request());
  const auto& lr = login->login_request();
  const auto want = protocol::password_answer_from_hash(protocol::password_hash("second", "salt"), "challenge");
  EXPECT_EQ(lr.password, kmr_common::Bytes(want.span()));
  ASSERT_TRUE(lr.has_port_forward());
  EXPECT_EQ(lr.port_forward().host, "10.0.0.5");
  EXPECT_EQ(lr.port_forward().port, 3306);
  EXPECT_TRUE(lr.port_forward().multiplex);

  kmr::LoginResponse r;
  r.mut_peer_info().features.mut().port_forward_mux = true;
  kmr::Message ok;
  ok.set_login_response(std::move(r));
  peer_send(0, ok);
  ASSERT_TRUE(run_until([&] { return ready(done); }));
  auto out = std::move(**done);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->has_value());
  EXPECT_TRUE((*out)->peer_multiplexes);
  EXPECT_EQ(std::string((*out)->local_buffer.begin(), (*out)->local_buffer.end()), "early");
  EXPECT_EQ(types_, std::vector<kmr::ConnType>{kmr::ConnType::PORT_FORWARD});
  EXPECT_EQ(session_->logins(), 1);
}

// A port forward by address that is not sealed asks the person first, as
// every session kind does: until the answer the peer gets nothing, not even
// the login; only Continue lets the login out.
TEST_F(ForwardTest, AnUnsealedAddressSessionAsksBeforeItsLoginLeaves) {
  struct Case {
    const char* what;
    SessionCommand answer;
    bool goes_on;
  };
  const std::vector<Case> cases{{"Continue", SessionCommand{SessionCommand::ContinueInsecureConnection{}}, true},
                                {"Disconnect", SessionCommand{SessionCommand::AbortInsecureConnection{}}, false},
                                {"closed", SessionCommand{SessionCommand::Close{}}, false}};
  env_.insecure_check = {};  // the production question
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    close_requested_ = false;
    channel_.emplace(client::make_session_command_channel(io_.get_executor()));
    auto [mine, theirs] = socket_pair();
    auto in = inputs();
    const size_t boxes = session_->boxes().size();
    auto done = spawn(connect_and_login(in, mine, true, env_));
    ASSERT_TRUE(run_until([&] { return session_->boxes().size() > boxes; }));
    EXPECT_EQ(session_->boxes().back().type, "insecure-connection-nocancel-hasclose");
    const size_t peer = peers_.size() - 1;
    peer_send(peer, hash_message());
    channel_->sender.send(c.answer);
    // The first frame the peer gets after the question: the login, or the end.
    auto first = peer_read(peer);
    if (c.goes_on) {
      ASSERT_TRUE(first && first->has_login_request());
      const auto want = protocol::password_answer_from_hash(protocol::password_hash("preset", "salt"), "challenge");
      EXPECT_EQ(first->login_request().password, kmr_common::Bytes(want.span()));
      peers_.pop_back();  // the step ends with its stream
      ASSERT_TRUE(run_until([&] { return ready(done); }));
      continue;
    }
    EXPECT_FALSE(first.has_value()) << static_cast<int>(first->union_case());
    ASSERT_TRUE(run_until([&] { return ready(done); }));
    ASSERT_TRUE((*done)->ok());
    EXPECT_FALSE((*done)->value().has_value());
    EXPECT_TRUE(close_requested_);
  }
}

// A home of its own: the trusted-device credentials live in the peer's settings.
class ForwardHomeTest : public ForwardTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pf_home_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* h = std::getenv("HOME");
    saved_ = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    kmr_common::config::testing::reset_process_state();
  }
  void TearDown() override {
    kmr_common::config::testing::reset_process_state();
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::string home_;
  std::optional<std::string> saved_;
};

TEST_F(ForwardHomeTest, ATrustedDeviceGrantLogsInWithoutTheCodeAndATrustedAnswerIsKept) {
  host_key_ = protocol::PublicKey32{};
  host_key_->fill(9);
  const std::string peer = "127.0.0.1:21118";
  auto login_round = [&](auto&& host) {
    auto [mine, theirs] = socket_pair();
    const size_t before = peers_.size();
    auto in = inputs();  // the login refers to it until it ends
    auto done = spawn(connect_and_login(in, mine, true, env_));
    EXPECT_TRUE(run_until([&] { return peers_.size() == before + 1; }));
    peer_send(peers_.size() - 1, hash_message());
    host(peers_.size() - 1);
    EXPECT_TRUE(run_until([&] { return ready(done); }));
    auto out = std::move(**done);
    return out.ok() && out->has_value();
  };
  auto logged_in = [](kmr::LoginResponse r = {}) {
    r.mut_peer_info().features.mut().port_forward_mux = true;
    kmr::Message m;
    m.set_login_response(std::move(r));
    return m;
  };

  // No grant yet: the host asks for the code; the answer asks to trust this device.
  const std::string granted = "granted-token-0123456789-32bytes";  // the token size
  EXPECT_TRUE(login_round([&](size_t i) {
    auto login = peer_read(i);
    ASSERT_TRUE(login && login->has_login_request());
    EXPECT_TRUE(login->login_request().trusted_device_v2_supported);
    EXPECT_TRUE(login->login_request().trusted_device_v2_token.empty());
    kmr::Message need;
    need.mut_login_response().set_error(std::string(protocol::login_error::k2faRequired));
    need.mut_login_response().trusted_device_v2_supported = true;
    peer_send(i, need);
    ASSERT_TRUE(run_until([&] {
      for (const auto& b : session_->boxes())
        if (b.type == "input-2fa") return true;
      return false;
    }));
    kmr::Message code;
    code.mut_auth_2fa().code = "123456";
    code.mut_auth_2fa().trust_this_device = true;
    channel_->sender.send(SessionCommand::Message{code});
    auto answer = peer_read(i);
    ASSERT_TRUE(answer && answer->has_auth_2fa());
    kmr::LoginResponse r;
    r.trusted_device_v2_supported = true;
    r.trusted_device_v2_token = kmr_common::Bytes::from_string(granted);
    peer_send(i, logged_in(std::move(r)));
  }));
  auto state = trusted_devices::trusted_devices_client_issuer(
      peer, kmr_common::config::Config::get_rendezvous_servers(), true, host_key_);
  ASSERT_TRUE(state.has_value());
  auto kept = trusted_devices::trusted_devices_client_decrypt(*state);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(std::string((*kept)->span().begin(), (*kept)->span().end()), granted);

  // With the grant: the token goes with the login and no code is asked.
  EXPECT_TRUE(login_round([&](size_t i) {
    auto login = peer_read(i);
    ASSERT_TRUE(login && login->has_login_request());
    EXPECT_EQ(login->login_request().trusted_device_v2_token, kmr_common::Bytes::from_string(granted));
    peer_send(i, logged_in());
  }));
}

TEST_F(ForwardTest, TheLoginEndsOnSilenceOnTheStreamsEndAndOnClose) {
  struct Case {
    std::string name;
    std::string error;  // empty: no stream and no error
    bool close_requested;
  };
  for (const Case& c : {Case{"silence", "Timeout", false}, Case{"reset", "Reset by the peer", false},
                       Case{"close", "", true}, Case{"closed queue", "", true}}) {
    SCOPED_TRACE(c.name);
    close_requested_ = false;
    peers_.clear();
    auto [mine, theirs] = socket_pair();
    auto in = inputs();
    auto done = spawn(connect_and_login(in, mine, false, env_));
    ASSERT_TRUE(run_until([&] { return !peers_.empty() && timers_.pending() > 0; }));
    if (c.name == "silence") {
      timers_.advance(17999ms);
      io_.restart();
      io_.run_for(5ms);
      EXPECT_FALSE(ready(done));
      timers_.advance(1ms);
    } else if (c.name == "reset") {
      peers_.clear();
    } else if (c.name == "close") {
      channel_->sender.send(SessionCommand::Close{});
    } else {
      // Its only sender goes: nothing can ask for anything any more.
      channel_->sender = client::make_session_command_channel(io_.get_executor()).sender;
    }
    ASSERT_TRUE(run_until([&] { return ready(done); }));
    auto out = std::move(**done);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_FALSE(out->has_value());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
    }
    EXPECT_EQ(close_requested_, c.close_requested);
  }
}

TEST_F(ForwardTest, TheListenerBindsOnlyTheLoopbackAndReportsABusyPort) {
  tcp::acceptor busy(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = busy.local_endpoint().port();
  ListenerArgs a{"123", {}, port, "h", 1, std::move(channel_->receiver), "", "", session_, std::nullopt};
  auto done = spawn(run_port_forward_listener(std::move(a), env_));
  ASSERT_TRUE(run_until([&] { return ready(done); }));
  auto st = std::move(**done);
  EXPECT_FALSE(st.ok());
}

TEST_F(ForwardTest, AnRdpListenerTakesAFreePortAndStartsTheClientWithoutThePasswordInItsArguments) {
  commands_.missing = {"cmdkey", "mstsc"};
  connect_error_ = "Failed to connect via rendezvous server: Please try later";
  ListenerArgs a{"123", {}, 0, "", 3389, std::move(channel_->receiver), "", "", session_,
                 RdpCredentials{"bob", protocol::SecretText("hunter2")}};
  auto done = spawn(run_port_forward_listener(std::move(a), env_));
  ASSERT_TRUE(run_until([&] { return logs_.contains("listening on port 127.0.0.1:"); }));
  std::string port;
  for (const auto& l : logs_.lines()) {
    if (l.message.starts_with("listening on port 127.0.0.1:")) port = l.message.substr(28);
  }
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  EXPECT_EQ(commands_.lines(), (std::vector<std::string>{"cmdkey /delete:localhost",
                                                         "cmdkey /generic:localhost /user:bob /pass",
                                                         "mstsc /v:localhost:" + port}));
  EXPECT_EQ(commands_.inputs(), std::vector<std::string>{"hunter2"});
  EXPECT_TRUE(logs_.contains("Failed to launch mstsc: mstsc is not available on this machine"));

  // A client: the step connects as RDP and its failure is shown; listening goes on.
  tcp::socket client(io_);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))));
  ASSERT_TRUE(run_until([&] { return !session_->boxes().empty(); }));
  EXPECT_EQ(types_, std::vector<kmr::ConnType>{kmr::ConnType::RDP});
  EXPECT_EQ(session_->boxes()[0].title, "Connection Error");
  EXPECT_FALSE(ready(done));

  channel_->sender.send(SessionCommand::NewRdp{});
  ASSERT_TRUE(run_until([&] { return commands_.lines().size() == 6; }));
  EXPECT_EQ(commands_.lines().back(), "mstsc /v:localhost:" + port);
  for (const auto& l : commands_.lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;

  channel_->sender.send(SessionCommand::Close{});
  ASSERT_TRUE(run_until([&] { return ready(done); }));
  EXPECT_TRUE((*done)->ok());
}

TEST_F(ForwardTest, AClosedCommandQueueEndsTheListener) {
  ListenerArgs a{"123", {}, 0, "", 3389, std::move(channel_->receiver), "", "", session_, std::nullopt};
  commands_.missing = {"cmdkey", "mstsc"};
  auto done = spawn(run_port_forward_listener(std::move(a), env_));
  ASSERT_TRUE(run_until([&] { return logs_.contains("listening on port"); }));
  channel_.reset();
  ASSERT_TRUE(run_until([&] { return ready(done); }));
  EXPECT_TRUE((*done)->ok());
}

TEST(LaunchRdpClient, AMissingProgramIsLoggedAndNothingElseHappens) {
  kmr_common::log::ScopedCapture logs;
  auto commands = platform::make_system_commands();
  launch_rdp_client(4000, RdpCredentials{"u", protocol::SecretText("p")}, *commands);
  EXPECT_TRUE(logs.contains("cmdkey is not available on this machine"));
  EXPECT_TRUE(logs.contains("Failed to launch mstsc: mstsc is not available on this machine"));
}


// The step's companion starts after the connect with the connector's
// feedback, rendezvous server and the token, and lives exactly as long as
// the login loop, whichever way it ends.
TEST_F(ForwardTest, TheCompanionLivesFromTheConnectUntilTheLoginEnds) {
  feedback_ = 1;
  rendezvous_server_ = "rs.example:21116";
  struct Call {
    std::string server;
    int32_t feedback;
    std::string token;
  };
  std::vector<Call> calls;
  std::weak_ptr<void> held;
  env_.companion = [&](const asio::any_io_executor&, const std::string& server, int32_t feedback,
                       const std::string& token) -> std::shared_ptr<void> {
    calls.push_back({server, feedback, token});
    auto h = std::make_shared<int>(0);
    held = h;
    return h;
  };
  for (std::string_view end : {"logged in", "silence", "close"}) {
    SCOPED_TRACE(end);
    peers_.clear();
    calls.clear();
    auto [mine, theirs] = socket_pair();
    auto in = inputs();
    in.token = "token-3";
    auto done = spawn(connect_and_login(in, mine, true, env_));
    ASSERT_TRUE(run_until([&] { return !peers_.empty() && timers_.pending() > 0; }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].server, "rs.example:21116");
    EXPECT_EQ(calls[0].feedback, 1);
    EXPECT_EQ(calls[0].token, "token-3");
    EXPECT_FALSE(held.expired()) << "held while the login runs";
    if (end == "logged in") {
      peer_logs_in(0);
    } else if (end == "silence") {
      timers_.advance(18000ms);
    } else {
      channel_->sender.send(SessionCommand::Close{});
    }
    ASSERT_TRUE(run_until([&] { return ready(done); }));
    EXPECT_TRUE(held.expired()) << "dropped when the login loop ends";
    EXPECT_EQ((*done)->ok(), end != "silence");
  }
}

// A tunnel whose peer falls silent for 18 s ends without channel closes;
// the next local client makes the listener build a new tunnel with a new
// connection and login, and its channel opens there.
TEST_F(ForwardTest, AfterASilentTunnelTheNextClientGetsANewOne) {
  const uint16_t port = start_listener();
  tcp::socket first = local_client(port);
  ASSERT_TRUE(run_until([&] { return peers_.size() == 1; }));
  peer_logs_in(0);
  auto open = peer_read(0);
  ASSERT_TRUE(open && open->has_port_forward_channel() && open->port_forward_channel().has_open());
  io_.restart();
  io_.run_for(5ms);  // the tunnel's read and its 18 s are under way
  timers_.advance(17999ms);
  io_.restart();
  io_.run_for(5ms);
  EXPECT_FALSE(logs_.contains("port forward tunnel ended"));
  timers_.advance(1ms);
  ASSERT_TRUE(run_until([&] {
    return logs_.contains("port forward tunnel ended: " + std::string(port_forward_mux::kTunnelSilent));
  }));
  // Nothing more on the old connection, no channel close in particular: it ends.
  EXPECT_FALSE(peer_read(0).has_value());

  tcp::socket second = local_client(port);
  ASSERT_TRUE(run_until([&] { return peers_.size() == 2; }));
  EXPECT_EQ(types_.size(), 2u);
  peer_logs_in(1);
  auto reopened = peer_read(1);
  ASSERT_TRUE(reopened && reopened->has_port_forward_channel() && reopened->port_forward_channel().has_open());
  EXPECT_EQ(reopened->port_forward_channel().open().channel_id, 1) << "a new tunnel counts from 1";
  EXPECT_EQ(session_->logins(), 2);

  channel_->sender.send(SessionCommand::Close{});
  ASSERT_TRUE(run_until([&] { return ready(listener_); }));
  EXPECT_TRUE((*listener_)->ok());
}

// Over a real KCP link, Close ends the listener and its tunnel says "kcp"
// to the peer and waits 30 ms before the connection goes.
TEST_F(ForwardTest, CloseEndsATunnelOverKcpAfterTheKcpCloseReasonAndItsPause) {
  over_kcp_ = true;
  const uint16_t port = start_listener();
  tcp::socket first = local_client(port);
  ASSERT_TRUE(run_until([&] { return peers_.size() == 1; }));
  peer_logs_in(0);
  auto open = peer_read(0);
  ASSERT_TRUE(open && open->has_port_forward_channel() && open->port_forward_channel().has_open());

  channel_->sender.send(SessionCommand::Close{});
  auto farewell = peer_read(0);
  ASSERT_TRUE(farewell && farewell->has_misc());
  EXPECT_EQ(farewell->misc().close_reason(), "kcp");
  ASSERT_TRUE(run_until([&] { return ready(listener_); }));
  EXPECT_TRUE((*listener_)->ok());
  io_.restart();
  io_.run_for(5ms);
  EXPECT_FALSE(logs_.contains("port forward tunnel ended")) << "the pause runs first";
  timers_.advance(30ms);
  ASSERT_TRUE(run_until([&] { return logs_.contains("port forward tunnel ended: window closed"); }));
}

}  // namespace
}  // namespace marivolte::port_forward::testing
