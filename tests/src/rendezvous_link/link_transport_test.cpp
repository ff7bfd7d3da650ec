// The rendezvous link over the transports the settings choose: through a real
// SOCKS5 proxy (microsocks) to the fake rendezvous server, in WebSocket mode
// to a WebSocket echo server standing for the server's WebSocket port, and
// the NAT test's two passes through an HTTP CONNECT proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <vector>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "kmr_common/transport/connect.hpp"
#include "server_fixture.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "tests/fakes/transport/accept_loop.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"
#include "tests/fakes/transport/ws_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::rendezvous_link {
namespace {

namespace asio = boost::asio;
using kmr_common::config::Config;
using kmr_common::testing::run;

void run_void(asio::io_context& io, asio::awaitable<void> aw) {
  run(io, [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(aw)));
}

int64_t latency_of(const std::string& host) {
  auto& lm = kmr_common::config::online_latency_map();
  std::lock_guard g(lm.mu);
  auto it = lm.map.find(host);
  return it == lm.map.end() ? -2 : it->second;
}

// An HTTP CONNECT proxy that stands for the proxy and the server at once:
// it records where each tunnel came from and what it was asked to reach, and
// answers a TestNatRequest with the source port it saw. The answer leaves
// together with the FIN (corked), so the client closes second and keeps no
// TIME_WAIT that would block the next pass from binding the same local port
// to this proxy.
class NatAnsweringProxy {
 public:
  struct Tunnel {
    std::string target;
    asio::ip::tcp::endpoint from;
  };

  NatAnsweringProxy() : loop_([this](asio::ip::tcp::socket& s) { serve(s); }) {}
  uint16_t port() const { return loop_.port(); }
  std::vector<Tunnel> tunnels() const {
    std::lock_guard lock(mu_);
    return tunnels_;
  }
  void stop() { loop_.stop(); }

 private:
  void serve(asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    const size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<ptrdiff_t>(n));
    buf.consume(n);
    const size_t sp = head.find(' ', 8);
    if (!head.starts_with("CONNECT ") || sp == std::string::npos) return;
    {
      std::lock_guard lock(mu_);
      tunnels_.push_back({head.substr(8, sp - 8), s.remote_endpoint(ec)});
    }
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    auto frame = read_frame(s, buf);
    if (!frame) return;
    auto req = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(std::move(*frame)));
    if (!req.ok() || !req->has_test_nat_request()) return;
    kmr::RendezvousMessage answer;
    answer.mut_test_nat_response().port = s.remote_endpoint(ec).port();
    auto payload = answer.write_to_bytes();
    std::vector<uint8_t> out;
    if (!payload.ok() || !kmr_common::BytesCodec{}.encode(payload->span(), out).ok()) return;
    const int on = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    asio::write(s, asio::buffer(out), ec);
    ::shutdown(s.native_handle(), SHUT_WR);
    // Until the client has closed its side.
    char sink[256];
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }

  // One frame: header length - 1 in the low two bits of the little-endian header.
  static std::optional<std::vector<uint8_t>> read_frame(asio::ip::tcp::socket& s, asio::streambuf& buf) {
    boost::system::error_code ec;
    auto need = [&](size_t k) {
      if (buf.size() < k) asio::read(s, buf, asio::transfer_at_least(k - buf.size()), ec);
      return !ec;
    };
    if (!need(1)) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(buf.data().data());
    const size_t header = (p[0] & 3u) + 1;
    if (!need(header)) return std::nullopt;
    p = static_cast<const uint8_t*>(buf.data().data());
    size_t len = 0;
    for (size_t i = 0; i < header; ++i) len |= static_cast<size_t>(p[i]) << (8 * i);
    len >>= 2;
    if (len > 4096 || !need(header + len)) return std::nullopt;
    p = static_cast<const uint8_t*>(buf.data().data());
    std::vector<uint8_t> frame(p + header, p + header + len);
    buf.consume(header + len);
    return frame;
  }

  mutable std::mutex mu_;
  std::vector<Tunnel> tunnels_;
  // Last: its workers use the members above until it has stopped.
  kmr_fakes::AcceptLoop loop_;
};

class LinkTransportTest : public testing::RendezvousServerFixture {
 protected:
  void SetUp() override {
    RendezvousServerFixture::SetUp();
    use_as_custom_server();
  }
};

