// A multiplexed port forward through a real background server: many channels
// to a loopback echo server, with the credit flow control of both sides.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "tests/e2e/echo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace marivolte::e2e {
namespace {

using PC = kmr::PortForwardChannel::UnionCase;
using asio::ip::tcp;

kmr::Message channel(kmr::PortForwardChannel f) {
  kmr::Message m;
  m.set_port_forward_channel(std::move(f));
  return m;
}

uint8_t pattern(int32_t id, size_t offset) { return static_cast<uint8_t>((offset * 31 + static_cast<size_t>(id) * 7) & 0xff); }

// The controlling side of the tunnel, as a test driver. One task owns the
// stream; it keeps at most kInFlight bytes sent and not yet echoed, less than
// the two directions' socket buffers together, so neither side can stall
// the other while it is not reading.
constexpr size_t kInFlight = 128 * 1024;

struct Tunnel {
  struct Chan {
    size_t total = 0, sent = 0, received = 0;
    uint32_t credit = 65536;
    uint32_t consumed = 0;
    bool opened = false, refused = false, corrupt = false;
    std::string message;
  };
  kmr_common::Stream& stream;
  std::map<int32_t, Chan> chans;
  std::deque<kmr::Message> urgent;  // opens, closes, window updates, probe answers
  size_t sent_total = 0, received_total = 0;
  bool failed = false;

  explicit Tunnel(kmr_common::Stream& s) : stream(s) {}

  void open(int32_t id, std::string host, int32_t port, size_t total) {
    chans[id].total = total;
    kmr::PortForwardOpen o;
    o.channel_id = id;
    o.host = std::move(host);
    o.port = port;
    o.window = 262144;
    kmr::PortForwardChannel f;
    f.set_open(std::move(o));
    urgent.push_back(channel(std::move(f)));
  }
  bool finished() const {
    for (const auto& [id, c] : chans) {
      if (!c.refused && (c.received < c.total || !c.opened)) return false;
    }
    return true;
  }
  size_t answered() const {
    size_t n = 0;
    for (const auto& [id, c] : chans) n += (c.opened || c.refused) ? 1 : 0;
    return n;
  }

  void handle(const kmr::Message& m) {
    if (m.has_test_delay()) {
      urgent.push_back(m);
      return;
    }
    if (!m.has_port_forward_channel()) return;
    const auto& pf = m.port_forward_channel();
    switch (pf.union_case()) {
      case PC::kOpened: {
        auto& c = chans[pf.opened().channel_id];
        if (pf.opened().success) {
          c.opened = true;
          if (pf.opened().window > 65536) c.credit += pf.opened().window - 65536;
        } else {
          c.refused = true;
          c.message = pf.opened().message;
        }
        break;
      }
      case PC::kWindowUpdate:
        chans[pf.window_update().channel_id].credit += pf.window_update().add;
        break;
      case PC::kData: {
        const int32_t id = pf.data().channel_id;
        auto& c = chans[id];
        const auto& d = pf.data().data;
        for (size_t i = 0; i < d.size(); ++i) {
          if (d.data()[i] != pattern(id, c.received + i)) c.corrupt = true;
        }
        c.received += d.size();
        received_total += d.size();
        c.consumed += static_cast<uint32_t>(std::max<size_t>(d.size(), 64));
        if (c.consumed >= 131072) {
          kmr::PortForwardWindowUpdate u;
          u.channel_id = id;
          u.add = c.consumed;
          c.consumed = 0;
          kmr::PortForwardChannel wf;
          wf.set_window_update(std::move(u));
          urgent.push_back(channel(std::move(wf)));
        }
        break;
      }
      case PC::kClose:
        chans[pf.close().channel_id].refused = true;
        chans[pf.close().channel_id].message = "closed";
        break;
      default:
        break;
    }
  }

