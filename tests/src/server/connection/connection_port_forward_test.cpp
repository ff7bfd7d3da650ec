// Port-forward sessions, the two-factor notice and the audit records through
// the connection task, with the test as a keyed peer over loopback.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmrs_http/disconnect_requests.hpp"
#include "protocol/login_password.hpp"
#include "server/connection/connection.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using PC = kmr::PortForwardChannel::UnionCase;

// Runs a Connection over a keyed loopback pair, with the test coroutine as the peer and both on
// one io_context. start() builds the pair and spawns the connection, and run() adds the peer and
// drives the loop until no work is left, so a peer has to let its helper servers and the
// connection finish. The connection's time is manual and moves only through advance(), while the
// peer's reads give up on real timers. login() comes first in a session, since it takes the
// greeting, answers the delay probe and names the target. The environment's callbacks read the
// fixture's fields, so a test changes behaviour by setting those.
constexpr const char* kMyId = "123456789";
constexpr const char* kPassword = "pw7k3m";

// The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the cast loses nothing. Being
// computed, the key comes out the same for both ends of the pair.
kmr_common::SecretKey32 test_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}

// A loopback server that sends back what it gets.
class Echo {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the bound acceptor so
  // that tests can name it as a target.
  explicit Echo(asio::io_context& io) : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return port_; }
  // Closing the acceptor fails the pending accept, and that ends serve(). A test has to call this
  // before its peer is finished, or the waiting accept keeps io_.run() from returning.
  void stop() {
    boost::system::error_code ignored;
    acc_.close(ignored);
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each accepted socket gets its own coroutine and shares ownership with it. echo() is static
      // and uses nothing of this object, so open connections go on after stop().
      asio::co_spawn(acc_.get_executor(), echo(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  static asio::awaitable<void> echo(std::shared_ptr<tcp::socket> s) {
    std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // async_write finishes only when all n bytes are out or an error came, so the buffer can be
      // reused for the next read and the bytes keep their order.
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  tcp::acceptor acc_;
  uint16_t port_ = 0;
};

class PortForwardConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An option that was not set reads as an empty string. The map is looked up at each call, so a
    // test can change an option while the session is running.
    env_.option = [this](std::string_view k) {
      auto it = options_.find(std::string(k));
      return it == options_.end() ? std::string() : it->second;
    };
    env_.my_id = [] { return std::string(kMyId); };
    env_.salt = [] { return std::string("s4ltsalt"); };
    env_.challenge = [] { return std::string("chal23"); };
    env_.temporary_enabled = [] { return true; };
    env_.temporary_password = [] { return std::string(kPassword); };
    // Rotation hands back the same password, so a test that opens several connections in a row can
    // log in to each with kPassword.
    env_.rotate_temporary = [] { return std::string(kPassword); };
    env_.permanent_enabled = [] { return false; };
    env_.permanent_hash = []() -> std::optional<protocol::Secret32> { return std::nullopt; };
    env_.logon_screen_password_allowed = [] { return false; };
    env_.at_logon_or_locked = [] { return false; };
    env_.hostname = [] { return std::string("host"); };
    env_.username = [] { return std::string("user"); };
    env_.two_factor_enabled = [this] { return two_factor_; };
    env_.verify_two_factor = [](std::string_view) -> kmr_common::Result<bool> { return false; };
    env_.temporary_failures = &temporary_failures_;
    env_.failures = &failures_;
    env_.shared = &shared_;
    env_.unauthenticated = &unauthenticated_;
    env_.qos = &qos_;
    env_.lock_screen = [] {};
    env_.cm.running_as_root = [] { return false; };
    env_.cm.console_is_root = [] { return false; };
    // Stands in for the HTTP client: the request is kept for the checks and answered with 200 and
    // an empty body. The body is parsed on arrival, so one that is not JSON throws here.
    env_.audit.post = [this](std::string url, std::string body) -> asio::awaitable<audit::PostAnswer> {
      posts_.emplace_back(std::move(url), nlohmann::json::parse(body));
      co_return std::make_pair(uint16_t{200}, std::string());
    };
    env_.audit.timers = &timers_;
    env_.audit.clock = &clock_;
    env_.audit.device_id = [] { return std::string(kMyId); };
    env_.audit.machine_uid = [] { return std::string("dWlk"); };
    // Takes over the lookup assigned at the top of SetUp(), so that assignment has to come first.
    env_.audit.option = env_.option;
  }

  // Starts a connection on a keyed loopback pair; the test holds the peer's end.
  void start() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    // The blocking connect completes before accept() is called because the listening socket's
    // backlog takes the connection, so one thread can do both in turn.
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    auto server_fs = kmr_common::FramedStream::from_socket(std::move(server), timers_);
    auto client_fs = kmr_common::FramedStream::from_socket(std::move(client));
    ASSERT_TRUE(server_fs.ok() && client_fs.ok());
    kmr_common::Stream ours(std::move(server_fs).value());
    peer_.emplace(std::move(client_fs).value());
    // Both ends get the same key, with the flag reversed, before the connection task is spawned.
    // Frames sealed by one end would not open at the other under a different key.
    ASSERT_TRUE(ours.set_key_for_version(test_key(), false, {}).ok());
    ASSERT_TRUE(peer_->set_key_for_version(test_key(), true, {}).ok());
    // The 9 is the connection's id. It comes back as "#9" in the log lines, as conn_id in the
    // audit records and as the number the web console has to name.
    Connection::Args a{asio::ip::make_address("127.0.0.1"), 9, std::nullopt, false};
    asio::co_spawn(io_, Connection::start(std::move(a), std::move(ours), env_, timers_, clock_),
                   [this](std::exception_ptr e, Connection::Ended) {
                     EXPECT_FALSE(e);
                     done_ = true;
                   });
  }
  // The peer is taken by value and lives until io_.run() returns. That matters because a coroutine
  // made from a lambda keeps using the lambda's captures after the first suspension.
  template <class Peer>
  void run(Peer peer) {
    start();
    asio::co_spawn(io_, peer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    EXPECT_TRUE(done_);
  }

  // The first loop yields until the connection is waiting on a manual timer or has ended, with a
  // cap so that it cannot spin for ever. With a timer already pending it stops at once, and the 50
  // turns that follow let handlers that are ready run.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 100000 && !done_ && timers_.pending() == 0; ++i) co_await asio::post(io_, asio::use_awaitable);
    for (int i = 0; i < 50; ++i) co_await asio::post(io_, asio::use_awaitable);
  }
  // Settling first lets the connection arm its timers, because one armed after the step would
  // count from the later time. The clock moves before the timers so that a task woken by a timer
  // already reads the new time.
  asio::awaitable<void> advance(std::chrono::milliseconds d) {
    co_await settle();
    clock_.advance(d);
    timers_.advance(d);
    co_await settle();
  }
  // The next frame's bytes; nothing at the end or after 10 s of real time.
  asio::awaitable<std::optional<kmr_common::Bytes>> next_frame() {
    // Waits on real timers because the manual ones move only in advance(); a frame that never
    // comes would otherwise hold the test for good.
    auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, peer_->next());
    // There are two ways to have no frame: the result fails on an error or a timeout, and a good
    // result can still be empty at the end of the stream.
    if (!f.ok() || !*f) co_return std::nullopt;
    co_return std::move(**f);
  }
  // The next message; the connection's delay probes are answered on the way.
  asio::awaitable<std::optional<kmr::Message>> read() {
    for (;;) {
      auto f = co_await next_frame();
      if (!f) co_return std::nullopt;
      auto m = kmr::Message::parse_from_bytes(*f);
      if (!m.ok()) co_return std::nullopt;
      // A probe of the connection's own has from_client unset and is sent back as it came. One
      // with the flag set is handed to the caller like other messages.
      if (m->has_test_delay() && !m->test_delay().from_client) {
        probes_answered_ = true;
        co_await send(*m);
        continue;
      }
      co_return std::move(m).value();
    }
  }
  asio::awaitable<void> send(const kmr::Message& m) { EXPECT_TRUE((co_await peer_->send(m)).ok()); }

  // Reads the greeting and answers the first probe, then logs in for the target.
  asio::awaitable<std::optional<kmr::LoginResponse>> login(std::string host, int32_t port, bool multiplex) {
    auto hash = co_await read();
    EXPECT_TRUE(hash && hash->has_hash());
    if (!hash || !hash->has_hash()) co_return std::nullopt;
    // Uses next_frame() and not read(), since read() answers a probe and then waits for another
    // message, which need not come before the login. If the probe arrived ahead of the greeting,
    // read() has already answered it and the loop is skipped.
    while (!probes_answered_) {
      auto f = co_await next_frame();
      if (!f) co_return std::nullopt;
      auto m = kmr::Message::parse_from_bytes(*f);
      if (m.ok() && m->has_test_delay()) {
        probes_answered_ = true;
        co_await send(*m);
      }
    }
    kmr::LoginRequest r;
    r.username = kMyId;
    r.my_id = "987654321";
    r.my_name = "peer";
    r.session_id = 42;
    r.version = "1.5.5";
    // The answer takes two steps, first the password with the salt and then that hash with the
    // challenge. Both values come from the greeting, so the login cannot be built before it has
    // been read.
    auto answer = protocol::password_answer_from_hash(protocol::password_hash(kPassword, hash->hash().salt),
                                                      hash->hash().challenge);
    r.password = kmr_common::Bytes(answer.span());
    kmr::PortForward pf;
    pf.host = std::move(host);
    pf.port = port;
    pf.multiplex = multiplex;
    r.set_port_forward(std::move(pf));
    kmr::Message m;
    m.set_login_request(std::move(r));
    co_await send(m);
    // Other messages may come before the answer and are dropped here; the caller gets only the
    // login response, or nothing if the stream ends first.
    for (;;) {
      auto in = co_await read();
      if (!in) co_return std::nullopt;
      if (in->has_login_response()) co_return in->login_response();
    }
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  // A separate object from clock_, and advance() is what keeps the two in step. Moving only one
  // would let deadlines and clock readings drift apart.
  kmr_common::ManualTimers timers_;
  std::map<std::string, std::string> options_;
  bool two_factor_ = false;
  TemporaryPasswordFailures temporary_failures_;
  // This and shared_ are built from clock_, so the clock is declared above them and is destroyed
  // after them.
  LoginFailures failures_{clock_};
  SharedState shared_{clock_};
  UnauthenticatedConnections unauthenticated_;
  video_qos::SharedVideoQoS qos_;
  ConnectionEnv env_;
  std::optional<kmr_common::Stream> peer_;
  bool done_ = false;
  bool probes_answered_ = false;
  std::vector<std::pair<std::string, nlohmann::json>> posts_;
};

