#include "server/port_forward_mux/port_forward_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kmr_common/transport/timers.hpp"

namespace marivolte::server::port_forward_mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using PC = kmr::PortForwardChannel::UnionCase;

kmr::PortForwardChannel open_frame(int32_t id, std::string host, int32_t port, uint32_t window = 262144) {
  kmr::PortForwardOpen o;
  o.channel_id = id;
  o.host = std::move(host);
  o.port = port;
  o.window = window;
  kmr::PortForwardChannel f;
  f.set_open(std::move(o));
  return f;
}
kmr::PortForwardChannel data_frame(int32_t id, std::string bytes) {
  kmr::PortForwardData d;
  d.channel_id = id;
  d.data = kmr_common::Bytes::from_string(bytes);
  kmr::PortForwardChannel f;
  f.set_data(std::move(d));
  return f;
}
kmr::PortForwardChannel close_frame(int32_t id) {
  kmr::PortForwardClose c;
  c.channel_id = id;
  kmr::PortForwardChannel f;
  f.set_close(std::move(c));
  return f;
}

// A loopback target that keeps what it gets and may write a block at once.
class Target {
 public:
  Target(asio::io_context& io, size_t greeting = 0) : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(greeting), asio::detached);
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  std::string received;
  int accepted = 0;

 private:
  asio::awaitable<void> serve(size_t greeting) {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      if (greeting > 0) {
        auto block = std::make_shared<std::string>(greeting, 'g');
        asio::async_write(*sock, asio::buffer(*block), [sock, block](boost::system::error_code, size_t) {});
      }
      asio::co_spawn(acc_.get_executor(), read_all(sock), asio::detached);
    }
  }
  asio::awaitable<void> read_all(std::shared_ptr<tcp::socket> s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      received.append(buf, n);
    }
  }
  tcp::acceptor acc_;
};

// The connection's side: the frames the mux sends to the peer.
class MuxTest : public ::testing::Test {
 protected:
  std::shared_ptr<PortForwardMux> make(protocol::PortForwardTarget target, bool allowed = true) {
    PortForwardMux::Options o;
    o.target = std::move(target);
    o.tunnel_allowed = [allowed] { return allowed; };
    o.sink = [this](kmr::Message m) { sent_.push_back(m.port_forward_channel()); };
    o.connector = [this](asio::any_io_executor ex, std::string host,
                         uint16_t port) -> asio::awaitable<kmr_common::Result<tcp::socket>> {
      connects_.emplace_back(host, port);
      if (hang_) {
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return kmr_common::make_error("cancelled");
      }
      co_return co_await connect_target(ex, "127.0.0.1", redirect_port_ != 0 ? redirect_port_ : port);
    };
    o.timers = &timers_;
    return PortForwardMux::create(io_.get_executor(), std::move(o));
  }
  bool run_until(const std::function<bool()>& pred) {
    io_.restart();
    for (int i = 0; i < 200000 && !pred(); ++i) {
      if (io_.run_one_for(5s) == 0) return pred();
    }
    return pred();
  }
  // What was handed to the mux before this has been handled: its strand
  // answers the query after it.
  void handled(PortForwardMux& mux) {
    bool answered = false;
    mux.live_channels([&](size_t) { answered = true; });
    ASSERT_TRUE(run_until([&] { return answered; }));
  }
  // Lets every ready handler run (and sockets settle briefly).
  void settle() {
    io_.restart();
    for (int i = 0; i < 20; ++i) io_.run_for(5ms);
  }
  std::vector<kmr::PortForwardChannel> of(PC c) const {
    std::vector<kmr::PortForwardChannel> out;
    for (const auto& f : sent_) {
      if (f.union_case() == c) out.push_back(f);
    }
    return out;
  }
  size_t data_bytes() const {
    size_t n = 0;
    for (const auto& f : of(PC::kData)) n += f.data().data.size();
    return n;
  }

  asio::io_context io_;
  kmr_common::ManualTimers timers_;
  std::vector<kmr::PortForwardChannel> sent_;
  std::vector<std::pair<std::string, uint16_t>> connects_;
  bool hang_ = false;
  uint16_t redirect_port_ = 0;
};

