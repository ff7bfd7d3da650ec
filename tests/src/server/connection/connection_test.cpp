#include "server/connection/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "ipc/connection.hpp"
#include "protocol/login_password.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kMyId = "123456789";
constexpr const char* kTemporary = "pw7k3m";
constexpr const char* kPermanent = "Perm-4nent";

// The manager window: a listener on a Unix socket of the test's own folder
// that records what it gets and sends what the test queues.
class FakeCm {
 public:
  FakeCm(asio::io_context& io, const std::string& path)
      : acc_(io, asio::local::stream_protocol::endpoint(path)), wake_(io, asio::steady_timer::time_point::max()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  // Called on the io_context's thread, like everything of the test.
  void send(ipc::Data d) {
    outbox_.push_back(std::move(d));
    wake_.cancel();
  }
  // Ends the listener when no link came.
  void stop() {
    boost::system::error_code ec;
    acc_.close(ec);
  }
  template <class T>
  size_t count() const {
    return static_cast<size_t>(std::count_if(received.begin(), received.end(),
                                             [](const ipc::Data& d) { return std::holds_alternative<T>(d); }));
  }
  std::vector<ipc::Data> received;
  bool connected = false;

 private:
  asio::awaitable<void> serve() {
    using namespace asio::experimental::awaitable_operators;
    auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    acc_.close(ignored);
    connected = true;
    auto c = ipc::IpcConnection::from_socket(std::move(s), "_cm");
    for (;;) {
      while (!outbox_.empty()) {
        auto d = std::move(outbox_.front());
        outbox_.pop_front();
        (void)co_await c.send(d);
      }
      std::optional<kmr_common::Result<std::optional<ipc::Data>>> in;
      auto read = [&]() -> asio::awaitable<void> { in.emplace(co_await c.next()); };
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto won = co_await (read() || wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (in && !in->ok() && won.index() != 0) in.reset();
      if (in) {
        if (!in->ok()) co_return;
        if (**in) received.push_back(std::move(***in));
      }
    }
  }
  asio::local::stream_protocol::acceptor acc_;
  asio::steady_timer wake_;
  std::deque<ipc::Data> outbox_;
};

// The server's services as the connection sees them.
class FakeServer final : public ConnectionServer {
 public:
  void subscribe(std::string_view service, const ConnInner&, bool on) override {
    subscriptions.emplace_back(std::string(service), on);
  }
  void close_connections(const ConnInner&) override { ++closed; }
  kmr_common::Result<std::vector<kmr::DisplayInfo>> displays() override { return display_list; }
  void subscribe_display(const ConnInner& inner, const std::vector<std::string>& no_perm, int32_t) override {
    display_inner.emplace(inner);
    no_permission = no_perm;
  }
  void on_video_frame_fetched(int32_t, int32_t, SteadyTime) override { ++frames_fetched; }

  std::vector<std::pair<std::string, bool>> subscriptions;
  std::vector<kmr::DisplayInfo> display_list;
  std::optional<ConnInner> display_inner;
  std::vector<std::string> no_permission;
  int closed = 0;
  int frames_fetched = 0;
};

// The test is the peer: a client socket on 127.0.0.1 facing a Connection that
// runs on the same io_context with manual time.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.option = [this](std::string_view k) {
      auto it = options_.find(std::string(k));
      return it == options_.end() ? std::string() : it->second;
    };
    env_.my_id = [] { return std::string(kMyId); };
    env_.salt = [] { return std::string("s4ltsalt"); };
    env_.challenge = [] { return std::string("chal23"); };
    env_.temporary_enabled = [] { return true; };
    env_.temporary_password = [this] { return temporary_; };
    env_.rotate_temporary = [this] {
      ++rotations_;
      temporary_ = "rotated";
      return temporary_;
    };
    env_.permanent_enabled = [this] { return permanent_enabled_; };
    env_.permanent_hash = []() -> std::optional<protocol::Secret32> {
      return protocol::password_hash(kPermanent, "s4ltsalt");
    };
    env_.logon_screen_password_allowed = [] { return false; };
    env_.at_logon_or_locked = [] { return false; };
    env_.hostname = [] { return std::string("Host"); };
    env_.username = [] { return std::string("user"); };
    env_.two_factor_enabled = [this] { return !totp_code_.empty(); };
    env_.verify_two_factor = [this](std::string_view c) -> kmr_common::Result<bool> { return c == totp_code_; };
    env_.temporary_failures = &temporary_failures_;
    env_.failures = &failures_;
    env_.shared = &shared_;
    env_.unauthenticated = &unauthenticated_;
    env_.qos = &qos_;
    env_.lock_screen = [this] { ++locks_; };
    env_.cm.running_as_root = [] { return false; };
    env_.cm.console_is_root = [] { return false; };
    env_.cm.start = [this]() -> kmr_common::Result<std::optional<pid_t>> {
      ++cm_starts_;
      return std::optional<pid_t>();
    };
  }
  void TearDown() override {
    if (!cm_dir_.empty()) std::filesystem::remove_all(cm_dir_);
  }

  // The manager link goes to a socket in a fresh folder of the test.
  std::string use_cm_socket() {
    char tmpl[] = "/tmp/conn_cm_XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    cm_dir_ = tmpl;
    const std::string path = cm_dir_ + "/ipc_cm";
    env_.cm.connect = [this, path] {
      ++cm_connects_;
      return ipc::connect_path(path, 1000, "_cm");
    };
    return path;
  }

  struct Side {
    std::optional<kmr_common::Stream> peer;
    bool done = false;
    std::optional<std::chrono::milliseconds> linger;
  };
  // Starts a connection and returns the peer's end. `small_buffers` lets the
  // peer stall the connection's writes by not reading.
  void open(Side& side, Connection::Args args, bool small_buffers = false) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    if (small_buffers) {
      client.open(tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    if (small_buffers) server.set_option(asio::socket_base::send_buffer_size(4096));
    auto server_fs = kmr_common::FramedStream::from_socket(std::move(server), timers_);
    auto client_fs = kmr_common::FramedStream::from_socket(std::move(client));
    ASSERT_TRUE(server_fs.ok() && client_fs.ok());
    side.peer.emplace(std::move(client_fs).value());
    asio::co_spawn(io_,
                   Connection::start(std::move(args), kmr_common::Stream(std::move(server_fs).value()), env_,
                                     timers_, clock_),
                   [&side](std::exception_ptr e, std::optional<std::chrono::milliseconds> linger) {
                     EXPECT_FALSE(e);
                     side.linger = linger;
                     side.done = true;
                   });
  }
  Connection::Args args(asio::ip::address ip = asio::ip::make_address("127.0.0.1")) {
    Connection::Args a{ip, next_id_++, std::nullopt, false};
    a.server = server_;
    return a;
  }

  // Runs `peer` against a connection from `peer_ip` until both have ended.
  template <class Peer>
  void run(Peer peer, asio::ip::address peer_ip = asio::ip::make_address("127.0.0.1"), bool small_buffers = false) {
    Side side;
    open(side, args(peer_ip), small_buffers);
    peer_ = std::move(side.peer);
    side_ = &side;
    asio::co_spawn(io_, peer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    EXPECT_TRUE(side.done);
    side_ = nullptr;
  }

  bool done() const { return side_ != nullptr && side_->done; }

  // Waits until the connection ended or is blocked on its manual time.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 100000 && !done() && timers_.pending() == 0; ++i) co_await asio::post(io_, asio::use_awaitable);
    for (int i = 0; i < 50; ++i) co_await asio::post(io_, asio::use_awaitable);
  }
  asio::awaitable<void> advance(std::chrono::milliseconds d) {
    co_await settle();
    clock_.advance(d);
    timers_.advance(d);
    co_await settle();
  }
  // Guarded by steady time only so that a broken connection fails the test
  // instead of hanging it. The connection's own delay probes are skipped.
  asio::awaitable<std::optional<kmr::Message>> read(kmr_common::Stream& s) {
    for (;;) {
      auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, s.next());
      if (!f.ok() || !*f) co_return std::nullopt;
      auto m = kmr::Message::parse_from_bytes(**f);
      if (!m.ok()) co_return std::nullopt;
      if (m->has_test_delay() && !m->test_delay().from_client) continue;
      co_return std::move(m).value();
    }
  }
  asio::awaitable<std::optional<kmr::Message>> read() { co_return co_await read(*peer_); }
  asio::awaitable<bool> peer_sees_end(kmr_common::Stream& s) {
    for (;;) {
      auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, s.next());
      if (!f.ok()) co_return false;
      if (!*f) co_return true;
    }
  }
  asio::awaitable<bool> peer_sees_end() { co_return co_await peer_sees_end(*peer_); }
  asio::awaitable<std::string> read_login_error(kmr_common::Stream& s) {
    auto m = co_await read(s);
    if (!m || !m->has_login_response() || !m->login_response().has_error()) co_return "<none>";
    co_return m->login_response().error();
  }
  asio::awaitable<std::string> read_login_error() { co_return co_await read_login_error(*peer_); }
  asio::awaitable<bool> read_peer_info() {
    auto m = co_await read();
    co_return m && m->has_login_response() && m->login_response().has_peer_info();
  }
  asio::awaitable<void> send(kmr_common::Stream& s, const kmr::Message& m) { EXPECT_TRUE((co_await s.send(m)).ok()); }
  asio::awaitable<void> send(const kmr::Message& m) { co_await send(*peer_, m); }
  asio::awaitable<kmr::Hash> read_hash(kmr_common::Stream& s) {
    auto m = co_await read(s);
    EXPECT_TRUE(m && m->has_hash());
    co_return m && m->has_hash() ? m->hash() : kmr::Hash();
  }
  asio::awaitable<kmr::Hash> read_hash() { co_return co_await read_hash(*peer_); }

  static kmr::Message login(const kmr::Hash& h, std::string_view password, std::string username = kMyId) {
    kmr::LoginRequest r;
    r.username = std::move(username);
    r.my_id = "987654321";
    r.my_name = "peer";
    r.session_id = 42;
    r.version = "1.5.5";
    if (!password.empty()) {
      auto answer = protocol::password_answer(password, h.salt, h.challenge);
      r.password = kmr_common::Bytes(answer.span());
    }
    kmr::Message m;
    m.set_login_request(std::move(r));
    return m;
  }
  static kmr::Message close_reason(std::string text) {
    kmr::Misc misc;
    misc.set_close_reason(std::move(text));
    kmr::Message m;
    m.set_misc(std::move(misc));
    return m;
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  kmr_common::ManualTimers timers_;
  std::map<std::string, std::string> options_;
  std::string temporary_ = kTemporary;
  int rotations_ = 0;
  bool permanent_enabled_ = true;
  std::string totp_code_;
  TemporaryPasswordFailures temporary_failures_;
  LoginFailures failures_{clock_};
  SharedState shared_{clock_};
  UnauthenticatedConnections unauthenticated_;
  video_qos::SharedVideoQoS qos_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  ConnectionEnv env_;
  std::optional<kmr_common::Stream> peer_;
  Side* side_ = nullptr;
  std::string cm_dir_;
  int cm_connects_ = 0;
  int cm_starts_ = 0;
  int locks_ = 0;
  int32_t next_id_ = 7;
};

