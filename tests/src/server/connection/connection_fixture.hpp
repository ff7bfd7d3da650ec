// The connection test fixture: the test is the peer over a loopback stream,
// with manual time, a fake manager window on a Unix socket of the test's own
// folder, fake server services and a recording injector.
#pragma once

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
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "ipc/connection.hpp"
#include "protocol/login_password.hpp"
#include "server/video_qos/video_qos.hpp"

// gtest's ASSERT_* cannot return from a coroutine: these end the peer's side.
#define CO_ASSERT(cond)   \
  do {                    \
    EXPECT_TRUE(cond);    \
    if (!(cond)) {        \
      peer_.reset();      \
      co_return;          \
    }                     \
  } while (0)
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    EXPECT_EQ(a, b);       \
    if (!((a) == (b))) {   \
      peer_.reset();       \
      co_return;           \
    }                      \
  } while (0)

namespace marivolte::server::connection {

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
  // Closes the link's socket, as a manager process that ends does.
  void quit() {
    quit_ = true;
    wake_.cancel();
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
      if (quit_) co_return;
      if (in && !in->ok() && won.index() != 0) in.reset();
      if (in) {
        if (!in->ok()) co_return;
        if (**in) received.push_back(std::move(***in));
      }
    }
  }
  bool quit_ = false;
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
  void report_decoding(int32_t, std::optional<kmr::SupportedDecoding> d) override {
    decodings.push_back(d ? std::optional<int32_t>(d->ability_h264) : std::nullopt);
  }
  void on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<SteadyTime> at) override {
    acks.emplace_back(conn_id, at);
  }

  std::vector<std::pair<std::string, bool>> subscriptions;
  std::vector<kmr::DisplayInfo> display_list;
  std::optional<ConnInner> display_inner;
  std::vector<std::string> no_permission;
  int closed = 0;
  int frames_fetched = 0;
  std::vector<std::pair<int32_t, std::optional<SteadyTime>>> acks;
  std::vector<std::optional<int32_t>> decodings;  // ability_h264 of each report; none: nothing named
};

// The test is the peer: a client socket on 127.0.0.1 facing a Connection that
// runs on the same io_context with manual time.
// Debug lines reach the capture while it lives.
struct DebugLogs {
  DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::debug); }
  ~DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::info); }
};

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
    env_.is_background_server = [this] { return background_server_; };
    env_.main_window_running = [this] { return main_window_; };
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
    kmr_common::Stream ours(std::move(server_fs).value());
    if (keyed_) {
      std::array<uint8_t, 32> k{};
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 3);
      ASSERT_TRUE(ours.set_key_for_version(kmr_common::SecretKey32(std::span<const uint8_t, 32>(k)), false, {}).ok());
      ASSERT_TRUE(
          side.peer->set_key_for_version(kmr_common::SecretKey32(std::span<const uint8_t, 32>(k)), true, {}).ok());
    }
    asio::co_spawn(io_, Connection::start(std::move(args), std::move(ours), env_, timers_, clock_),
                   [&side](std::exception_ptr e, Connection::Ended ended) {
                     EXPECT_FALSE(e);
                     side.linger = ended.linger;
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
  // The connection ends `left` from now and not a millisecond before: the
  // peer then sees its stream close.
  asio::awaitable<void> ends_in(std::chrono::milliseconds left) {
    co_await advance(left - std::chrono::milliseconds(1));
    EXPECT_FALSE(done());
    co_await advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(done());
    EXPECT_TRUE(co_await peer_sees_end());
  }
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
      auto answer = protocol::password_answer_from_hash(protocol::password_hash(password, h.salt), h.challenge);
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
  bool background_server_ = false;
  bool main_window_ = false;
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
  bool keyed_ = false;  // the next connections run over a keyed stream
};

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

}  // namespace marivolte::server::connection