  // One data record for the next channel with something to send and credit.
  std::optional<kmr::Message> next_data() {
    if (sent_total - received_total >= kInFlight) return std::nullopt;
    for (auto& [id, c] : chans) {
      if (c.refused || c.sent >= c.total || c.credit < 64) continue;
      const size_t n = std::min<size_t>({c.total - c.sent, c.credit, 8192});
      std::vector<uint8_t> bytes(n);
      for (size_t i = 0; i < n; ++i) bytes[i] = pattern(id, c.sent + i);
      kmr::PortForwardData d;
      d.channel_id = id;
      d.data = kmr_common::Bytes(std::move(bytes));
      kmr::PortForwardChannel f;
      f.set_data(std::move(d));
      c.credit -= static_cast<uint32_t>(std::max<size_t>(n, 64));
      c.sent += n;
      sent_total += n;
      return channel(std::move(f));
    }
    return std::nullopt;
  }

  asio::awaitable<void> run_until(std::function<bool()> done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!failed && !done()) {
      if (std::chrono::steady_clock::now() > end) {
        failed = true;
        break;
      }
      bool sent = false;
      while (!urgent.empty()) {
        auto m = std::move(urgent.front());
        urgent.pop_front();
        if (!(co_await stream.send(m)).ok()) failed = true;
        sent = true;
      }
      if (auto d = next_data()) {
        if (!(co_await stream.send(*d)).ok()) failed = true;
        sent = true;
      }
      // Everything readable now; a little wait when there was nothing to send.
      for (uint64_t wait_ms = sent ? 1 : 50;; wait_ms = 1) {
        auto f = co_await stream.next_timeout(wait_ms);
        if (!f.ok()) {
          failed = true;
          break;
        }
        if (!*f) break;
        auto m = kmr::Message::parse_from_bytes(**f);
        if (m.ok()) handle(*m);
      }
    }
  }
};

TEST_F(ServerProcessTest, AMultiplexedPortForwardCarriesManyChannelsBothWays) {
  EchoServer echo;
  start_server();
  set_password("e2e-Tunnel-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Tunnel-3", [&](kmr::LoginRequest& r) {
    kmr::PortForward pf;
    pf.host = "127.0.0.1";
    pf.port = echo.port();
    pf.multiplex = true;
    r.set_port_forward(std::move(pf));
  });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "") << logs();
  EXPECT_TRUE(login->peer_info().features.get().port_forward_mux);

  const bool ok = peer.run([&]() -> asio::awaitable<bool> {
    Tunnel t(peer.stream());
    // 200 busy channels (four of them carry 1 MiB, past every window), 56
    // idle ones to fill the table, then one too many and another target.
    size_t total = 0;
    for (int32_t id = 1; id <= 256; ++id) {
      const size_t n = id > 200 ? 0 : (id % 50 == 0 ? (1u << 20) : 48u * 1024u);
      total += n;
      t.open(id, "127.0.0.1", echo.port(), n);
    }
    std::cerr << "bytes each way: " << total << "\n";
    co_await t.run_until([&] { return t.answered() >= 256; });
    t.open(257, "127.0.0.1", echo.port(), 0);
    t.open(258, "127.0.0.1", echo.port() + 1, 0);
    co_await t.run_until([&] { return t.finished() && t.answered() >= 258; });
    EXPECT_FALSE(t.failed);
    EXPECT_EQ(t.chans[257].message, "Too many port forward channels");
    EXPECT_EQ(t.chans[258].message, "Too many port forward channels");
    for (int32_t id = 1; id <= 256; ++id) {
      const auto& c = t.chans[id];
      EXPECT_TRUE(c.opened && !c.refused && !c.corrupt) << id << " " << c.message;
      EXPECT_EQ(c.received, c.total) << id;
    }
    // One channel closed makes room; a foreign target is still refused.
    kmr::PortForwardClose cl;
    cl.channel_id = 256;
    kmr::PortForwardChannel cf;
    cf.set_close(std::move(cl));
    t.urgent.push_back(channel(std::move(cf)));
    t.open(259, "127.0.0.1", echo.port() + 1, 0);
    t.open(260, "127.0.0.1", echo.port(), 0);
    co_await t.run_until([&] { return t.chans[259].refused && (t.chans[260].opened || t.chans[260].refused); });
    EXPECT_EQ(t.chans[259].message, "Port forward target not authorized");
    EXPECT_TRUE(t.chans[260].opened) << t.chans[260].message;
    co_return !t.failed;
  }());
  EXPECT_TRUE(ok) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
