// A Session under test: a temporary home, a collecting front end, a manual
// clock, and a loopback peer that the session's real io loop connects to
// (one accepted stream per run). The test thread plays the peer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/transport/framed_stream.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "ui_session_interface/registry.hpp"
#include "ui_session_interface/session.hpp"

namespace marivolte::ui_session_interface::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  EventFields fields;
  std::optional<UiSessionId> to;
  std::vector<UiSessionId> excludes;
  std::string field(std::string_view k) const {
    for (const auto& [key, v] : fields) {
      if (key == k) return v;
    }
    return "<none>";
  }
};

// The collecting front end: every event the session pushes, in order.
class Collector final : public SessionUiHandler {
 public:
  void push_event(std::string_view name, const EventFields& fields, std::optional<UiSessionId> to) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), fields, to, {}});
    cv_.notify_all();
  }
  // JSON-valued fields are kept as their JSON texts.
  void push_event_json(std::string_view name, const JsonFields& fields, std::optional<UiSessionId> to,
                       const std::vector<UiSessionId>& excludes) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), fields, to, excludes});
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.name);
    return out;
  }
  // Waits (bounded) for an event of the name whose text field matches.
  bool wait_for(std::string_view name, std::string_view key = {}, std::string_view value = {},
                std::chrono::milliseconds limit = 10s) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name && (key.empty() || e.field(key) == value)) return true;
      }
      return false;
    });
  }
  // The same for `n` such events.
  bool wait_for_count(std::string_view name, std::string_view key, std::string_view value, size_t n,
                      std::chrono::milliseconds limit = 10s) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_) seen += e.name == name && e.field(key) == value ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// The peer side of the loopback connections the session's runs open.
class LoopbackPeer {
 public:
  LoopbackPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The io loop's connect step: one TCP stream to this peer per run.
  client::ConnectFn connect_fn() {
    const uint16_t p = port();
    return [p, this](std::string, std::string, std::string, kmr::ConnType, std::shared_ptr<client::SessionInterface>)
               -> asio::awaitable<kmr_common::Result<client::ConnectOutcome>> {
      ++connects_;
      asio::steady_timer gate(co_await asio::this_coro::executor);
      while (hold.load()) {
        gate.expires_after(2ms);
        co_await gate.async_wait(asio::use_awaitable);
      }
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), p),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return kmr_common::make_error("connect: " + ec.message());
      auto f = kmr_common::FramedStream::from_socket(std::move(s));
      if (!f.ok()) co_return kmr_common::make_error(f.error());
      co_return client::ConnectOutcome{std::nullopt, kmr_common::Stream(std::move(f).value()), "TCP", true,
                                       std::nullopt, 0, "", false};
    };
  }

  // Accepts the next run's stream (bounded) and starts reading it.
  bool accept(std::chrono::milliseconds limit = 10s) {
    std::optional<asio::ip::tcp::socket> got;
    acceptor_.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) got.emplace(std::move(s));
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!got && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
    }
    if (!got) {
      acceptor_.cancel();
      io_.restart();
      io_.poll();
      return false;
    }
    auto f = kmr_common::FramedStream::from_socket(std::move(*got));
    if (!f.ok()) return false;
    streams_.push_back(std::make_unique<kmr_common::Stream>(std::move(f).value()));
    const size_t index = streams_.size() - 1;
    closed_.push_back(false);
    asio::co_spawn(io_, read(index), asio::detached);
    return true;
  }

  // Sends the messages in order, all from one task.
  void send_many(const std::vector<kmr::Message>& ms) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      for (const auto& m : ms) (void)co_await streams_.back()->send(m);
      done = true;
    }, asio::detached);
    run_until([&] { return done; }, 10s);
  }
  void send(const kmr::Message& m) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      (void)co_await streams_.back()->send(m);
      done = true;
    }, asio::detached);
    run_until([&] { return done; }, 5s);
  }
  // Serves the peer's socket until `pred` holds (bounded).
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  // Runs `work` (closing sessions) while another thread serves the peer's
  // sockets, so each closing run meets a peer that closes in turn.
  void serve_during(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread serving([&] { run_until([&] { return done.load(); }, 60s); });
    work();
    done = true;
    serving.join();
  }
  // Waits for a received message that matches.
  bool wait_for(const std::function<bool(const kmr::Message&)>& match, std::chrono::milliseconds limit = 10s) {
    return run_until([&] { return std::any_of(received.begin(), received.end(), match); }, limit);
  }
  bool closed(size_t index) const { return index < closed_.size() && closed_[index]; }
  // Ends the newest stream from this side, as a peer that gives up does.
  void end_stream() {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      if (auto* tcp = streams_.back()->tcp()) (void)co_await tcp->shutdown_send();
      done = true;
    }, asio::detached);
    run_until([&] { return done; }, 5s);
  }
  int connects() const { return connects_.load(); }

  void log_in(kmr::PeerInfo pi) {
    kmr::Message m;
    m.mut_login_response().mut_peer_info() = std::move(pi);
    send(m);
  }

  // While set, the runs wait in their connect step.
  std::atomic<bool> hold{false};
  std::vector<kmr::Message> received;
  std::vector<size_t> received_on;  // the stream index of each message

 private:
  // Closes its side once the session has shut down its own, as a server does.
  asio::awaitable<void> read(size_t index) {
    for (;;) {
      auto f = co_await streams_[index]->next();
      if (!f.ok() || !*f) break;
      auto m = kmr::Message::parse_from_bytes(**f);
      if (m.ok()) {
        received.push_back(std::move(m).value());
        received_on.push_back(index);
      }
    }
    closed_[index] = true;
    if (auto* tcp = streams_[index]->tcp()) (void)co_await tcp->shutdown_send();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<kmr_common::Stream>> streams_;
  std::vector<bool> closed_;
  std::atomic<int> connects_{0};
};