TEST_F(ConnectionTest, GreetingIsHashThenNoticesOfPermissionsOffInOrder) {
  using P = kmr::PermissionInfo::Permission;
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<P> notices;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{"enable-privacy-mode", "N"}, {"enable-audio", "N"}, {"enable-keyboard", "N"}},
       {P::Keyboard, P::Audio, P::PrivacyMode}},
      {{{"access-mode", "view"}},
       {P::Keyboard, P::Clipboard, P::Audio, P::File, P::Restart, P::Recording, P::BlockInput, P::PrivacyMode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notices.size());
    options_ = c.options;
        run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      EXPECT_EQ(h.salt, "s4ltsalt");
      EXPECT_EQ(h.challenge, "chal23");
      for (P p : c.notices) {
        auto m = co_await read();
        EXPECT_TRUE(m && m->has_misc() && m->misc().has_permission_info());
        if (m && m->has_misc() && m->misc().has_permission_info()) {
          EXPECT_EQ(m->misc().permission_info().permission, p);
          EXPECT_FALSE(m->misc().permission_info().enabled);
        }
      }
      // Nothing else before the answer to a login.
      co_await send(login(h, kTemporary));
      EXPECT_TRUE(co_await read_peer_info());
      peer_.reset();
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, IpAllowListRefusesThenClosesAfterOneSecond) {
  options_["whitelist"] = "10.0.0.0/8";
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_login_error(), "Your ip is blocked by the peer");
    co_await advance(999ms);
    EXPECT_FALSE(done());
    co_await advance(1ms);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, IpAllowListWithWildcardEntryAdmits) {
  options_["whitelist"] = "10.0.0.0/8, 0.0.0.0";
  run([&]() -> asio::awaitable<void> {
    co_await read_hash();
    peer_.reset();
  });
}