TEST_F(PortForwardConnectionTest, ADirectForwardRelaysSealedFramesUntilTheIdleLimit) {
  Echo echo(io_);
  kmr_common::log::ScopedCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await login("127.0.0.1", echo.port(), false);
    EXPECT_TRUE(resp && resp->has_peer_info());
    if (!resp) co_return;
    EXPECT_FALSE(resp->peer_info().features.get().port_forward_mux);
    // Both directions stay sealed: a raw stream would not decrypt here.
    std::string sent;
    // Ten chunks of 3007 bytes and forty of 3008 make 150390 bytes. The letter changes from one
    // chunk to the next, so lost or swapped data would show in the comparison.
    for (int i = 0; i < 50; ++i) {
      const std::string chunk = "chunk-" + std::to_string(i) + std::string(3000, static_cast<char>('a' + i % 26));
      sent += chunk;
      EXPECT_TRUE((co_await peer_->send_raw(kmr_common::Bytes::from_string(chunk))).ok());
    }
    std::string back;
    // The relay may cut the bytes differently from how they were sent, so the loop counts bytes
    // and compares the whole text instead of single frames.
    while (back.size() < sent.size()) {
      auto f = co_await next_frame();
      EXPECT_TRUE(f.has_value());
      if (!f) co_return;
      back.append(reinterpret_cast<const char*>(f->data()), f->size());
    }
    EXPECT_EQ(back, sent);
    // 3600 s without a byte: closed at a relay tick.
    for (int i = 0; i < 119; ++i) co_await advance(30s);
    // 119 steps of 30 s are 3570 s, still under the limit; the next step reaches 3600 s and ends
    // the session.
    EXPECT_FALSE(done_);
    co_await advance(30s);
    co_await settle();
    EXPECT_TRUE(done_);
    echo.stop();
  });
  EXPECT_TRUE(logs.contains("Running port forwarding loop"));
  EXPECT_TRUE(logs.contains("#9 Connection closed: Timeout"));
}

