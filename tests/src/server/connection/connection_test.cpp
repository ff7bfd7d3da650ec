#include "server/connection/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/login_password.hpp"

namespace marivolte::server::connection {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kMyId = "123456789";
constexpr const char* kTemporary = "pw7k3m";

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
      temporary_ = "rotated";
      return temporary_;
    };
    env_.hostname = [] { return std::string("host"); };
    env_.username = [] { return std::string("user"); };
    env_.temporary_failures = &temporary_failures_;
    env_.failures = &failures_;
  }

  // Runs `peer` against a connection from `peer_ip` until both have ended.
  template <class Peer>
  void run(Peer peer, asio::ip::address peer_ip = asio::ip::make_address("127.0.0.1")) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    auto server_fs = kmr_common::FramedStream::from_socket(std::move(server), timers_);
    auto client_fs = kmr_common::FramedStream::from_socket(std::move(client));
    ASSERT_TRUE(server_fs.ok() && client_fs.ok());
    peer_.emplace(std::move(client_fs).value());
    Connection::Args args{peer_ip, 7, std::nullopt, false};
    asio::co_spawn(
        io_,
        Connection::start(args, kmr_common::Stream(std::move(server_fs).value()), env_, timers_, clock_),
        [this](std::exception_ptr e, std::optional<std::chrono::milliseconds>) {
          EXPECT_FALSE(e);
          done_ = true;
        });
    asio::co_spawn(io_, peer(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    EXPECT_TRUE(done_);
  }

  // Waits until the connection ended or is blocked on its manual time.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 100000 && !done_ && timers_.pending() == 0; ++i) co_await asio::post(io_, asio::use_awaitable);
  }
  asio::awaitable<void> advance(std::chrono::milliseconds d) {
    co_await settle();
    clock_.advance(d);
    timers_.advance(d);
    co_await settle();
  }
  // Guarded by steady time only so that a broken connection fails the test instead of hanging it.
  asio::awaitable<std::optional<kmr::Message>> read() {
    auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, peer_->next());
    if (!f.ok() || !*f) co_return std::nullopt;
    auto m = kmr::Message::parse_from_bytes(**f);
    if (!m.ok()) co_return std::nullopt;
    co_return std::move(m).value();
  }
  asio::awaitable<bool> peer_sees_end() {
    auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, peer_->next());
    co_return f.ok() && !*f;
  }
  asio::awaitable<std::string> read_login_error() {
    auto m = co_await read();
    if (!m || !m->has_login_response() || !m->login_response().has_error()) co_return "<none>";
    co_return m->login_response().error();
  }
  asio::awaitable<void> send(const kmr::Message& m) { EXPECT_TRUE((co_await peer_->send(m)).ok()); }
  asio::awaitable<kmr::Hash> read_hash() {
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_hash());
    co_return m && m->has_hash() ? m->hash() : kmr::Hash();
  }

  static kmr::Message login(const kmr::Hash& h, std::string_view password, std::string username = kMyId) {
    kmr::LoginRequest r;
    r.username = std::move(username);
    r.my_id = "987654321";
    r.version = "1.5.5";
    if (!password.empty()) {
      auto answer = protocol::password_answer(password, h.salt, h.challenge);
      r.password = kmr_common::Bytes(answer.span());
    }
    kmr::Message m;
    m.set_login_request(std::move(r));
    return m;
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  kmr_common::ManualTimers timers_;
  std::map<std::string, std::string> options_;
  std::string temporary_ = kTemporary;
  TemporaryPasswordFailures temporary_failures_;
  LoginFailures failures_{clock_};
  ConnectionEnv env_;
  std::optional<kmr_common::Stream> peer_;
  bool done_ = false;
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
    done_ = false;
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
      auto m = co_await read();
      EXPECT_TRUE(m && m->has_login_response() && m->login_response().has_peer_info());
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
    EXPECT_FALSE(done_);
    co_await advance(1ms);
    EXPECT_TRUE(done_);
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
    EXPECT_FALSE(done_);
    co_await advance(1s);
    EXPECT_TRUE(done_);
    EXPECT_TRUE(co_await peer_sees_end());
  });
}

TEST_F(ConnectionTest, AfterLoginThirtySecondsOfSilenceTimeOut) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    auto m = co_await read();
    EXPECT_TRUE(m && m->has_login_response() && m->login_response().has_peer_info());
    for (int s = 0; s < 29; ++s) co_await advance(1s);
    EXPECT_FALSE(done_);
    co_await advance(1s);
    EXPECT_TRUE(done_);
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
    done_ = false;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(c.request(h));
      EXPECT_EQ(co_await read_login_error(), c.text);
      if (c.stays) {
        co_await send(c.request(h));
        EXPECT_EQ(co_await read_login_error(), c.text);
        EXPECT_FALSE(done_);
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

}  // namespace
}  // namespace marivolte::server::connection