TEST_F(ConnectionTest, NoLoginWithin180SecondsTimesOutEvenWhileFramesArrive) {
  run([&]() -> asio::awaitable<void> {
    co_await read_hash();
    kmr::Message probe;
    probe.set_test_delay(kmr::TestDelay());
    for (int s = 0; s < 179; ++s) {
      if (s % 10 == 0) co_await send(probe);
      co_await advance(1s);
    }
    EXPECT_FALSE(done());
    co_await advance(1s);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, AfterLoginThirtySecondsOfSilenceTimeOut) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int s = 0; s < 29; ++s) co_await advance(1s);
    EXPECT_FALSE(done());
    co_await advance(1s);
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, RightTemporaryPasswordLogsInWithPeerInfo) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_login_response() && m->login_response().has_peer_info());
    if (m && m->has_login_response() && m->login_response().has_peer_info()) {
      const auto& info = m->login_response().peer_info();
      EXPECT_EQ(info.platform, "Mac OS");
      EXPECT_EQ(info.version, "1.5.5");
    }
    peer_.reset();
  });
}

// Each row: the refusal text and whether the connection stays for another try.
TEST_F(ConnectionTest, LoginAnswers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::function<kmr::Message(const kmr::Hash&)> request;
    std::string text;
    bool stays;
  };
  const std::vector<Case> cases{
      {"wrong password", {}, [](const kmr::Hash& h) { return login(h, "wrong"); }, "Wrong Password", true},
      {"other id", {}, [](const kmr::Hash& h) { return login(h, kTemporary, "111111111"); }, "Offline", false},
      {"click only", {{"approve-mode", "click"}}, [](const kmr::Hash& h) { return login(h, kTemporary); },
       "No Password Access", true},
      {"tunnel off",
       {{"enable-tunnel", "N"}},
       [](const kmr::Hash& h) {
         auto m = login(h, kTemporary);
         m.mut_login_request().set_port_forward(kmr::PortForward());
         return m;
       },
       "No permission of IP tunneling", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_ = c.options;
        run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(c.request(h));
      EXPECT_EQ(co_await read_login_error(), c.text);
      if (c.stays) {
        co_await send(c.request(h));
        EXPECT_EQ(co_await read_login_error(), c.text);
        EXPECT_FALSE(done());
        peer_.reset();
      } else {
        co_await advance(1s);
        EXPECT_TRUE(co_await peer_sees_end());
      }
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, ScopeChangeIsRefused) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    auto m = login(h, kTemporary);
    m.mut_login_request().set_file_transfer(kmr::FileTransfer());
    co_await send(m);
    EXPECT_EQ(co_await read_login_error(), "Connection not allowed");
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, TenthWrongPasswordInARowRotatesTheTemporaryPassword) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    for (int i = 1; i <= 10; ++i) {
      if (i == 8) {
        // Past the per-minute throttle, with frames so that silence does not end it.
        kmr::Message probe;
        probe.set_test_delay(kmr::TestDelay());
        for (int k = 0; k < 7; ++k) {
          co_await send(probe);
          co_await advance(9s);
        }
      }
      co_await send(login(h, "wrong"));
      EXPECT_EQ(co_await read_login_error(), "Wrong Password");
      if (i == 9) {
        EXPECT_EQ(temporary_, kTemporary);
      }
    }
    EXPECT_EQ(temporary_, "rotated");
    peer_.reset();
  });
}