TEST_F(PortForwardConnectionTest, TheRelayEndsWhenTheTargetCloses) {
  tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<tcp::socket> target;
  // Takes a single connection and keeps its socket outside the coroutine, so the peer can close
  // the target's end when it chooses.
  acc.async_accept([&](boost::system::error_code, tcp::socket s) { target.emplace(std::move(s)); });
  kmr_common::log::ScopedCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await login("", acc.local_endpoint().port(), false);
    EXPECT_TRUE(resp && resp->has_peer_info());
    co_await settle();
    EXPECT_TRUE(target.has_value());
    if (target) target->close();
    // Reads on until the stream ends, which gives the connection the time to notice the closed
    // target and finish.
    while (co_await next_frame()) {
    }
  });
  EXPECT_TRUE(logs.contains("#9 Connection closed: Forward reset by the peer"));
}

TEST_F(PortForwardConnectionTest, TheWebConsoleEndsARunningRelay) {
  Echo echo(io_);
  kmrs_http::DisconnectBroadcast console;
  env_.disconnect_requests = [&] { return console.subscribe(); };
  kmr_common::log::ScopedCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await login("127.0.0.1", echo.port(), false);
    EXPECT_TRUE(resp && resp->has_peer_info());
    // The relay runs: a chunk comes back.
    EXPECT_TRUE((co_await peer_->send_raw(kmr_common::Bytes::from_string("ping"))).ok());
    EXPECT_TRUE((co_await next_frame()).has_value());
    // A request naming another connection must leave this one running; only the next one, with id
    // 9, concerns it. The echoed ping before it proves that the relay had started.
    console.send({8});
    co_await settle();
    EXPECT_FALSE(done_);
    console.send({9});
    while (co_await next_frame()) {
    }
    // A relay that missed the request ends when its peer goes.
    if (!done_) peer_.reset();
    echo.stop();
  });
  EXPECT_TRUE(logs.contains("#9 Connection closed: Closed manually by the web console"));
}

