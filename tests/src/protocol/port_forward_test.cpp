#include "protocol/port_forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <map>
#include <memory>

namespace marivolte::protocol {
namespace {

using kmr_common::Bytes;
using PC = kmr::PortForwardChannel::UnionCase;

TEST(Credit, SendSide) {
  EXPECT_EQ(charge_of(0), 64u);
  EXPECT_EQ(charge_of(63), 64u);
  EXPECT_EQ(charge_of(1000), 1000u);
  SendCredit c(65536);
  auto r = c.reserve();
  ASSERT_EQ(r, 65536u);
  EXPECT_EQ(c.available(), 0u);
  c.settle(*r, 0);  // an empty message costs 64
  EXPECT_EQ(c.available(), 65536u - 0u);
  r = c.reserve();
  c.settle(*r, 1);
  EXPECT_EQ(c.available(), 65536u - 64u);
  c.add(4294967295u);
  EXPECT_EQ(c.available(), 262144u);
  r = c.reserve();
  EXPECT_EQ(r, 65536u);  // one message at most
  SendCredit low(63);
  EXPECT_EQ(low.reserve(), std::nullopt);
}

TEST(Credit, ReceiveSideGrantsAfter131072) {
  ReceiveBudget b(262144);
  uint32_t granted = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b.charge(65536));
    if (auto g = b.delivered(65536)) granted += *g;
  }
  EXPECT_EQ(granted, 131072u);
  EXPECT_EQ(b.available(), 262144u);
  ReceiveBudget tight(100);
  EXPECT_TRUE(tight.charge(0));  // 64
  EXPECT_FALSE(tight.charge(37));
}

// Records what the engine asks for.
struct RecordingIo : PortForwardIo {
  std::vector<kmr::PortForwardChannel> sent;
  std::vector<std::pair<int32_t, Bytes>> written;
  std::vector<int32_t> closed, resumed;
  std::vector<std::pair<int32_t, std::string>> connects;
  void send_to_peer(kmr::PortForwardChannel m) override { sent.push_back(std::move(m)); }
  void write_tcp(int32_t ch, Bytes d) override { written.emplace_back(ch, std::move(d)); }
  void close_tcp(int32_t ch) override { closed.push_back(ch); }
  void resume_reading(int32_t ch) override { resumed.push_back(ch); }
  void connect(int32_t ch, const PortForwardTarget& t) override { connects.emplace_back(ch, t.text()); }
};

kmr::PortForwardChannel open_msg(int32_t id, std::string host, int32_t port, uint32_t window = 262144) {
  kmr::PortForwardChannel m;
  auto& o = m.mut_open();
  o.channel_id = id;
  o.host = std::move(host);
  o.port = port;
  o.window = window;
  return m;
}
kmr::PortForwardChannel data_msg(int32_t id, size_t n) {
  kmr::PortForwardChannel m;
  m.mut_data().channel_id = id;
  m.mut_data().data = Bytes(std::vector<uint8_t>(n, 1));
  return m;
}

TEST(PortForwardControlled, OpenChecksAndTexts) {
  const PortForwardTarget login = normalize_target("localhost", 80);
  {
    RecordingIo io;
    PortForwardEngine e(PortForwardEngine::Role::kControlled, login, io, /*tunnel_allowed=*/false);
    e.on_message(open_msg(1, "", 80));
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].opened().message, "No permission of IP tunneling");
    EXPECT_FALSE(io.sent[0].opened().success);
  }
  RecordingIo io;
  PortForwardEngine e(PortForwardEngine::Role::kControlled, login, io);
  e.on_message(open_msg(1, "", 80));  // empty host means localhost
  EXPECT_EQ(io.connects, (std::vector<std::pair<int32_t, std::string>>{{1, "localhost:80"}}));
  e.on_message(open_msg(1, "localhost", 80));  // still live: no answer
  EXPECT_TRUE(io.sent.empty());
  e.on_message(open_msg(2, "otherhost", 80));
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_EQ(io.sent[0].opened().message, "Port forward target not authorized");
  e.on_message(open_msg(3, "localhost", 81));
  EXPECT_EQ(io.sent.back().opened().message, "Port forward target not authorized");

  e.on_connected(1, false);
  EXPECT_EQ(io.sent.back().opened().message,
            "Failed to access remote localhost:80. Please make sure it is reachable/open.");
  EXPECT_EQ(io.sent.back().opened().window, 0u);
  EXPECT_FALSE(e.is_live(1));

  for (int32_t id = 10; id < 10 + 256; ++id) e.on_message(open_msg(id, "localhost", 80));
  EXPECT_EQ(e.live_channels(), 256u);
  e.on_message(open_msg(999, "localhost", 80));
  EXPECT_EQ(io.sent.back().opened().message, "Too many port forward channels");
}