// A TestDelay echo padded with an unknown field of `pad` bytes, which the
// connection keeps and sends back whole.
kmr_common::Bytes padded_test_delay(size_t pad) {
  auto varint = [](std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  };
  std::vector<uint8_t> inner{0x10, 0x01};  // from_client = true
  inner.push_back(0x7a);                   // field 15, length-delimited
  varint(inner, pad);
  inner.insert(inner.end(), pad, 0x55);
  std::vector<uint8_t> msg{0x2a};  // Message.test_delay
  varint(msg, inner.size());
  msg.insert(msg.end(), inner.begin(), inner.end());
  return kmr_common::Bytes(std::move(msg));
}

TEST_F(ConnectionTest, StalledPeerEndsAtTheSendTimeOutOfItsSessionKind) {
  struct Case {
    const char* name;
    bool file_transfer;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{"remote desktop", false, 12000ms}, {"file transfer", true, 120000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          auto m = login(h, kTemporary);
          if (c.file_transfer) m.mut_login_request().set_file_transfer(kmr::FileTransfer());
          co_await send(m);
          EXPECT_TRUE(co_await read_peer_info());
          // The echo is far more than the socket buffers hold; the peer reads nothing more.
          EXPECT_TRUE((co_await peer_->send_raw(padded_test_delay(4 << 20))).ok());
          co_await advance(c.limit - 1ms);
          EXPECT_FALSE(done());
          co_await advance(1ms);
          EXPECT_TRUE(done());
          peer_.reset();
        },
        asio::ip::make_address("127.0.0.1"), true);
    io_.restart();
  }
}

TEST_F(ConnectionTest, ParallelWrongPasswordsFromOneAddressAreCheckedAtMostSevenTimesAMinute) {
  std::vector<Side> sides(8);
  for (auto& s : sides) open(s, args());
  int wrong = 0, later = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::vector<kmr::Hash> hashes;
        for (auto& s : sides) hashes.push_back(co_await read_hash(*s.peer));
        // All eight requests are on their way before any answer is read.
        for (size_t i = 0; i < sides.size(); ++i) co_await send(*sides[i].peer, login(hashes[i], "wrong"));
        for (auto& s : sides) {
          const auto text = co_await read_login_error(*s.peer);
          wrong += text == "Wrong Password";
          later += text == "Please try 1 minute later";
        }
        for (auto& s : sides) s.peer.reset();
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io_.run();
  EXPECT_EQ(wrong, 7);
  EXPECT_EQ(later, 1);
}

TEST_F(ConnectionTest, PermanentPasswordLogsInOnlyWhileEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    permanent_enabled_ = enabled;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login(h, kPermanent));
      if (enabled) {
        EXPECT_TRUE(co_await read_peer_info());
        // A permanent password leaves the one-time password alone.
        EXPECT_EQ(temporary_, kTemporary);
      } else {
        EXPECT_EQ(co_await read_login_error(), "Wrong Password");
      }
      peer_.reset();
    });
    io_.restart();
  }
}

TEST_F(ConnectionTest, TemporaryPasswordServesOneLoginAndTheSessionReturnsAsRecent) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    EXPECT_EQ(temporary_, "rotated");
    peer_.reset();
  });
  io_.restart();
  // Same session, the old password: a recent session within 30 s.
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
  io_.restart();
  clock_.advance(30s);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
}

TEST_F(ConnectionTest, TwoFactorCodeIsAskedAfterThePassword) {
  totp_code_ = "123456";
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_EQ(co_await read_login_error(), "2FA Required");
    kmr::Message code;
    code.mut_auth_2fa().code = "000000";
    co_await send(code);
    EXPECT_EQ(co_await read_login_error(), "Wrong 2FA Code");
    code.mut_auth_2fa().code = "123456";
    co_await send(code);
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
}

TEST_F(ConnectionTest, RecordedSwitchSidesUuidLogsInOnceAndNotAfterElevenSeconds) {
  protocol::SwitchUuid uuid{};
  uuid[0] = 0x5a;
  const kmr_common::Bytes uuid_bytes(uuid.data(), uuid.size());
  auto answer = [&](const kmr::Hash& h) {
    kmr::SwitchSidesResponse r;
    r.uuid = uuid_bytes;
    r.lr.set(login(h, "").login_request());
    kmr::Message m;
    m.set_switch_sides_response(std::move(r));
    return m;
  };
  shared_.insert_switch_sides_uuid("987654321", uuid);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
  io_.restart();
  // Used up by the first answer.
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
  io_.restart();
  shared_.insert_switch_sides_uuid("987654321", uuid);
  clock_.advance(11s);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(answer(h));
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    peer_.reset();
  });
}

TEST_F(ConnectionTest, IdWhitelistRefusesAnUnlistedPeerAndAdmitsAListedOne) {
  struct Case {
    const char* list;
    std::string answer;
  };
  const Case cases[] = {{"111*, 222222222", "Your ID is blocked by the peer"}, {" 98765* ", "<peer info>"}, {" , ", "<peer info>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    options_["id-whitelist"] = c.list;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login(h, kTemporary));
      auto m = co_await read();
      std::string got = "<none>";
      if (m && m->has_login_response()) {
        got = m->login_response().has_error() ? m->login_response().error() : "<peer info>";
      }
      EXPECT_EQ(got, c.answer);
      peer_.reset();
    });
    io_.restart();
    temporary_ = kTemporary;
  }
  EXPECT_EQ(failures_.entry(FailureClass::kIdWhitelist, "127.0.0.1"), std::nullopt);
}