TEST_F(PortForwardConnectionTest, AnUnreachableTargetFailsTheLoginNamingIt) {
  // Binding to port 0 and closing again yields a port number on which nothing listens any more, so
  // a connect to it is refused.
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = closed.local_endpoint().port();
  closed.close();
  struct Case {
    std::string host;
    int32_t port;
    bool hang;
    std::string text;
  };
  // The error names the target as the peer gave it: "RDP" stays "RDP" without a port, although the
  // connect went to localhost:3389. The first case counts on nothing listening on port 3389 of the
  // test machine.
  const std::vector<Case> cases = {
      {"RDP", 0, false, "Failed to access remote RDP. Please make sure it is reachable/open."},
      {"127.0.0.1", port, false,
       "Failed to access remote 127.0.0.1:" + std::to_string(port) + ". Please make sure it is reachable/open."},
      {"10.9.9.9", 22, true, "Failed to access remote 10.9.9.9:22. Please make sure it is reachable/open."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::pair<std::string, uint16_t>> asked;
    env_.port_forward_connector = [&](asio::any_io_executor ex, std::string host,
                                      uint16_t p) -> asio::awaitable<kmr_common::Result<tcp::socket>> {
      asked.emplace_back(host, p);
      if (c.hang) {
        // This timer never expires by itself, so the connect hangs until it is cancelled. as_tuple
        // turns the cancellation into a return value instead of an exception.
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Named first: GCC 12 mishandles a temporary of ?: inside co_await.
      std::string to = host == "localhost" ? std::string("127.0.0.1") : host;
      co_return co_await port_forward_mux::connect_target(ex, std::move(to), p);
    };
    // Both flags are left over from the previous case. A done_ still true would make settle() stop
    // waiting for timers, and probes_answered_ would make login() skip the new connection's probe.
    done_ = false;
    probes_answered_ = false;
    io_.restart();
    run([&]() -> asio::awaitable<void> {
      auto resp = co_await [&]() -> asio::awaitable<std::optional<kmr::LoginResponse>> {
        if (!c.hang) co_return co_await login(c.host, c.port, false);
        // The connect waits on the connection's clock: 3 s of it end the try.
        auto pending = std::make_shared<std::optional<std::optional<kmr::LoginResponse>>>();
        // login() has to wait in a coroutine of its own, because this one must move the time while
        // the answer is outstanding. The outer optional tells that login() returned, the inner one
        // whether it got a response.
        asio::co_spawn(io_, [&, pending]() -> asio::awaitable<void> { pending->emplace(co_await login(c.host, c.port, false)); },
                       asio::detached);
        while (asked.empty()) co_await asio::post(io_, asio::use_awaitable);
        co_await advance(3000ms);
        while (!pending->has_value()) co_await asio::post(io_, asio::use_awaitable);
        co_return **pending;
      }();
      EXPECT_TRUE(resp && resp->has_error());
      if (resp) {
        EXPECT_EQ(resp->error(), c.text);
      }
      while (co_await next_frame()) {
      }
    });
    // One entry means that the target was tried once and the failure was reported without another
    // attempt.
    ASSERT_EQ(asked.size(), 1u);
    if (c.host == "RDP") {
      EXPECT_EQ(asked[0], (std::pair<std::string, uint16_t>("localhost", 3389)));
    }
  }
}

TEST_F(PortForwardConnectionTest, AMultiplexedTunnelServesOnlyItsTarget) {
  Echo echo(io_);
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await login("", echo.port(), true);
    EXPECT_TRUE(resp && resp->has_peer_info());
    if (!resp) co_return;
    EXPECT_TRUE(resp->peer_info().features.get().port_forward_mux);
    // The host is taken by value because the coroutine outlives the call expression's first step,
    // and the value is moved into the message.
    auto open = [&](int32_t id, std::string host, int32_t port) -> asio::awaitable<void> {
      kmr::PortForwardOpen o;
      o.channel_id = id;
      o.host = std::move(host);
      o.port = port;
      o.window = 262144;
      kmr::PortForwardChannel f;
      f.set_open(std::move(o));
      kmr::Message m;
      m.set_port_forward_channel(std::move(f));
      co_await send(m);
    };
    // The login named an empty host with the echo server's port, so "localhost" with that port is
    // the same target and is served. Port + 1 on the same host is already another target and is
    // refused.
    co_await open(1, "localhost", echo.port() + 1);
    co_await open(2, "localhost", echo.port());
    kmr::PortForwardData d;
    d.channel_id = 2;
    d.data = kmr_common::Bytes::from_string("through the tunnel");
    kmr::PortForwardChannel df;
    df.set_data(std::move(d));
    kmr::Message dm;
    dm.set_port_forward_channel(std::move(df));
    // The data follows the open without waiting for its answer, so the connection has to keep it
    // until the target is connected.
    co_await send(dm);
    std::map<int32_t, kmr::PortForwardOpened> opened;
    std::string echoed;
    // 18 is the length of "through the tunnel". Answers and echoed bytes may come in any order and
    // in pieces, so the loop waits for both and files the answers by channel id.
    while (opened.size() < 2 || echoed.size() < 18) {
      auto m = co_await read();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return;
      if (!m->has_port_forward_channel()) continue;
      const auto& c = m->port_forward_channel();
      if (c.union_case() == PC::kOpened) opened[c.opened().channel_id] = c.opened();
      if (c.union_case() == PC::kData) echoed.append(c.data().data.view());
    }
    EXPECT_EQ(opened[1].message, "Port forward target not authorized");
    EXPECT_TRUE(opened[2].success);
    EXPECT_EQ(echoed, "through the tunnel");
    // The permission is read at each open.
    options_["enable-tunnel"] = "N";
    co_await open(3, "localhost", echo.port());
    std::optional<kmr::PortForwardOpened> refused;
    while (!refused) {
      auto m = co_await read();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return;
      if (m->has_port_forward_channel() && m->port_forward_channel().union_case() == PC::kOpened) {
        refused = m->port_forward_channel().opened();
      }
    }
    EXPECT_EQ(refused->channel_id, 3);
    EXPECT_EQ(refused->message, "No permission of IP tunneling");
    // The accept loop is stopped before the goodbye, and the reads after it run until the
    // connection has closed its end.
    echo.stop();
    kmr::Misc misc;
    misc.set_close_reason("bye");
    kmr::Message bye;
    bye.set_misc(std::move(misc));
    co_await send(bye);
    while (co_await next_frame()) {
    }
  });
}