TEST_F(LinkTransportTest, SecuredLinkGoesThroughTheSocksProxyAndNeverAroundIt) {
  const uint16_t proxy_port = kmr_fakes::free_port();
  auto proxy = kmr_fakes::ChildProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port)});
  ASSERT_TRUE(proxy && kmr_fakes::wait_for_port(proxy_port));
  kmr_common::config::settings_override_map().set("proxy-url", "socks5://127.0.0.1:" + std::to_string(proxy_port));

  auto c = run(io_, kmr_common::connect_tcp(server_->address(), 5000));
  ASSERT_TRUE(c.ok()) << c.error();
  kmr_common::Stream stream(std::move(c).value());
  ASSERT_NE(stream.tcp(), nullptr);
  auto sec = run(io_, secure_connection(stream, server_->key_base64(), true));
  ASSERT_TRUE(sec.ok()) << sec.error();
  EXPECT_EQ(*sec, LinkSecurity::kSecured);

  kmr::RendezvousMessage req;
  req.mut_test_nat_request().serial = 1;
  ASSERT_TRUE(run(io_, stream.send(req)).ok());
  auto answer = run(io_, recv_rendezvous_message_timeout(stream, 5000));
  ASSERT_TRUE(answer && answer->has_test_nat_response());
  // The server saw the proxy's own connection, not ours to the proxy.
  EXPECT_NE(answer->test_nat_response().port, stream.tcp()->local_addr().port);
  ASSERT_FALSE(server_->received().empty());
  EXPECT_TRUE(server_->received().back().secured);

  // The latency test measures the same path; with the proxy gone the server
  // is unreachable, since nothing falls back to a direct connection.
  run_void(io_, test_rendezvous_server(server_->address()));
  EXPECT_GE(latency_of(server_->address()), 0);
  proxy->stop();
  const size_t accepted = server_->accepted();
  auto direct = run(io_, kmr_common::connect_tcp(server_->address(), 5000));
  EXPECT_FALSE(direct.ok());
  run_void(io_, test_rendezvous_server(server_->address()));
  EXPECT_EQ(latency_of(server_->address()), -1);
  EXPECT_EQ(server_->accepted(), accepted);
}

TEST_F(LinkTransportTest, WebSocketModeOpensTheServersWebSocketPortWithoutKeyExchange) {
  kmr_fakes::WsServer ws(kmr_fakes::WsServerOptions{});
  // The WebSocket port of a rendezvous server is two above its TCP port;
  // nothing listens on that TCP port here.
  const std::string server = "127.0.0.1:" + std::to_string(ws.port() - 2);
  Config::set_option("custom-rendezvous-server", server);
  Config::set_option("allow-websocket", "Y");

  auto c = run(io_, kmr_common::connect_tcp(server, 5000));
  ASSERT_TRUE(c.ok()) << c.error();
  kmr_common::Stream stream(std::move(c).value());
  ASSERT_NE(stream.ws(), nullptr);
  auto sec = run(io_, secure_connection(stream, server_->key_base64(), true));
  ASSERT_TRUE(sec.ok()) << sec.error();
  EXPECT_EQ(*sec, LinkSecurity::kNotSecured);

  // Frames pass unsealed: the echo comes back as sent.
  kmr::RendezvousMessage req;
  req.mut_test_nat_request().serial = 9;
  ASSERT_TRUE(run(io_, stream.send(req)).ok());
  auto answer = run(io_, recv_rendezvous_message_timeout(stream, 5000));
  ASSERT_TRUE(answer && answer->has_test_nat_request());
  EXPECT_EQ(answer->test_nat_request().serial, 9);

  run_void(io_, test_rendezvous_server(server));
  EXPECT_GE(latency_of(server), 0);
  EXPECT_EQ(ws.connections(), 2);
  ws.stop();
}

TEST_F(LinkTransportTest, NatTestPassesTunnelThroughTheProxyFromOneLocalPort) {
  NatAnsweringProxy proxy;
  kmr_common::config::settings_override_map().set("proxy-url", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Never dialled: the proxy is asked for it and answers in its place.
  Config::set_option("custom-rendezvous-server", "127.0.0.1:40116");

  auto r = run(io_, test_nat());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:40116");
  EXPECT_EQ(tunnels[1].target, "127.0.0.1:40115");
  // Pass 1 is bound to pass 0's local address, which is that of the
  // connection to the proxy; so the proxy saw one source port twice.
  EXPECT_EQ(tunnels[1].from, tunnels[0].from);
  EXPECT_EQ(Config::get_nat_type(), 1);
  EXPECT_EQ(Config::get_option("local-ip-addr"), tunnels[0].from.address().to_string());
  proxy.stop();
}

}  // namespace
}  // namespace marivolte::rendezvous_link