TEST_F(ConnectionTest, FullAdmissionListEvictsTheOldestWhichTimesOut) {
  auto guard = unauthenticated_.admit(7, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(guard);
  auto a = args();
  a.guard = std::make_shared<UnauthenticatedGuard>(std::move(*guard));
  std::weak_ptr<UnauthenticatedGuard> held = a.guard;
  Side side;
  open(side, std::move(a));
  side_ = &side;
  std::vector<UnauthenticatedGuard> others;
  auto other_ip = [](uint32_t i) { return asio::ip::address(asio::ip::make_address_v4(0x0a000000u + i)); };
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await read_hash(*side.peer);
        for (uint32_t i = 1; unauthenticated_.size() < UnauthenticatedConnections::kTotal; ++i) {
          auto g = unauthenticated_.admit(static_cast<int32_t>(100 + i), other_ip(i));
          EXPECT_TRUE(g);
          if (!g) break;
          others.push_back(std::move(*g));
        }
        co_await settle();
        EXPECT_FALSE(done());
        // The 65th is refused and makes the oldest, our connection, leave.
        EXPECT_FALSE(unauthenticated_.admit(300, other_ip(300)));
        EXPECT_TRUE(co_await peer_sees_end(*side.peer));
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io_.run();
  EXPECT_TRUE(side.done);
  side_ = nullptr;
  // Its guard was the connection's alone; once it ended the 66th gets in.
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(unauthenticated_.admit(301, other_ip(301)));
}

TEST_F(ConnectionTest, QueuedMessagesFollowTheSendPathRules) {
  kmr::DisplayInfo d;
  d.x = 100;
  d.width = 1000;
  d.height = 800;
  d.scale = 2.0;
  server_->display_list = {d};
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    co_await settle();
    EXPECT_TRUE(server_->display_inner);
    if (!server_->display_inner) co_return;
    auto& inner = *server_->display_inner;
    kmr::Message audio;
    audio.mut_audio_frame().data = kmr_common::Bytes::from_string("old");
    inner.send(audio);
    clock_.advance(1001ms);  // taken by the loop only after this
    audio.mut_audio_frame().data = kmr_common::Bytes::from_string("fresh");
    inner.send(audio);
    clock_.advance(1000ms);
    kmr::Message cursor;
    cursor.mut_cursor_position().x = 400;
    inner.send(cursor);
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_audio_frame() && m->audio_frame().data.to_string() == "fresh");
    m = co_await read();
    EXPECT_TRUE(m && m->has_cursor_position() && m->cursor_position().x == 700);
    peer_.reset();
  });
}

TEST_F(ConnectionTest, ControlBitsDecideTheGreetingNotices) {
  using P = kmr::PermissionInfo::Permission;
  struct Case {
    std::optional<uint64_t> control;
    const char* access_mode;
    std::vector<P> notices;
  };
  const Case cases[] = {
      {uint64_t{1} << 8, "full", {P::Audio}},   // 1: refused even under "full"
      {uint64_t{3} << 8, "full", {}},           // 3: the access mode decides
      {uint64_t{3} << 8, "view",
       {P::Keyboard, P::Clipboard, P::Audio, P::File, P::Restart, P::Recording, P::BlockInput, P::PrivacyMode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access_mode);
    options_["access-mode"] = c.access_mode;
    Side side;
    auto a = args();
    a.control_permissions = c.control;
    open(side, a);
    side_ = &side;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash(*side.peer);
          std::vector<P> got;
          co_await send(*side.peer, login(h, kTemporary));
          for (;;) {
            auto m = co_await read(*side.peer);
            if (!m || !m->has_misc() || !m->misc().has_permission_info()) break;
            got.push_back(m->misc().permission_info().permission);
          }
          EXPECT_EQ(got, c.notices);
          side.peer.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    io_.restart();
    side_ = nullptr;
    temporary_ = kTemporary;
  }
  EXPECT_EQ(shared_.control_permission_state(8, false), ControlPermissionState::kNotSet);
}

TEST_F(ConnectionTest, OutOfScopeMessageInAFileTransferIsDroppedOrClosesWithTheOption) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    options_["allow-scope-violation-close"] = close ? "Y" : "";
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, kTemporary);
      m.mut_login_request().set_file_transfer(kmr::FileTransfer());
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      kmr::Message mouse;
      mouse.mut_mouse_event().x = 5;
      co_await send(mouse);
      co_await send(mouse);
      if (close) {
        auto reason = co_await read();
        EXPECT_TRUE(reason && reason->has_misc() && reason->misc().has_close_reason());
        if (reason && reason->has_misc() && reason->misc().has_close_reason()) {
          EXPECT_EQ(reason->misc().close_reason(), "Connection not allowed");
        }
        EXPECT_TRUE(co_await peer_sees_end());
      } else {
        // Still served: a delay probe from the peer comes back.
        kmr::Message probe;
        probe.mut_test_delay().from_client = true;
        probe.mut_test_delay().time = 77;
        co_await send(probe);
        auto echo = co_await read();
        EXPECT_TRUE(echo && echo->has_test_delay() && echo->test_delay().time == 77);
        peer_.reset();
      }
    });
    io_.restart();
    temporary_ = kTemporary;
  }
}

class RecordingInjector final : public InputInjector {
 public:
  void set_event_marker(int64_t m) override { marker = m; }
  void recreate_event_source() override {}
  void mouse(const MouseInput& m) override { events.push_back("mouse " + std::to_string(m.event.x)); }
  void key(const kmr::KeyEvent& e) override {
    events.push_back(std::string(e.down ? "down" : "up") + (e.press ? " press" : ""));
  }
  void pointer(const PointerInput&) override { events.push_back("pointer"); }
  // Written by the input thread, read after the connection joined it.
  std::vector<std::string> events;
  int64_t marker = 0;
};