TEST_F(PortForwardConnectionTest, ASecondFactorSendsTheCodeToTheBotAndTheAuditFollowsTheConnection) {
  two_factor_ = true;
  options_["api-server"] = "http://127.0.0.1:9";
  std::vector<std::pair<std::string, std::string>> bot_posts;
  env_.two_factor_notice.code = [] { return std::optional<std::string>("482913"); };
  env_.two_factor_notice.bot = []() -> kmr_common::Result<std::optional<audit::BotSettings>> {
    return std::optional(audit::BotSettings{"T0KEN", "chat-1"});
  };
  env_.two_factor_notice.bot_api_base = "http://bot.test/";
  env_.two_factor_notice.post = [&](std::string url, std::string body) -> asio::awaitable<audit::PostAnswer> {
    bot_posts.emplace_back(std::move(url), std::move(body));
    co_return std::make_pair(uint16_t{200}, std::string("{\"ok\":true}"));
  };
  Echo echo(io_);
  run([&]() -> asio::awaitable<void> {
    auto resp = co_await login("", echo.port(), true);
    // The password is right, yet the answer is an error and not the peer info, because the second
    // factor is still open.
    EXPECT_TRUE(resp && resp->has_error());
    if (resp) {
      EXPECT_EQ(resp->error(), "2FA Required");
    }
    co_await settle();
    echo.stop();
    kmr::Misc misc;
    misc.set_close_reason("bye");
    kmr::Message bye;
    bye.set_misc(std::move(misc));
    co_await send(bye);
    while (co_await next_frame()) {
    }
  });
  // Exactly one notice goes out for the login. The count is asserted before the first entry is
  // read.
  ASSERT_EQ(bot_posts.size(), 1u);
  EXPECT_EQ(bot_posts[0].first, "http://bot.test/botT0KEN/sendMessage");
  EXPECT_EQ(nlohmann::json::parse(bot_posts[0].second),
            (nlohmann::json{{"chat_id", "chat-1"},
                            {"text", "2FA code: 482913\n\nA new connection has been established to your device with "
                                     "ID 123456789. The source IP address is 127.0.0.1."}}));
  // Two records frame the connection even though its login was never completed: "new" first, then
  // "close" once it has ended.
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].first, "http://127.0.0.1:9/api/audit/conn");
  EXPECT_EQ(posts_[0].second["action"], "new");
  EXPECT_EQ(posts_[0].second["ip"], "127.0.0.1");
  EXPECT_EQ(posts_[1].second["action"], "close");
  EXPECT_EQ(posts_[1].second["conn_id"], 9);
}

TEST_F(PortForwardConnectionTest, ABlockedAddressRaisesAnAlarmRecord) {
  options_["api-server"] = "http://127.0.0.1:9";
  options_["whitelist"] = "10.0.0.0/8";
  run([&]() -> asio::awaitable<void> {
    // The address is outside the whitelisted range, so the first message is a login response in
    // place of the greeting. login() would wait for a hash and cannot be used here.
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_login_response());
    co_await advance(1000ms);
    while (co_await next_frame()) {
    }
  });
  // The alarm is the only record; a refused address leaves neither a "new" nor a "close" entry.
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "http://127.0.0.1:9/api/audit/alarm");
  EXPECT_EQ(posts_[0].second["typ"], 0);
  // The info field is itself JSON text inside the JSON body, so it has to be parsed a second time.
  EXPECT_EQ(nlohmann::json::parse(posts_[0].second["info"].get<std::string>()), (nlohmann::json{{"ip", "127.0.0.1"}}));
}

}  // namespace
}  // namespace marivolte::server::connection