TEST_F(MuxTest, OpenIsCheckedAgainstPermissionAndTheLoggedInTarget) {
  struct Case {
    const char* name;
    protocol::PortForwardTarget login;
    bool allowed;
    std::string host;
    int32_t port;
    std::string refusal;  // empty: connected
    std::pair<std::string, uint16_t> connect;
  };
  const std::vector<Case> cases = {
      {"rdp", protocol::normalize_target("RDP", 0), true, "RDP", 0, "", {"localhost", 3389}},
      {"empty host", protocol::normalize_target("localhost", 22), true, "", 22, "", {"localhost", 22}},
      {"other target", protocol::normalize_target("localhost", 22), true, "localhost", 23,
       "Port forward target not authorized", {}},
      {"rdp with a port", protocol::normalize_target("RDP", 0), true, "RDP", 3389,
       "Port forward target not authorized", {}},
      {"no permission", protocol::normalize_target("localhost", 22), false, "localhost", 22,
       "No permission of IP tunneling", {}},
  };
  Target target(io_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    connects_.clear();
    redirect_port_ = target.port();
    auto mux = make(c.login, c.allowed);
    mux->handle_channel_message(open_frame(7, c.host, c.port));
    ASSERT_TRUE(run_until([&] { return !of(PC::kOpened).empty(); }));
    const auto opened = of(PC::kOpened).front().opened();
    EXPECT_EQ(opened.channel_id, 7);
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened.success);
      EXPECT_EQ(opened.window, 262144u);
      ASSERT_EQ(connects_.size(), 1u);
      EXPECT_EQ(connects_[0], c.connect);
    } else {
      EXPECT_FALSE(opened.success);
      EXPECT_EQ(opened.message, c.refusal);
      EXPECT_EQ(opened.window, 0u);
      EXPECT_TRUE(connects_.empty());
    }
    mux->shutdown();
    handled(*mux);
  }
}

TEST_F(MuxTest, The257thChannelIsRefusedUntilOneEnds) {
  hang_ = true;
  auto mux = make(protocol::normalize_target("localhost", 80));
  for (int32_t id = 1; id <= 256; ++id) mux->handle_channel_message(open_frame(id, "localhost", 80));
  mux->handle_channel_message(open_frame(300, "localhost", 80));
  ASSERT_TRUE(run_until([&] { return of(PC::kOpened).size() == 1; }));
  EXPECT_EQ(of(PC::kOpened)[0].opened().channel_id, 300);
  EXPECT_EQ(of(PC::kOpened)[0].opened().message, "Too many port forward channels");
  // With room again, a live id gets no answer at all and a new one is taken.
  mux->handle_channel_message(close_frame(9));
  mux->handle_channel_message(open_frame(5, "localhost", 80));
  mux->handle_channel_message(open_frame(301, "localhost", 80));
  settle();
  EXPECT_EQ(of(PC::kOpened).size(), 1u);
  EXPECT_EQ(connects_.size(), 257u);
  std::optional<size_t> live;
  mux->live_channels([&](size_t n) { live = n; });
  ASSERT_TRUE(run_until([&] { return live.has_value(); }));
  EXPECT_EQ(live, 256u);
  mux->shutdown();
  handled(*mux);
}

TEST_F(MuxTest, EarlyDataIsChargedAtLeast64BytesAndTheOverrunClosesTheChannel) {
  hang_ = true;
  auto mux = make(protocol::normalize_target("localhost", 80));
  mux->handle_channel_message(open_frame(3, "localhost", 80));
  for (int i = 0; i < 1024; ++i) mux->handle_channel_message(data_frame(3, "0123456789"));
  settle();
  EXPECT_TRUE(of(PC::kClose).empty());
  mux->handle_channel_message(data_frame(3, "0123456789"));
  ASSERT_TRUE(run_until([&] { return !of(PC::kClose).empty(); }));
  EXPECT_EQ(of(PC::kClose)[0].close().channel_id, 3);
  // The connect in progress ends without an opened.
  timers_.advance(3000ms);
  settle();
  EXPECT_TRUE(of(PC::kOpened).empty());
}

TEST_F(MuxTest, AConnectThatTakesThreeSecondsFailsNamingTheTarget) {
  struct Case {
    protocol::PortForwardTarget login;
    std::string host;
    int32_t port;
    std::string text;
  };
  const std::vector<Case> cases = {
      {protocol::normalize_target("RDP", 0), "RDP", 0,
       "Failed to access remote RDP. Please make sure it is reachable/open."},
      {protocol::normalize_target("10.1.2.3", 22), "10.1.2.3", 22,
       "Failed to access remote 10.1.2.3:22. Please make sure it is reachable/open."},
  };
  hang_ = true;
  for (const auto& c : cases) {
    sent_.clear();
    auto mux = make(c.login);
    mux->handle_channel_message(open_frame(1, c.host, c.port));
    ASSERT_TRUE(run_until([&] { return timers_.pending() > 0; }));
    timers_.advance(2999ms);
    settle();
    EXPECT_TRUE(of(PC::kOpened).empty());
    timers_.advance(1ms);
    ASSERT_TRUE(run_until([&] { return !of(PC::kOpened).empty(); }));
    const auto o = of(PC::kOpened)[0].opened();
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.message, c.text);
    EXPECT_EQ(o.window, 0u);
    mux->shutdown();
    handled(*mux);
  }
}