TEST_F(ConnectionTest, InputOfALoggedInPeerReachesTheInjectorAndAPressIsDownThenUp) {
  auto injector = std::make_shared<RecordingInjector>();
  env_.injector = injector;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    kmr::Message mouse;
    mouse.mut_mouse_event().x = 1;
    co_await send(mouse);  // before login: dropped
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    mouse.mut_mouse_event().x = 2;
    co_await send(mouse);
    kmr::Message key;
    key.mut_key_event().press = true;
    co_await send(key);
    co_await send(close_reason("bye"));
    EXPECT_TRUE(co_await peer_sees_end());
  });
  EXPECT_EQ(injector->marker, kInjectedEventMarker);
  EXPECT_EQ(injector->events, (std::vector<std::string>{"mouse 2", "down", "up"}));
}

TEST_F(ConnectionTest, OptionUpdatesResubscribeAndFeedTheQualityController) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    kmr::Misc misc;
    misc.mut_option().disable_audio = kmr::OptionMessage::BoolOption::Yes;
    misc.mut_option().custom_fps = 24;
    kmr::Message m;
    m.set_misc(std::move(misc));
    co_await send(m);
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    co_await send(probe);
    co_await read();  // the echo: the option was handled before it
    {
      std::lock_guard lock(qos_.mu);
      const auto* rec = qos_.qos.record(7);
      EXPECT_TRUE(rec && rec->custom_fps == 24u);
    }
    peer_.reset();
  });
  const std::pair<std::string, bool> audio_off{"audio", false};
  EXPECT_NE(std::find(server_->subscriptions.begin(), server_->subscriptions.end(), audio_off),
            server_->subscriptions.end());
  // The viewer's record goes with the connection.
  std::lock_guard lock(qos_.mu);
  EXPECT_EQ(qos_.qos.record(7), nullptr);
}

// ---- The connection manager ----

TEST_F(ConnectionTest, ApprovalInTheManagerWindow) {
  options_["approve-mode"] = "click";
  struct Case {
    const char* version;
    bool no_password_access;
  };
  for (const Case& c : {Case{"1.2.0", true}, Case{"1.1.9", false}}) {
    SCOPED_TRACE(c.version);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      auto m = login(h, "");
      m.mut_login_request().version = c.version;
      co_await send(m);
      if (c.no_password_access) {
        EXPECT_EQ(co_await read_login_error(), "No Password Access");
      }
      for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
      EXPECT_EQ(cm.count<ipc::data::Login>(), 1u);
      if (cm.count<ipc::data::Login>() == 1) {
        EXPECT_FALSE(std::get<ipc::data::Login>(cm.received[0]).authorized);
        EXPECT_EQ(std::get<ipc::data::Login>(cm.received[0]).peer_id, "987654321");
        cm.send(ipc::Data{ipc::data::Authorize{}});
        EXPECT_TRUE(co_await read_peer_info());
        for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() < 2; ++i) co_await settle();
        EXPECT_EQ(cm.count<ipc::data::Login>(), 2u);
        if (cm.count<ipc::data::Login>() == 2) {
          EXPECT_TRUE(std::get<ipc::data::Login>(cm.received[1]).authorized);
          EXPECT_EQ(std::get<ipc::data::Login>(cm.received[1]).id, 7 + (c.no_password_access ? 0 : 1));
        }
      }
      peer_.reset();
    });
    cm.stop();
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, CloseTellsTheManagerOnceAndTheReasonReachesThePeer) {
  struct Case {
    const char* name;
    bool chat;
    bool by_manager;
  };
  for (const Case& c : {Case{"peer closes", false, false}, Case{"unanswered chat", true, false},
                        Case{"manager closes", false, true}}) {
    SCOPED_TRACE(c.name);
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    temporary_ = kTemporary;
    Side side;
    open(side, args());
    side_ = &side;
    peer_ = std::move(side.peer);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          co_await send(login(h, kTemporary));
          EXPECT_TRUE(co_await read_peer_info());
          if (c.chat) {
            kmr::Misc misc;
            misc.mut_chat_message().text = "hello";
            kmr::Message m;
            m.set_misc(std::move(misc));
            co_await send(m);
          }
          for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
          if (c.by_manager) {
            cm.send(ipc::Data{ipc::data::Close{}});
            auto m = co_await read();
            EXPECT_TRUE(m && m->has_misc() && m->misc().has_close_reason());
            if (m && m->has_misc() && m->misc().has_close_reason()) {
              EXPECT_EQ(m->misc().close_reason(), "Closed manually by the peer");
            }
          } else {
            co_await send(close_reason(""));
          }
          EXPECT_TRUE(co_await peer_sees_end());
          for (int i = 0; i < 1000 && !done(); ++i) co_await settle();
          for (int i = 0; i < 1000 && cm.connected && cm.count<ipc::data::Close>() + cm.count<ipc::data::Disconnected>() == 0; ++i) {
            co_await settle();
          }
          peer_.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    cm.stop();
    EXPECT_TRUE(side.done);
    side_ = nullptr;
    EXPECT_EQ(cm.count<ipc::data::Close>(), c.chat ? 0u : 1u);
    EXPECT_EQ(cm.count<ipc::data::Disconnected>(), c.chat ? 1u : 0u);
    EXPECT_EQ(cm.count<ipc::data::ChatMessage>(), c.chat ? 1u : 0u);
    // Closed by the manager after login: kept 10 s so the peer reads why.
    EXPECT_EQ(side.linger, c.by_manager ? std::optional(10000ms) : std::nullopt);
    io_.restart();
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, WithoutAManagerTheLinkStartsOneAndGivesUpAfterTwentyPauses) {
  use_cm_socket();  // nothing listens there
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, "wrong"));
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    kmr::Message probe;
    probe.set_test_delay(kmr::TestDelay());
    for (int i = 0; i < 19; ++i) {
      co_await advance(300ms);
    }
    co_await settle();
    EXPECT_EQ(cm_starts_, 1);
    EXPECT_EQ(cm_connects_, 20);
    co_await advance(300ms);
    EXPECT_EQ(cm_connects_, 21);
    co_await send(probe);
    co_await advance(3000ms);
    EXPECT_EQ(cm_connects_, 21);
    EXPECT_EQ(cm_starts_, 1);
    peer_.reset();
  });
}