inline UiSessionId ui_id(uint8_t n) {
  UiSessionId id{};
  id[0] = n;
  return id;
}

inline kmr::PeerInfo peer_info(std::string platform = "Linux", std::string version = "1.5.5", size_t displays = 1) {
  kmr::PeerInfo pi;
  pi.platform = std::move(platform);
  pi.version = std::move(version);
  pi.username = "user";
  pi.hostname = "host";
  for (size_t i = 0; i < displays; ++i) {
    kmr::DisplayInfo d;
    d.width = 1920;
    d.height = 1080;
    pi.displays.push_back(d);
  }
  return pi;
}

class SessionTest : public marivolte::testing::LinkFixture {
 protected:
  void TearDown() override {
    peer_.serve_during([&] { sessions_.clear(); });
    LinkFixture::TearDown();
  }
  // A session over the loopback peer (no audio, real timers in the loop).
  std::shared_ptr<Session> make(kmr::ConnType type = kmr::ConnType::DEFAULT_CONN, std::string id = "123456789",
                                std::vector<std::string> args = {}) {
    SessionEnv env;
    env.clock = &clock_;
    env.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard g(sleep_mu_);
      sleeps_.push_back(d);
      clock_.advance(d);
    };
    env.loop.clock = &clock_;
    env.loop.connect = peer_.connect_fn();
    env.loop.insecure_check = [](client::SessionCommandReceiver&) -> asio::awaitable<bool> { co_return true; };
    env.server_key = [] { return std::string("key"); };
    env.port_forward = port_forward_;
    env.registry = &registry_;
    env.audio = false;
    // The process's clipboard and microphone stay out unless a test brings its own.
    env.clipboard.open = {};
    env.voice_call = {};
    if (adjust_env_) adjust_env_(env);
    SessionArgs a;
    a.peer_id = std::move(id);
    a.conn_type = type;
    a.password = "pw";
    a.args = std::move(args);
    auto s = Session::make(std::move(a), ui_, std::move(env));
    {
      auto& sh = s->login_config();
      std::unique_lock g(sh.mu);
      sh.lc.hooks.supported_decodings = [](auto, bool, auto, const auto&) {
        kmr::SupportedDecoding d;
        d.ability_vp9 = 1;
        d.ability_h264 = 1;
        return d;
      };
    }
    sessions_.push_back(s);
    return s;
  }
  // Starts the session and logs the peer in.
  void connect(Session& s, kmr::PeerInfo pi = peer_info()) {
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(peer_.accept());
    peer_.log_in(std::move(pi));
    ASSERT_TRUE(ui_->wait_for("peer_info"));
  }
  template <class Pred>
  std::vector<kmr::Message> sent_where(Pred p) const {
    std::vector<kmr::Message> out;
    for (const auto& m : peer_.received) {
      if (p(m)) out.push_back(m);
    }
    return out;
  }

  kmr_common::config::ManualClock clock_;
  std::mutex sleep_mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::shared_ptr<Collector> ui_ = std::make_shared<Collector>();
  LoopbackPeer peer_;
  SessionRegistry registry_;
  PortForwardRunner port_forward_;
  std::function<void(SessionEnv&)> adjust_env_;
  // Declared last: the sessions (and their threads) go first.
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace marivolte::ui_session_interface::testing