TEST_F(MuxTest, TheOpenersWindowIsClampedToTheProtocolRange) {
  const std::vector<std::pair<uint32_t, size_t>> cases = {
      {0, 65536}, {1000, 65536}, {1000000, 262144}, {300000, 262144}, {100000, 100000}};
  for (const auto& [window, credit] : cases) {
    SCOPED_TRACE(window);
    sent_.clear();
    Target target(io_, 1 << 20);
    auto mux = make(protocol::normalize_target("localhost", target.port()));
    mux->handle_channel_message(open_frame(2, "localhost", target.port(), window));
    // The target writes 1 MiB at once; the peer returns no credit.
    // Each record costs at least 64, so a short last read may leave up to 63 unused.
    ASSERT_TRUE(run_until([&] { return data_bytes() + 63 >= credit; }));
    settle();
    EXPECT_LE(data_bytes(), credit);
    EXPECT_GT(data_bytes() + 64, credit);
    mux->shutdown();
    handled(*mux);
  }
}

TEST_F(MuxTest, EarlyDataReachesTheTargetInOrderAndCreditComesBack) {
  Target target(io_);
  auto mux = make(protocol::normalize_target("localhost", target.port()));
  mux->handle_channel_message(open_frame(4, "localhost", target.port()));
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    const std::string chunk(100, static_cast<char>('a' + i));
    expected += chunk;
    mux->handle_channel_message(data_frame(4, chunk));
  }
  ASSERT_TRUE(run_until([&] { return target.received.size() == expected.size(); }));
  EXPECT_EQ(target.received, expected);
  ASSERT_FALSE(of(PC::kOpened).empty());
  EXPECT_TRUE(of(PC::kOpened)[0].opened().success);
  // 262144 of window after the open: 131072 written back earns one update.
  const std::string block(65536, 'x');
  for (int i = 0; i < 2; ++i) mux->handle_channel_message(data_frame(4, block));
  ASSERT_TRUE(run_until([&] { return !of(PC::kWindowUpdate).empty(); }));
  EXPECT_GE(of(PC::kWindowUpdate)[0].window_update().add, 131072u);
  // The peer's close ends the channel after what it sent was written.
  mux->handle_channel_message(data_frame(4, "tail"));
  mux->handle_channel_message(close_frame(4));
  ASSERT_TRUE(run_until([&] { return target.received.ends_with("tail"); }));
  settle();
  EXPECT_TRUE(of(PC::kClose).empty());
  mux->shutdown();
  handled(*mux);
}

TEST_F(MuxTest, ATargetThatClosesClosesTheChannelTowardThePeer) {
  tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.async_accept([](boost::system::error_code, tcp::socket s) {
    boost::system::error_code ignored;
    s.close(ignored);
  });
  auto mux = make(protocol::normalize_target("localhost", acc.local_endpoint().port()));
  mux->handle_channel_message(open_frame(6, "", acc.local_endpoint().port()));
  ASSERT_TRUE(run_until([&] { return !of(PC::kClose).empty(); }));
  EXPECT_EQ(of(PC::kClose)[0].close().channel_id, 6);
  mux->shutdown();
  handled(*mux);
}

TEST_F(MuxTest, ShutdownEndsChannelsWithoutAClose) {
  Target target(io_);
  hang_ = false;
  auto mux = make(protocol::normalize_target("localhost", target.port()));
  mux->handle_channel_message(open_frame(1, "localhost", target.port()));
  ASSERT_TRUE(run_until([&] { return !of(PC::kOpened).empty(); }));
  hang_ = true;
  mux->handle_channel_message(open_frame(2, "localhost", target.port()));
  settle();
  mux->shutdown();
  mux->handle_channel_message(data_frame(1, "late"));
  timers_.advance(3000ms);
  settle();
  EXPECT_EQ(of(PC::kOpened).size(), 1u);
  EXPECT_TRUE(of(PC::kClose).empty());
  EXPECT_TRUE(target.received.empty());
}

}  // namespace
}  // namespace marivolte::server::port_forward_mux