TEST_F(ConnectionTest, ManagerMessagesReachThePeerAndAManagerErrorCloses) {
  const auto path = use_cm_socket();
  FakeCm cm(io_, path);
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    EXPECT_TRUE(co_await read_peer_info());
    for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
    cm.send(ipc::Data{ipc::data::ClickTime{0}});
    cm.send(ipc::Data{ipc::data::ChatMessage{"hi there"}});
    cm.send(ipc::Data{ipc::data::SwitchPermission{"keyboard", false}});
    cm.send(ipc::Data{ipc::data::CmErr{"expected"}});
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_misc() && m->misc().has_chat_message() && m->misc().chat_message().text == "hi there");
    m = co_await read();
    EXPECT_TRUE(m && m->has_misc() && m->misc().has_permission_info() &&
                m->misc().permission_info().permission == kmr::PermissionInfo::Permission::Keyboard &&
                !m->misc().permission_info().enabled);
    // The click time is the link's own answer.
    for (int i = 0; i < 1000 && cm.count<ipc::data::ClickTime>() == 0; ++i) co_await settle();
    EXPECT_EQ(cm.count<ipc::data::ClickTime>(), 1u);
    EXPECT_FALSE(done());
    cm.send(ipc::Data{ipc::data::CmErr{"boom"}});
    EXPECT_TRUE(co_await peer_sees_end());
  });
  cm.stop();
  // The keyboard switch resubscribed the services that depend on it.
  const std::pair<std::string, bool> cursor_off{"mouse_cursor", false};
  EXPECT_NE(std::find(server_->subscriptions.begin(), server_->subscriptions.end(), cursor_off),
            server_->subscriptions.end());
}

TEST_F(ConnectionTest, LingerAfterTheClose) {
  struct Case {
    const char* name;
    bool login;
    bool linger_short;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"manager closes before login", false, false, 1000ms},
      {"manager closes after login", true, false, 10000ms},
      {"short linger asked by the accept path", true, true, 1000ms},
  };
  options_["approve-mode"] = "click";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.login) options_["approve-mode"] = "";
    const auto path = use_cm_socket();
    FakeCm cm(io_, path);
    temporary_ = kTemporary;
    Side side;
    auto a = args();
    a.linger_short = c.linger_short;
    open(side, a);
    side_ = &side;
    peer_ = std::move(side.peer);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          co_await send(login(h, c.login ? kTemporary : ""));
          if (c.login) {
            EXPECT_TRUE(co_await read_peer_info());
          } else {
            EXPECT_EQ(co_await read_login_error(), "No Password Access");
          }
          for (int i = 0; i < 1000 && cm.count<ipc::data::Login>() == 0; ++i) co_await settle();
          cm.send(ipc::Data{ipc::data::Close{}});
          EXPECT_TRUE(co_await peer_sees_end());
          peer_.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    cm.stop();
    io_.restart();
    side_ = nullptr;
    EXPECT_TRUE(side.done);
    EXPECT_EQ(side.linger, c.want);
    std::filesystem::remove_all(cm_dir_);
  }
}

TEST_F(ConnectionTest, DelayProbeAnswerFeedsTheQualityControllerAndAutoDisconnectEndsAnIdleSession) {
  options_["allow-auto-disconnect"] = "Y";
  options_["auto-disconnect-timeout"] = "1";
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    // The probe went out at the loop's first tick, before the answer to the login.
    auto info = co_await read();
    EXPECT_TRUE(info && info->has_login_response());
    co_await advance(40ms);
    kmr::Message answer;
    answer.mut_test_delay().from_client = false;
    co_await send(answer);
    co_await settle();
    {
      std::lock_guard lock(qos_.mu);
      const auto* rec = qos_.qos.record(7);
      EXPECT_TRUE(rec && !rec->delays.empty() && rec->delays.back() == 40u);
    }
    // Frames keep the link alive; only input counts as activity.
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    for (int s = 0; s < 5; ++s) {
      co_await send(probe);
      co_await read();
      co_await advance(10s);
    }
    co_await send(probe);
    co_await read();
    co_await advance(9960ms);  // one minute since the login: not more than the limit yet
    EXPECT_FALSE(done());
    co_await advance(1s);
    auto reason = co_await read();
    EXPECT_TRUE(reason && reason->has_misc() && reason->misc().has_close_reason() &&
                reason->misc().close_reason() == "Connection failed due to inactivity");
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, LockAfterSessionEndNeedsTheKeyboardPermission) {
  struct Case {
    const char* keyboard;
    int locks;
  };
  for (const Case& c : {Case{"", 1}, Case{"N", 0}}) {
    SCOPED_TRACE(c.keyboard);
    options_["enable-keyboard"] = c.keyboard;
    locks_ = 0;
    temporary_ = kTemporary;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      if (c.locks == 0) co_await read();  // the notice of the keyboard off
      auto m = login(h, kTemporary);
      m.mut_login_request().option.mut().lock_after_session_end = kmr::OptionMessage::BoolOption::Yes;
      co_await send(m);
      EXPECT_TRUE(co_await read_peer_info());
      co_await send(close_reason("done"));
      EXPECT_TRUE(co_await peer_sees_end());
    });
    io_.restart();
    EXPECT_EQ(locks_, c.locks);
  }
}

}  // namespace
}  // namespace marivolte::server::connection