TEST(PortForwardControlled, RdpTargetAndWindows) {
  RecordingIo io;
  PortForwardEngine e(PortForwardEngine::Role::kControlled, normalize_target("RDP", 0), io);
  e.on_message(open_msg(1, "RDP", 0, 0));
  e.on_message(open_msg(2, "localhost", 3389, 1000000));
  EXPECT_EQ(io.connects.size(), 2u);
  EXPECT_EQ(io.connects[0].second, "localhost:3389");
  e.on_connected(1, true);
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_TRUE(io.sent[0].opened().success);
  EXPECT_EQ(io.sent[0].opened().window, 262144u);
  EXPECT_EQ(e.read_allowance(1), 65536u);  // window 0 gives 65536 of credit
  EXPECT_EQ(e.read_allowance(1), std::nullopt);
  e.on_connected(2, true);
  uint32_t total = 0;
  while (auto a = e.read_allowance(2)) total += *a;
  EXPECT_EQ(total, 262144u);  // window 1000000 is limited to 262144
  e.on_connected(1, true);    // a second answer changes nothing
  EXPECT_EQ(io.sent.size(), 2u);

  RecordingIo io2;
  PortForwardEngine rdp(PortForwardEngine::Role::kControlled, normalize_target("RDP", 0), io2);
  rdp.on_message(open_msg(4, "RDP", 0));
  rdp.on_connected(4, false);
  EXPECT_EQ(io2.sent.back().opened().message, "Failed to access remote RDP. Please make sure it is reachable/open.");
}

TEST(PortForwardControlled, HoldsEarlyDataAndEndsAnOverrun) {
  RecordingIo io;
  PortForwardEngine e(PortForwardEngine::Role::kControlled, normalize_target("localhost", 80), io);
  e.on_message(open_msg(1, "localhost", 80));
  e.on_message(data_msg(1, 65536));  // the whole initial window, before the connection is made
  EXPECT_TRUE(io.written.empty());
  e.on_connected(1, true);
  ASSERT_EQ(io.written.size(), 1u);  // flushed once connected
  EXPECT_EQ(io.written[0].second.size(), 65536u);

  e.on_message(open_msg(2, "localhost", 80));
  e.on_message(data_msg(2, 65536));
  e.on_message(data_msg(2, 0));  // 64 more than the 65536 allowed before the answer
  EXPECT_FALSE(e.is_live(2));
  EXPECT_EQ(io.sent.back().union_case(), PC::kClose);
  EXPECT_EQ(io.sent.back().close().channel_id, 2);
  EXPECT_EQ(io.closed.back(), 2);

  const size_t before = io.sent.size();
  e.on_message(data_msg(77, 10));  // unknown channel: ignored
  kmr::PortForwardChannel upd;
  upd.mut_window_update().channel_id = 77;
  e.on_message(upd);
  e.on_message(kmr::PortForwardChannel());
  EXPECT_EQ(io.sent.size(), before);
}

TEST(PortForwardControlling, IdsCreditAndAnswers) {
  RecordingIo io;
  PortForwardEngine e(PortForwardEngine::Role::kControlling, normalize_target("localhost", 80), io);
  EXPECT_EQ(e.open_channel().value(), 1);
  EXPECT_EQ(e.open_channel().value(), 2);
  EXPECT_EQ(e.open_channel().value(), 3);
  ASSERT_EQ(io.sent.size(), 3u);
  EXPECT_EQ(io.sent[0].open().window, 262144u);
  EXPECT_EQ(io.sent[0].open().host, "localhost");

  kmr::PortForwardChannel ok;
  ok.mut_opened().channel_id = 1;
  ok.mut_opened().success = true;
  ok.mut_opened().window = 65536;
  e.on_message(ok);
  uint32_t total = 0;
  while (auto a = e.read_allowance(1)) total += *a;
  EXPECT_EQ(total, 65536u);  // window 65536 adds nothing
  ok.mut_opened().window = 262144;
  e.on_message(ok);  // already open: changes nothing
  EXPECT_EQ(e.read_allowance(1), std::nullopt);

  kmr::PortForwardChannel refused;
  refused.mut_opened().channel_id = 2;
  refused.mut_opened().success = false;
  const size_t sent = io.sent.size();
  e.on_message(refused);
  EXPECT_FALSE(e.is_live(2));
  EXPECT_EQ(io.closed.back(), 2);
  EXPECT_EQ(io.sent.size(), sent);  // nothing sent back

  for (int i = 0; i < 254; ++i) ASSERT_TRUE(e.open_channel().ok());
  auto full = e.open_channel();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "too many port forward channels");

  kmr::PortForwardChannel upd;
  upd.mut_window_update().channel_id = 3;
  upd.mut_window_update().add = 4294967295u;
  e.on_message(upd);
  total = 0;
  while (auto a = e.read_allowance(3)) total += *a;
  EXPECT_EQ(total, 262144u);
}

TEST(PortForwardControlling, IdsKeepCountingAfterAClose) {
  RecordingIo io;
  PortForwardEngine e(PortForwardEngine::Role::kControlling, normalize_target("", 22), io);
  EXPECT_EQ(e.open_channel().value(), 1);
  EXPECT_EQ(e.open_channel().value(), 2);
  kmr::PortForwardChannel close;
  close.mut_close().channel_id = 1;
  e.on_message(close);
  EXPECT_EQ(e.open_channel().value(), 3);
}

// ---- Two engines, an in-memory peer link and a loopback echo server ----

namespace asio = boost::asio;
using asio::ip::tcp;

class EchoServer {
 public:
  explicit EchoServer(asio::io_context& ctx) : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() { acceptor_.close(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::array<uint8_t, 16384> buf{};
    void read() {
      sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        asio::async_write(self->sock, asio::buffer(self->buf.data(), n), [self](auto wec, size_t) {
          if (!wec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](auto ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  tcp::acceptor acceptor_;
};

// Carries channel messages to the other engine as encoded Message frames.
struct Link {
  asio::io_context& ctx;
  PortForwardEngine* peer = nullptr;
  size_t window_updates = 0;
  void deliver(const kmr::PortForwardChannel& m) {
    if (m.has_window_update()) ++window_updates;
    kmr::Message msg;
    msg.set_port_forward_channel(m);
    Bytes frame = msg.write_to_bytes().value();
    asio::post(ctx, [this, frame] {
      auto parsed = kmr::Message::parse_from_bytes(frame);
      ASSERT_TRUE(parsed.ok());
      peer->on_message(parsed->port_forward_channel());
    });
  }
};

// The controlled side's TCP connections to the target, over asio.
class TargetIo : public PortForwardIo {
 public:
  TargetIo(asio::io_context& ctx, Link& link, uint16_t port) : ctx_(ctx), link_(link), port_(port) {}
  PortForwardEngine* engine = nullptr;
  size_t overruns = 0;

  void send_to_peer(kmr::PortForwardChannel m) override { link_.deliver(m); }
  void connect(int32_t ch, const PortForwardTarget&) override {
    auto& c = conns_[ch];
    c = std::make_shared<Conn>(ctx_);
    c->sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                          [this, ch](auto ec) { engine->on_connected(ch, !ec); });
  }
  void write_tcp(int32_t ch, Bytes d) override {
    auto it = conns_.find(ch);
    if (it == conns_.end()) return;
    it->second->out.push_back(std::move(d));
    if (!it->second->writing) write_next(ch, it->second);
  }
  void close_tcp(int32_t ch) override {
    auto it = conns_.find(ch);
    if (it == conns_.end()) return;
    boost::system::error_code ec;
    it->second->sock.close(ec);
    conns_.erase(it);
  }
  void resume_reading(int32_t ch) override {
    auto it = conns_.find(ch);
    if (it == conns_.end() || it->second->reading) return;
    auto allowance = engine->read_allowance(ch);
    if (!allowance) return;
    auto c = it->second;
    c->reading = true;
    c->in.resize(*allowance);
    const uint32_t reserved = *allowance;
    c->sock.async_read_some(asio::buffer(c->in), [this, ch, c, reserved](auto ec, size_t n) {
      c->reading = false;
      if (!c->sock.is_open()) return;
      engine->on_tcp_read(ch, reserved, ec ? Bytes() : Bytes(c->in.data(), n));
      resume_reading(ch);
    });
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ctx) : sock(ctx) {}
    tcp::socket sock;
    std::deque<Bytes> out;
    bool writing = false, reading = false;
    std::vector<uint8_t> in;
  };
  void write_next(int32_t ch, const std::shared_ptr<Conn>& c) {
    if (c->out.empty()) return;
    c->writing = true;
    Bytes d = c->out.front();
    asio::async_write(c->sock, asio::buffer(d.data(), d.size()), [this, ch, c, d](auto ec, size_t n) {
      c->writing = false;
      if (ec || !c->sock.is_open()) return;
      c->out.pop_front();
      engine->on_tcp_written(ch, n);
      write_next(ch, c);
    });
  }
  asio::io_context& ctx_;
  Link& link_;
  uint16_t port_;
  std::map<int32_t, std::shared_ptr<Conn>> conns_;
};

// The controlling side's local applications: each sends its bytes and
// expects them back.
class AppIo : public PortForwardIo {
 public:
  AppIo(asio::io_context& ctx, Link& link) : ctx_(ctx), link_(link) {}
  PortForwardEngine* engine = nullptr;
  struct App {
    Bytes source;
    size_t sent = 0;
    std::vector<uint8_t> received;
    bool closed = false;
  };
  std::map<int32_t, App> apps;
  std::function<void()> on_all_done;

  void send_to_peer(kmr::PortForwardChannel m) override { link_.deliver(m); }
  void connect(int32_t, const PortForwardTarget&) override {}
  void write_tcp(int32_t ch, Bytes d) override {
    App& a = apps[ch];
    a.received.insert(a.received.end(), d.begin(), d.end());
    const size_t n = d.size();
    asio::post(ctx_, [this, ch, n] { engine->on_tcp_written(ch, n); });
    if (a.received.size() == a.source.size()) {
      asio::post(ctx_, [this, ch] { engine->on_tcp_read(ch, 0, Bytes()); });  // the app hangs up
    }
  }
  void close_tcp(int32_t ch) override {
    apps[ch].closed = true;
    bool all = true;
    for (auto& [id, a] : apps) all = all && a.closed;
    if (all && on_all_done) on_all_done();
  }
  void resume_reading(int32_t ch) override {
    asio::post(ctx_, [this, ch] { pump(ch); });
  }
  void pump(int32_t ch) {
    App& a = apps[ch];
    while (a.sent < a.source.size() && engine->is_live(ch)) {
      auto allowance = engine->read_allowance(ch);
      if (!allowance) return;  // resume_reading comes with the next credit
      const size_t n = std::min<size_t>({*allowance, a.source.size() - a.sent, 50000});
      engine->on_tcp_read(ch, *allowance, a.source.slice(a.sent, n));
      a.sent += n;
    }
  }

 private:
  asio::io_context& ctx_;
  Link& link_;
};

TEST(PortForwardLoopback, MovesMebibytesOverTwoChannelsThroughAnEchoServer) {
  asio::io_context ctx;
  EchoServer echo(ctx);
  Link to_controlled{ctx}, to_controlling{ctx};
  AppIo app_io(ctx, to_controlled);
  TargetIo target_io(ctx, to_controlling, echo.port());
  PortForwardEngine controlling(PortForwardEngine::Role::kControlling, normalize_target("localhost", echo.port()),
                                app_io);
  PortForwardEngine controlled(PortForwardEngine::Role::kControlled, normalize_target("localhost", echo.port()),
                               target_io);
  app_io.engine = &controlling;
  target_io.engine = &controlled;
  to_controlled.peer = &controlled;
  to_controlling.peer = &controlling;
  app_io.on_all_done = [&] { echo.stop(); };

  const size_t kSize = 3 * 1024 * 1024 + 12345;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> v(kSize);
    uint32_t s = 77u + static_cast<uint32_t>(i);
    for (auto& b : v) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 16);
    const int32_t ch = controlling.open_channel().value();
    app_io.apps[ch].source = Bytes(std::move(v));
    app_io.resume_reading(ch);  // data may flow before the answer, within 65536
  }
  // A bound on the work, not a timing: the loop ends when every connection closed.
  ctx.run_for(std::chrono::seconds(60));

  ASSERT_EQ(app_io.apps.size(), 2u);
  for (auto& [ch, a] : app_io.apps) {
    EXPECT_TRUE(a.closed) << ch;
    ASSERT_EQ(a.received.size(), a.source.size()) << ch;
    EXPECT_TRUE(Bytes(std::move(a.received)) == a.source) << ch;
  }
  EXPECT_EQ(controlling.live_channels(), 0u);
  EXPECT_EQ(controlled.live_channels(), 0u);
  // Credit came back in grants in both directions, never by overrun.
  EXPECT_GT(to_controlled.window_updates, 10u);
  EXPECT_GT(to_controlling.window_updates, 10u);
}

}  // namespace
}  // namespace marivolte::protocol