// ---- terminal sessions ----

#include "server/terminal_service/terminal_service.hpp"
#include "tests/fakes/platform/fake_pty.hpp"

namespace marivolte::server::connection {
namespace {

kmr::Message terminal_action(kmr::TerminalAction a) {
  kmr::Message m;
  m.set_terminal_action(std::move(a));
  return m;
}

kmr::Message open_terminal(int32_t id) {
  kmr::OpenTerminal o;
  o.terminal_id = id;
  o.rows = 24;
  o.cols = 80;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return terminal_action(std::move(a));
}

kmr::Message close_terminal(int32_t id) {
  kmr::CloseTerminal c;
  c.terminal_id = id;
  kmr::TerminalAction a;
  a.set_close(std::move(c));
  return terminal_action(std::move(a));
}

struct TerminalConnectionTest : ConnectionTest {
  void SetUp() override {
    ConnectionTest::SetUp();
    terminal_service::Registry::Options o;
    o.clock = &service_clock;
    o.pty = pty;
    o.cleanup_thread = false;
    registry = terminal_service::Registry::create(std::move(o));
    env_.terminals = registry;
  }
  static kmr::Message terminal_login(const kmr::Hash& h, std::string_view password, std::string service_id) {
    auto m = login(h, password);
    kmr::Terminal t;
    t.service_id = std::move(service_id);
    m.mut_login_request().set_terminal(std::move(t));
    return m;
  }
  asio::awaitable<std::optional<kmr::TerminalResponse>> read_terminal() {
    auto m = co_await read();
    if (!m || !m->has_terminal_response()) co_return std::nullopt;
    co_return m->terminal_response();
  }
  services::ManualServiceClock service_clock;
  std::shared_ptr<fakes::FakePty> pty = std::make_shared<fakes::FakePty>();
  std::shared_ptr<terminal_service::Registry> registry;
};

TEST_F(TerminalConnectionTest, ActionsAreAnsweredAndAFailureIsReportedAsTerminalError) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_conn"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto opened = co_await read_terminal();
    EXPECT_TRUE(opened && opened->has_opened() && opened->opened().message == "Terminal opened");
    pty->script->set_kill_error("Failed to kill process 4000: Operation not permitted");
    co_await send(close_terminal(1));
    auto failed = co_await read_terminal();
    EXPECT_TRUE(failed && failed->has_error());
    if (failed && failed->has_error()) {
      EXPECT_EQ(failed->error().message, "Failed to handle action: Failed to kill process 4000: Operation not permitted");
      EXPECT_EQ(failed->error().terminal_id, 0);
    }
    EXPECT_TRUE(registry->get_service("ts_conn"));
    peer_.reset();
  });
  EXPECT_FALSE(registry->get_service("ts_conn")) << "not persistent: it ends with the connection";
  EXPECT_GE(registry->reaper().children(), 1u) << "the shell of the failed kill is still reaped";
}

TEST_F(TerminalConnectionTest, ThePersistentOptionKeepsTheServiceAndAnEmptyIdGetsAFreshOne) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    auto m = terminal_login(h, kTemporary, "");
    m.mut_login_request().option.mut().terminal_persistent = kmr::OptionMessage::BoolOption::Yes;
    co_await send(m);
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto opened = co_await read_terminal();
    EXPECT_TRUE(opened && opened->has_opened());
    if (opened && opened->has_opened()) {
      const std::string& id = opened->opened().service_id;
      EXPECT_EQ(id.size(), 39u);
      EXPECT_EQ(id.substr(0, 3), "ts_");
      EXPECT_TRUE(registry->is_persistent(id, std::nullopt).persistent);
    }
    peer_.reset();
  });
  EXPECT_EQ(registry->size(), 1u) << "a persistent service outlives its connection";
}

TEST_F(TerminalConnectionTest, AFullRegistryAndAForeignServiceAreRefused) {
  std::vector<services::ConnService> held;
  auto occupied = registry->get_or_create_service("ts_theirs", true, "another-peer");
  ASSERT_TRUE(occupied.ok());
  held.push_back(std::move(occupied).value());
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_theirs"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    EXPECT_EQ(co_await read_login_error(), "Terminal service user mismatch detected.");
    co_await advance(1000ms);
    EXPECT_TRUE(co_await peer_sees_end());
    peer_.reset();
  });
  io_.restart();
  for (int i = 1; i < 100; ++i) {
    auto s = registry->get_or_create_service("ts_" + std::to_string(i), true, "another-peer");
    ASSERT_TRUE(s.ok());
    held.push_back(std::move(s).value());
  }
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(terminal_login(h, kTemporary, "ts_mine"));
    EXPECT_TRUE(co_await read_peer_info());
    co_await send(open_terminal(1));
    auto full = co_await read_terminal();
    EXPECT_TRUE(full && full->has_error());
    if (full && full->has_error()) {
      EXPECT_EQ(full->error().message, "Maximum number of terminal services (100) reached");
    }
    peer_.reset();
  });
}

}  // namespace
}  // namespace marivolte::server::connection
